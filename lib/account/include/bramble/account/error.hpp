#pragma once
// The one error type of the account: a stable lower-case code the front end branches on and a
// sentence for the user. Its codes are the account service's own, plus six the program makes.
#include "bramble/account_api/error_code.hpp"
#include "bramble/core/failure.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace bramble::account {

using account_api::ErrorCode;

enum class AppCode : std::uint8_t {
  WrongCode,      // "wrong_code"
  CodeExpired,    // "code_expired"
  NewCodeNeeded,  // "new_code_needed"
  Network,        // "network"
  NotConfigured,  // "not_configured"
  AdoptedByOther, // "adopted_by_other"
};

// Either one of the account service's codes or one of the program's own.
class Code {
 public:
  Code(ErrorCode api) : value_(api) {}  // NOLINT: a service code is a Code
  Code(AppCode app) : value_(app) {}    // NOLINT
  std::string_view wire_name() const;
  // The service code, none for the program's own codes.
  std::optional<ErrorCode> api() const;
  bool operator==(const Code&) const = default;

 private:
  std::variant<ErrorCode, AppCode> value_;
};

struct AccountError {
  Code code;
  std::string message;

  AccountError(Code code_, std::string message_) : code(code_), message(std::move(message_)) {}
  static AccountError internal(std::string message);
  static AccountError signed_out();     // unauthenticated, "Sign in to Tidemark."
  static AccountError not_configured(); // "Tidemark accounts aren't set up in this build."
  static AccountError network();        // "Tidemark's servers couldn't be reached. ..."
  // A failure of the HTTP client: a reply body that arrived but cannot be decoded is internal
  // ("Tidemark's servers sent a reply this version can't read."); anything else is network.
  // The failure's own description is not kept.
  static AccountError transport(bool undecodable_body);
  // internal "Tidemark's servers sent a reply this version can't read."
  static AccountError unreadable_reply();

  // {"code":"...","message":"..."}, compact, in that order.
  std::string to_json() const;
  // "<message> (<code>)".
  std::string display() const;
  // This error carried inside a general error: its code, its display form as the message and
  // the AccountError itself as the detail.
  core::Failure to_failure() const;

  bool operator==(const AccountError&) const = default;
};

inline constexpr std::string_view kNetworkMessage =
    "Tidemark's servers couldn't be reached. Check your internet connection and try again.";
inline constexpr std::string_view kUnreadableReplyMessage = "Tidemark's servers sent a reply this version can't read.";

}  // namespace bramble::account
