#include "bramble/account_api/error_code.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace bramble::account_api {
namespace {

constexpr std::array<std::string_view, 22> kNames = {
    "unauthenticated",   "removed",          "suspended",       "limit_reached",
    "model_not_allowed", "too_many_streams", "upstream_error",  "forbidden",
    "not_found",         "bad_request",      "email_has_account", "invite_exists",
    "last_admin",        "already_organisation", "signup_closed", "already_member",
    "too_many_invites",  "cant_join",        "model_unavailable", "too_many_reports",
    "internal",          "unknown",
};

// A SAX reader, because a DOM parse would silently keep only one of two duplicate keys.
class ErrorBodyReader {
 public:
  using json = nlohmann::json;

  bool null() { return scalar(false, nullptr); }
  bool boolean(bool) { return scalar(false, nullptr); }
  bool number_integer(json::number_integer_t) { return scalar(false, nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(false, nullptr); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(false, nullptr); }
  bool string(std::string& value) { return scalar(true, &value); }
  bool binary(json::binary_t&) { return scalar(false, nullptr); }

  bool start_object(std::size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && expect_ == Slot::Error) {
      in_error_ = true;
    } else if (expect_ == Slot::Code || expect_ == Slot::Message) {
      return false;
    }
    expect_ = Slot::None;
    ++depth_;
    return true;
  }

  bool end_object() {
    if (depth_ == 2 && in_error_) in_error_ = false;
    --depth_;
    return true;
  }

  bool start_array(std::size_t) {
    if (depth_ == 0 || expect_ != Slot::None) return false;
    ++depth_;
    return true;
  }

  bool end_array() {
    --depth_;
    return true;
  }

  bool key(std::string& name) {
    expect_ = Slot::None;
    if (depth_ == 1 && name == "error") {
      if (seen_error_) return false;
      seen_error_ = true;
      expect_ = Slot::Error;
    } else if (depth_ == 2 && in_error_ && name == "code") {
      if (code_) return false;
      expect_ = Slot::Code;
    } else if (depth_ == 2 && in_error_ && name == "message") {
      if (message_) return false;
      expect_ = Slot::Message;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  std::optional<ErrorBody> result() const {
    if (!code_ || !message_) return std::nullopt;
    return ErrorBody{ApiError{*code_, *message_}};
  }

 private:
  enum class Slot { None, Error, Code, Message };

  bool scalar(bool is_string, std::string* value) {
    if (depth_ == 0) return false;  // the body must be an object
    const Slot slot = expect_;
    expect_ = Slot::None;
    switch (slot) {
      case Slot::None:
        return true;  // an unlisted key's value, skipped
      case Slot::Error:
        return false;
      case Slot::Code:
        if (!is_string) return false;
        code_ = parse_error_code(*value);
        return true;
      case Slot::Message:
        if (!is_string) return false;
        message_ = std::move(*value);
        return true;
    }
    return false;
  }

  int depth_ = 0;
  Slot expect_ = Slot::None;
  bool in_error_ = false;
  bool seen_error_ = false;
  std::optional<ErrorCode> code_;
  std::optional<std::string> message_;
};

}  // namespace

std::string_view to_string(ErrorCode code) {
  const auto index = static_cast<std::size_t>(code);
  return index < kNames.size() ? kNames[index] : kNames.back();
}

ErrorCode parse_error_code(std::string_view text) {
  // The last name, "unknown", is the catch-all and not a code of its own.
  for (std::size_t i = 0; i + 1 < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<ErrorCode>(i);
  }
  return ErrorCode::Unknown;
}

std::expected<ErrorBody, DecodeError> read_error_body(std::string_view body) {
  ErrorBodyReader reader;
  const bool parsed = nlohmann::json::sax_parse(body.begin(), body.end(), &reader,
                                                nlohmann::json::input_format_t::json, true);
  if (!parsed) return std::unexpected(DecodeError{.message = "the body is not an error body"});
  auto result = reader.result();
  if (!result) return std::unexpected(DecodeError{.message = "the error body lacks its code or message"});
  return std::move(*result);
}

std::string fallback_message(std::uint16_t status) {
  return "Tidemark's servers returned an error (" + std::to_string(status) + ").";
}

}  // namespace bramble::account_api
