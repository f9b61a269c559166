/*
 * Sends account requests through router_client under one overall time-out and reduces every
 * failure to two kinds: not sent, or a body that could not be decoded. Both the send and the body
 * read can fail, and both are mapped the same way.
 */
#include "bramble/account/http.hpp"

namespace bramble::account {
namespace {

SendFailure send_failure(const router_client::HttpError& error) {
  return error.undecodable_body ? SendFailure::UndecodableBody : SendFailure::NotSent;
}

// The overall limit bounds connecting and every silence as well.
router_client::HttpSettings settings_within(std::chrono::milliseconds overall_timeout) {
  router_client::HttpSettings settings;
  settings.overall_timeout = overall_timeout;
  // A zero or negative limit leaves the connect and read limits at their defaults.
  if (overall_timeout.count() > 0) {
    settings.connect_timeout = overall_timeout;
    settings.read_timeout = overall_timeout;
  }
  return settings;
}

}  // namespace

Http::Http(std::chrono::milliseconds overall_timeout) : client_(settings_within(overall_timeout)) {}

std::expected<Response, SendFailure> Http::send(const Request& request, std::stop_token stop) const {
  router_client::HttpRequest outgoing;
  outgoing.url = request.url;
  outgoing.headers = request.headers;
  outgoing.method = request.method;
  // has_body keeps an absent body apart from an empty one.
  outgoing.has_body = request.body.has_value();
  if (request.body) outgoing.body = *request.body;

  auto reply = client_.send(std::move(outgoing), stop);
  if (!reply) return std::unexpected(send_failure(reply.error()));
  // Reading the body can still fail after the status has arrived.
  auto body = reply->read_all(stop);
  if (!body) return std::unexpected(send_failure(body.error()));
  return Response{reply->status(), reply->headers(), std::move(*body)};
}

}  // namespace bramble::account
