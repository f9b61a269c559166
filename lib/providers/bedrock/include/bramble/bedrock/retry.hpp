#pragma once
// Which failures of a model call are tried again, how long the program waits, and which error
// the agent loop finally receives.
#include "bramble/bedrock/transport.hpp"
#include "bramble/core/failure.hpp"
#include "bramble/core/interfaces.hpp"
#include "bramble/core/model.hpp"
#include "bramble/router_client/router_client.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace bramble::bedrock {

inline constexpr std::size_t kMaxBodyBytes = 6 * 1024 * 1024;
inline constexpr int kMaxRetries = 3;

// Sends one Converse request through the router, retrying busy or failing servers within the
// budget (3 retries, `wait_budget` of waiting). Gives a 2xx reply with its body unread, or the
// error: ModelFailure, ContextOverflow, or the router's AccountBlocked / token error unchanged.
std::expected<router_client::HttpReply, core::Failure> attempt(const Transport& transport,
                                                               const router_client::RouterClient& router,
                                                               std::string_view path, const std::string& body,
                                                               std::stop_token stop);

// The Bedrock error type of a reply ("x-amzn-errortype" up to its first ":"), or nothing.
std::optional<std::string> error_type(const router_client::Headers& headers);
// The delay a reply asks for ("retry-after-ms", else "retry-after" in seconds), or nothing.
std::optional<std::chrono::nanoseconds> retry_after(const router_client::Headers& headers);
// The failure met while reading a reply body, as an interrupted ModelFailure.
core::Failure read_error(const router_client::HttpError& error, std::chrono::seconds timeout);
// Puts the router request id on the error's ModelFailure or ContextOverflow; any other error
// becomes a server_error ModelFailure with that id.
core::Failure with_request_id(core::Failure error, const std::optional<std::string>& request_id);
// More than 500 characters: the first 500 and "…".
std::string clip(std::string_view text);
// Whether a message says the input is too long for the model.
bool too_long(std::string_view text);

// The standard reason phrase of an HTTP status ("" when there is none).
std::string_view reason_phrase(std::uint16_t status);

// A ModelFailure as a Failure.
core::Failure model_failure(core::ErrorKind kind, std::string detail, std::optional<std::string> request_id = {});
// A ContextOverflow as a Failure.
core::Failure context_overflow(std::string detail, std::optional<std::string> request_id = {});

}  // namespace bramble::bedrock
