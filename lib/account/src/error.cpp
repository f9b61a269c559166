/*
 * Turns account errors into a wire name, a JSON object of code and message, a display line and a
 * general core::Failure. A Code holds either an account API ErrorCode, named by
 * account_api::to_string, or an AppCode named here. The factory functions fix the code and text
 * for common cases.
 */
#include "bramble/account/error.hpp"

#include "bramble/core/json_text.hpp"

namespace bramble::account {

std::string_view Code::wire_name() const {
  if (const auto* api = std::get_if<ErrorCode>(&value_)) return account_api::to_string(*api);
  switch (std::get<AppCode>(value_)) {
    case AppCode::WrongCode:
      return "wrong_code";
    case AppCode::CodeExpired:
      return "code_expired";
    case AppCode::NewCodeNeeded:
      return "new_code_needed";
    case AppCode::Network:
      return "network";
    case AppCode::NotConfigured:
      return "not_configured";
    case AppCode::AdoptedByOther:
      return "adopted_by_other";
  }
  // Reached only for an AppCode value outside the listed cases.
  return "internal";
}

std::optional<ErrorCode> Code::api() const {
  if (const auto* api = std::get_if<ErrorCode>(&value_)) return *api;
  return std::nullopt;
}

AccountError AccountError::internal(std::string message) { return {ErrorCode::Internal, std::move(message)}; }

AccountError AccountError::signed_out() { return {ErrorCode::Unauthenticated, "Sign in to Tidemark."}; }

AccountError AccountError::not_configured() {
  return {AppCode::NotConfigured, "Tidemark accounts aren't set up in this build."};
}

AccountError AccountError::network() { return {AppCode::Network, std::string(kNetworkMessage)}; }

AccountError AccountError::transport(bool undecodable_body) {
  // A reply whose body could not be decoded is an internal error, not a network one.
  return undecodable_body ? unreadable_reply() : network();
}

AccountError AccountError::unreadable_reply() { return internal(std::string(kUnreadableReplyMessage)); }

// Both strings go through append_json_string for quoting, e.g. a quote becomes \" and a newline
// \n, while non-ASCII text is kept as is.
std::string AccountError::to_json() const {
  std::string out = "{\"code\":";
  core::append_json_string(out, code.wire_name());
  out += ",\"message\":";
  core::append_json_string(out, message);
  out += '}';
  return out;
}

std::string AccountError::display() const { return message + " (" + std::string(code.wire_name()) + ")"; }

core::Failure AccountError::to_failure() const {
  // The error itself is attached to the failure, so find<AccountError> on the failure gets it
  // back.
  return core::Failure::of(std::string(code.wire_name()), display(), *this);
}

}  // namespace bramble::account
