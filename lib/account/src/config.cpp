/*
 * Builds the account configuration from JSON given in an environment variable or, when that is
 * absent, blank or not valid UTF-8, from a built-in text made of build-time macros. parse_config
 * reads the strict JSON into an AccountConfig. from_sources adds the plain-http check, for
 * environment text only, and then the completeness test; load feeds it the variable. An error in
 * the environment text is returned to the caller and an unreadable built-in text aborts. A
 * configuration that lacks required fields comes back as an empty optional rather than an error.
 */
#include "bramble/account/config.hpp"

#include "bramble/account_api/strict_json.hpp"
#include "bramble/url/url.hpp"
#include "text.hpp"
#include "bramble/core/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

// The built-in identifiers are build settings.
#ifndef BRAMBLE_ACCOUNT_REGION
#define BRAMBLE_ACCOUNT_REGION "ap-southeast-2"
#endif
#ifndef BRAMBLE_ACCOUNT_USER_POOL_ID
#define BRAMBLE_ACCOUNT_USER_POOL_ID "ap-southeast-2_Rk7WpQs3N"
#endif
#ifndef BRAMBLE_ACCOUNT_CLIENT_ID
#define BRAMBLE_ACCOUNT_CLIENT_ID "8vtd2gme5nq0wzc7yhs1bxk6ja"
#endif
#ifndef BRAMBLE_ACCOUNT_API_BASE_URL
#define BRAMBLE_ACCOUNT_API_BASE_URL "https://api.tidemark.app"
#endif

namespace bramble::account {
namespace {

using account_api::strict::Value;

// Every parse error message starts with the variable name, so the caller can tell where the bad
// text came from.
std::string not_json(std::string_view why) {
  return std::string(kConfigVariable) + " is not valid JSON: " + std::string(why);
}

// The JSON form: every key may be missing; texts must be strings; a key given twice or
// anything after the object is an error.
std::expected<AccountConfig, std::string> parse_config(std::string_view text) {
  auto value = account_api::strict::parse(text);
  // The strict parser gives no reason when it fails, so nlohmann is run on the same text only to
  // get one; when nlohmann accepts what the strict parser refused, nesting depth is the reason
  // reported.
  if (!value) {
    try {
      [[maybe_unused]] auto parsed = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(not_json(e.what()));
    }
    return std::unexpected(not_json("the text nests too deeply"));
  }
  if (value->kind != Value::Kind::object) return std::unexpected(not_json("the value is not an object"));
  AccountConfig config;
  account_api::strict::ObjectReader reader(*value);
  struct Field {
    std::string_view key;
    std::string* out;
  };
  // Each text field is optional and keeps its default when missing, but null or any other
  // non-string value is an error, unlike cognito_endpoint below, where null means absent.
  const Field fields[] = {{"region", &config.region},
                          {"user_pool_id", &config.user_pool_id},
                          {"client_id", &config.client_id},
                          {"api_base_url", &config.api_base_url}};
  // Only these keys and cognito_endpoint are looked up, so unknown keys are accepted whatever they
  // hold.
  for (const auto& field : fields) {
    const Value* member = reader.find(field.key);
    if (!member) continue;
    if (member->kind != Value::Kind::string) {
      return std::unexpected(not_json("\"" + std::string(field.key) + "\" is not a string"));
    }
    *field.out = member->string;
  }
  if (const Value* endpoint = reader.find("cognito_endpoint"); endpoint && !endpoint->is_null()) {
    if (endpoint->kind != Value::Kind::string) return std::unexpected(not_json("\"cognito_endpoint\" is not a string"));
    config.cognito_endpoint = endpoint->string;
  }
  // Duplicate keys are checked last, after every field has been read.
  if (reader.duplicate()) return std::unexpected(not_json("a key is given twice"));
  return config;
}

bool loopback(const url::Host& host) {
  switch (host.kind) {
    case url::HostKind::ipv4:
      return (host.ipv4 >> 24) == 127;
    case url::HostKind::ipv6:
      return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case url::HostKind::domain:
      // Only the exact name localhost counts; a longer name such as localhost.example.com is not
      // loopback.
      return host.name == "localhost";
    default:
      return false;
  }
}

// Plain http is for a server on this computer only.
std::optional<std::string> clear_text_problem(std::string_view key, std::string_view address) {
  // The address is trimmed before parsing; an address that does not parse, or that has any scheme
  // other than http, raises no problem here.
  auto parsed = url::parse(text::trim(address));
  if (!parsed || parsed->scheme != "http") return std::nullopt;
  if (parsed->host && loopback(*parsed->host)) return std::nullopt;
  return std::string(kConfigVariable) + " gives \"" + std::string(key) +
         "\" as a plain http address that is not on this computer; use https";
}

bool complete(const AccountConfig& c) {
  const bool endpoint = c.cognito_endpoint && !text::is_blank(*c.cognito_endpoint);
  return !text::is_blank(c.user_pool_id) && !text::is_blank(c.client_id) && !text::is_blank(c.api_base_url) &&
         (!text::is_blank(c.region) || endpoint);
}

}  // namespace

std::string_view builtin_config_text() {
  // Built once on first use and kept for the life of the program, so the returned view stays
  // valid; cognito_endpoint is never part of it.
  static const std::string text = [] {
    nlohmann::json value = {{"region", BRAMBLE_ACCOUNT_REGION},
                            {"user_pool_id", BRAMBLE_ACCOUNT_USER_POOL_ID},
                            {"client_id", BRAMBLE_ACCOUNT_CLIENT_ID},
                            {"api_base_url", BRAMBLE_ACCOUNT_API_BASE_URL}};
    return value.dump();
  }();
  return text;
}

ConfigOutcome from_sources(std::optional<std::string_view> environment, std::string_view builtin) {
  std::expected<AccountConfig, std::string> parsed;
  // Blank text, white space included, counts as unset and falls back to the built-in text.
  if (environment && !text::is_blank(*environment)) {
    parsed = parse_config(*environment);
    if (!parsed) return std::unexpected(ConfigError{parsed.error()});
    // Plain http is checked only for environment text; cognito_endpoint is skipped when it is
    // absent.
    for (auto [key, address] : {std::pair<std::string_view, const std::string*>{"api_base_url", &parsed->api_base_url},
                                {"cognito_endpoint", parsed->cognito_endpoint ? &*parsed->cognito_endpoint : nullptr}}) {
      if (!address) continue;
      if (auto problem = clear_text_problem(key, *address)) return std::unexpected(ConfigError{*problem});
    }
  } else {
    parsed = parse_config(builtin);
    // The built-in text is fixed at build time; a build where it does not read cannot start.
    if (!parsed) std::abort();
  }
  // Incomplete is not an error: the caller gets a successful, empty optional.
  if (!complete(*parsed)) return std::optional<AccountConfig>();
  return std::optional<AccountConfig>(std::move(*parsed));
}

ConfigOutcome load() {
  const char* value = std::getenv(std::string(kConfigVariable).c_str());
  std::optional<std::string_view> environment;
  // A value that is not valid UTF-8 is treated as unset, so the built-in text is used instead.
  if (value && core::utf8::is_valid(value)) environment = value;
  return from_sources(environment, builtin_config_text());
}

}  // namespace bramble::account
