#pragma once
// The program's model provider: Anthropic models on Amazon Bedrock, reached only through the
// account's router with the ConverseStream operation.
#include "bramble/bedrock/model.hpp"
#include "bramble/bedrock/transport.hpp"
#include "bramble/core/interfaces.hpp"
#include "bramble/router_client/router_client.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace bramble::bedrock {

inline constexpr std::string_view kConversePath = "/v1/bedrock/converse-stream/";

// The router path of a model: every ":" of the id written as "%3A".
std::string converse_path(std::string_view model_id);

class BedrockProvider final : public core::ModelProvider {
 public:
  BedrockProvider(Model model, Transport transport, router_client::RouterClient router);

  // The provider for a model id and the signed-in account, on the shared transport; fails
  // when the id is not allowed.
  static std::expected<std::shared_ptr<BedrockProvider>, core::Failure> via_router(
      std::string_view model_id, std::shared_ptr<router_client::RouterAccess> access);

  std::expected<std::unique_ptr<core::ModelReply>, core::Failure> stream(core::ModelRequest request,
                                                                         std::stop_token stop) override;
  core::ProviderInfo info() const override;
  std::vector<std::string> egress_hosts() const override;
  core::Residency residency() const override;
  std::uint64_t max_input_tokens() const override;

  const Model& model() const { return model_; }

 private:
  Model model_;
  Transport transport_;
  router_client::RouterClient router_;
};

}  // namespace bramble::bedrock
