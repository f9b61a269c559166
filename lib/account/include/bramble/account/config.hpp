#pragma once
// The outside services the account works with: the Cognito user pool and app client, its
// region, the account service's base URL and an optional Cognito endpoint. The build carries
// one configuration; the environment variable TIDE_MARK_ACCOUNT_CONFIG, when set and not
// blank, replaces it as a whole with JSON of the same form.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace bramble::account {

inline constexpr std::string_view kConfigVariable = "TIDE_MARK_ACCOUNT_CONFIG";

struct AccountConfig {
  std::string region;
  std::string user_pool_id;
  std::string client_id;
  std::string api_base_url;
  std::optional<std::string> cognito_endpoint;
  bool operator==(const AccountConfig&) const = default;
};

struct ConfigError {
  std::string message;
};

// A configuration, none (accounts are off in this build) or an error.
using ConfigOutcome = std::expected<std::optional<AccountConfig>, ConfigError>;

// The JSON text compiled into the program.
std::string_view builtin_config_text();

// The environment value (none when unset) over the built-in text. A value that is not the JSON
// form fails with "TIDE_MARK_ACCOUNT_CONFIG is not valid JSON: <why>"; a plain http endpoint
// whose host is not this computer (127.0.0.0/8, ::1, localhost) fails too, so that one
// environment variable cannot send the user's tokens in the clear. An incomplete configuration
// is none. Values are kept exactly as read.
ConfigOutcome from_sources(std::optional<std::string_view> environment, std::string_view builtin);

// from_sources over the environment variable (unset or not UTF-8 counts as absent).
ConfigOutcome load();

}  // namespace bramble::account
