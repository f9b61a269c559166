/*
 * Converts error codes to and from their wire strings through one name table indexed by the enum's
 * value. It also reads a refused reply's body into an ErrorBody. The strict reader is used so that
 * a key given twice can be seen and refused, where a DOM parse would keep only one copy.
 * fallback_message supplies the text for replies that carry no such body.
 */
#include "bramble/account_api/error_code.hpp"

#include "bramble/account_api/strict_json.hpp"

#include <array>

namespace bramble::account_api {
namespace {

// Indexed by ErrorCode's integer value, so the order must match the enum's declaration order
// exactly. Adding a code means inserting its string at the same position and raising the size.
constexpr std::array<std::string_view, 22> kNames = {
    "unauthenticated",   "removed",          "suspended",       "limit_reached",
    "model_not_allowed", "too_many_streams", "upstream_error",  "forbidden",
    "not_found",         "bad_request",      "email_has_account", "invite_exists",
    "last_admin",        "already_organisation", "signup_closed", "already_member",
    "too_many_invites",  "cant_join",        "model_unavailable", "too_many_reports",
    "internal",          "unknown",
};

}  // namespace

std::string_view to_string(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  // A value past the table, such as a byte of 30 cast to ErrorCode, reads as "unknown" instead of
  // indexing past the array.
  return index < kNames.size() ? kNames[index] : kNames.back();
}

ErrorCode parse_error_code(std::string_view text) {
  // The last name, "unknown", is the catch-all and not a code of its own.
  for (std::size_t i = 0; i + 1 < kNames.size(); ++i) {
    // Exact byte comparison; "Forbidden" or " forbidden" matches nothing and falls through to
    // Unknown.
    if (kNames[i] == text) return static_cast<ErrorCode>(i);
  }
  return ErrorCode::Unknown;
}

std::expected<ErrorBody, DecodeError> read_error_body(std::string_view body) {
  auto refused = [](const char* why) { return std::unexpected(DecodeError{.message = why}); };
  const auto value = strict::parse(body);
  if (!value) return refused("the body is not one JSON value");
  strict::ObjectReader top(*value);
  if (!top.is_object()) return refused("the body is not a JSON object");
  const strict::Value* error = top.find("error");
  // duplicate() is read after find because find is what sets it. So "error" given twice refuses
  // the body even if both copies are objects. Top-level keys other than "error" are never looked
  // up, so they may repeat or hold anything.
  if (top.duplicate() || !error || error->kind != strict::Value::Kind::object) return refused("no single error object");
  strict::ObjectReader fields(*error);
  const strict::Value* code = fields.find("code");
  const strict::Value* message = fields.find("message");
  if (fields.duplicate() || !code || code->kind != strict::Value::Kind::string || !message ||
      message->kind != strict::Value::Kind::string) {
    return refused("the error object lacks a single code or message text");
  }
  // An unrecognised code string still yields a body whose code is Unknown; the message text is
  // kept as given.
  return ErrorBody{ApiError{parse_error_code(code->string), message->string}};
}

// status is written in decimal, for example 503 gives "(503)."
std::string fallback_message(std::uint16_t status) {
  return "Tidemark's servers returned an error (" + std::to_string(status) + ").";
}

}  // namespace bramble::account_api
