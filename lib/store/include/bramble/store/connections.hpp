#pragma once
// The connected accounts of mail and calendar providers and remote tool servers, kept as one
// compact JSON list under the key-value key "connections.accounts", in the order they were
// first added. The older single Google entry "connection.google" is converted once.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramble/store/error.hpp"

namespace bramble::store {

class Connection;

struct ConnectedAccount {
  std::string provider;    // "google", "microsoft", "notion", ...
  std::string account_id;  // compared without ASCII letter case
  std::string email;
  std::optional<std::string> label;
  std::vector<std::string> scopes;
  std::string connected_at;  // RFC 3339 text, kept as given
  bool enabled = true;

  // Same provider exactly and the same account id without regard to ASCII case.
  bool is(std::string_view provider, std::string_view account_id) const;
  bool operator==(const ConnectedAccount&) const = default;
};

namespace connections {

inline constexpr std::string_view kKey = "connections.accounts";
inline constexpr std::string_view kLegacyGoogleKey = "connection.google";
inline constexpr std::size_t kMaxLabel = 40;

std::string write_account(const ConnectedAccount& account);
std::string write_list(const std::vector<ConnectedAccount>& accounts);
// The list, or why it does not read ("missing field `email`", "duplicate field `provider`", ...).
std::expected<std::vector<ConnectedAccount>, std::string> read_list(std::string_view text);

Result<std::optional<std::string>> kv_read(Connection& connection, std::string_view key);
// Decodes the list; an unreadable one is logged, a "connections_reset" notice recorded, and
// an empty list given. Never fails.
std::vector<ConnectedAccount> parse_list(Connection& connection, std::string_view text);
// The list inside the caller's transaction, converting the older Google entry when present.
Result<std::vector<ConnectedAccount>> load(Connection& connection);
Result<void> save(Connection& connection, const std::vector<ConnectedAccount>& accounts);
// Control characters removed, white space trimmed; none when nothing is left; at most 40
// characters, else "a label can be at most 40 characters".
Result<std::optional<std::string>> clean_label(std::string_view label);

}  // namespace connections
}  // namespace bramble::store
