/*
 * Bedrock provider. stream serialises the request into a Converse body and path and sends it
 * through attempt, which retries before any reply has arrived. It then wraps the HTTP reply in
 * ReplyEvents, which decodes frames, and RetryingReply, which keeps the path and body so it can
 * resend them once. via_router validates the model id with Model::parse and uses the process-wide
 * Transport::shared.
 */
#include "bramble/bedrock/provider.hpp"

#include "bramble/bedrock/converse_body.hpp"
#include "bramble/bedrock/reply.hpp"
#include "bramble/bedrock/retry.hpp"

namespace bramble::bedrock {

// Only ':' is percent-encoded, because Model::parse has already limited ids to letters, digits and
// "-._:". Example: "...-v1:0" becomes "...-v1%3A0".
std::string converse_path(std::string_view model_id) {
  std::string path(kConversePath);
  for (char c : model_id) {
    if (c == ':') {
      path += "%3A";
    } else {
      path.push_back(c);
    }
  }
  return path;
}

BedrockProvider::BedrockProvider(Model model, Transport transport, router_client::RouterClient router)
    : model_(std::move(model)), transport_(std::move(transport)), router_(std::move(router)) {}

std::expected<std::shared_ptr<BedrockProvider>, core::Failure> BedrockProvider::via_router(
    std::string_view model_id, std::shared_ptr<router_client::RouterAccess> access) {
  auto model = Model::parse(model_id);
  if (!model) return std::unexpected(std::move(model.error()));
  return std::make_shared<BedrockProvider>(std::move(*model), Transport::shared(),
                                           router_client::RouterClient(std::move(access)));
}

std::expected<std::unique_ptr<core::ModelReply>, core::Failure> BedrockProvider::stream(core::ModelRequest request,
                                                                                        std::stop_token stop) {
  std::string body = converse_body_bytes(request, model_);
  std::string path = converse_path(model_.id);
  auto reply = attempt(transport_, router_, path, body, stop);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto id = router_client::request_id(reply->headers());
  // The request id is read from the reply headers here, so failures reported later in the stream
  // can carry it.
  auto events = std::make_unique<ReplyEvents>(std::move(*reply), std::move(id), transport_);
  return std::make_unique<RetryingReply>(std::move(events), transport_, router_, std::move(path), std::move(body));
}

core::ProviderInfo BedrockProvider::info() const {
  // residency() reads its value back from here, so both always agree.
  return core::ProviderInfo{"AWS Bedrock", model_.id, "ap-southeast-2", core::Residency{}};
}

// The router host is the only destination listed; every request goes out through router_.
std::vector<std::string> BedrockProvider::egress_hosts() const { return {router_.host()}; }

core::Residency BedrockProvider::residency() const { return info().residency; }

std::uint64_t BedrockProvider::max_input_tokens() const { return model_.max_input_tokens(); }

}  // namespace bramble::bedrock
