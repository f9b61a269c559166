/*
 * Keeps the list of connected accounts as one JSON array under a single kv key, read with a strict
 * parser that reports the first problem as text. load reads that key; when it is absent it turns
 * the older single Google row into a one-account list, saves it under the new key and deletes the
 * old row. A stored list that won't read is logged, recorded as a notice and treated as empty.
 * clean_label strips control characters, trims and bounds a label's length.
 */
#include "bramble/store/connections.hpp"

#include <bramble/core/json_text.hpp>

#include "bramble/store/diagnostics.hpp"
#include "bramble/store/notices.hpp"
#include "bramble/store/search.hpp"
#include "bramble/store/sqlite.hpp"
#include "strict_json.hpp"
#include "text.hpp"

namespace bramble::store {

namespace {

// Only A–Z change, so other bytes, including those of multibyte characters, compare exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

using Reading = std::expected<void, std::string>;

Reading required_text(const nlohmann::json& object, const char* name, std::string& out) {
  auto found = object.find(name);
  if (found == object.end()) return std::unexpected(std::string("missing field `") + name + "`");
  if (!found->is_string()) return std::unexpected(std::string("invalid type for `") + name + "`, expected a string");
  out = found->get<std::string>();
  return {};
}

// An absent "scopes" leaves out unchanged; an element that isn't a string rejects the whole field.
Reading optional_scopes(const nlohmann::json& object, std::vector<std::string>& out) {
  auto found = object.find("scopes");
  if (found == object.end()) return {};
  if (!found->is_array()) return std::unexpected(std::string("invalid type for `scopes`, expected a sequence"));
  for (const auto& scope : *found) {
    if (!scope.is_string()) return std::unexpected(std::string("invalid type in `scopes`, expected a string"));
    out.push_back(scope.get<std::string>());
  }
  return {};
}

// An absent "enabled" keeps whatever out already holds.
Reading optional_enabled(const nlohmann::json& object, bool& out) {
  auto found = object.find("enabled");
  if (found == object.end()) return {};
  if (!found->is_boolean()) return std::unexpected(std::string("invalid type for `enabled`, expected a boolean"));
  out = found->get<bool>();
  return {};
}

// provider, account_id, email and connected_at are required; label may be missing or null. All
// three texts in the list are read before checking, and the first failure in field order is
// reported.
std::expected<ConnectedAccount, std::string> read_account(const nlohmann::json& item) {
  if (!item.is_object()) return std::unexpected(std::string("invalid type, expected struct ConnectedAccount"));
  ConnectedAccount account;
  for (auto r : {required_text(item, "provider", account.provider), required_text(item, "account_id", account.account_id),
                 required_text(item, "email", account.email)}) {
    if (!r) return std::unexpected(r.error());
  }
  if (auto label = item.find("label"); label != item.end() && !label->is_null()) {
    if (!label->is_string()) return std::unexpected(std::string("invalid type for `label`, expected a string"));
    account.label = label->get<std::string>();
  }
  if (auto r = optional_scopes(item, account.scopes); !r) return std::unexpected(r.error());
  if (auto r = required_text(item, "connected_at", account.connected_at); !r) return std::unexpected(r.error());
  if (auto r = optional_enabled(item, account.enabled); !r) return std::unexpected(r.error());
  return account;
}

// The older row has no provider or id, so it becomes a "google" account whose id is its email.
std::expected<ConnectedAccount, std::string> read_legacy_google(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("invalid type, expected struct LegacyGoogle"));
  ConnectedAccount account;
  account.provider = "google";
  if (auto r = required_text(*value, "email", account.email); !r) return std::unexpected(r.error());
  account.account_id = account.email;
  if (auto r = optional_scopes(*value, account.scopes); !r) return std::unexpected(r.error());
  if (auto r = required_text(*value, "connected_at", account.connected_at); !r) return std::unexpected(r.error());
  if (auto r = optional_enabled(*value, account.enabled); !r) return std::unexpected(r.error());
  return account;
}

// Inserts the key or replaces its value.
Result<void> write_key(Connection& connection, std::string_view key, std::string_view value) {
  auto stmt = connection.prepare_cached(
      "INSERT INTO kv(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, key); !r) return r;
  if (auto r = stmt->bind(2, value); !r) return r;
  return stmt->run();
}

}  // namespace

bool ConnectedAccount::is(std::string_view other_provider, std::string_view other_id) const {
  if (provider != other_provider || account_id.size() != other_id.size()) return false;
  for (std::size_t i = 0; i < other_id.size(); ++i) {
    if (ascii_lower(account_id[i]) != ascii_lower(other_id[i])) return false;
  }
  return true;
}

namespace connections {

// Writes every field in a fixed order, label as null when none, in a shape read_account accepts.
std::string write_account(const ConnectedAccount& a) {
  std::string out = "{\"provider\":";
  core::append_json_string(out, a.provider);
  out += ",\"account_id\":";
  core::append_json_string(out, a.account_id);
  out += ",\"email\":";
  core::append_json_string(out, a.email);
  out += ",\"label\":";
  if (a.label) {
    core::append_json_string(out, *a.label);
  } else {
    out += "null";
  }
  out += ",\"scopes\":[";
  for (std::size_t i = 0; i < a.scopes.size(); ++i) {
    if (i > 0) out += ',';
    core::append_json_string(out, a.scopes[i]);
  }
  out += "],\"connected_at\":";
  core::append_json_string(out, a.connected_at);
  out += a.enabled ? ",\"enabled\":true}" : ",\"enabled\":false}";
  return out;
}

std::string write_list(const std::vector<ConnectedAccount>& accounts) {
  std::string out = "[";
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (i > 0) out += ',';
    out += write_account(accounts[i]);
  }
  out += ']';
  return out;
}

// One unreadable item rejects the whole list.
std::expected<std::vector<ConnectedAccount>, std::string> read_list(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected(std::string("invalid type, expected a sequence"));
  std::vector<ConnectedAccount> accounts;
  for (const auto& item : *value) {
    auto account = read_account(item);
    if (!account) return std::unexpected(account.error());
    accounts.push_back(std::move(*account));
  }
  return accounts;
}

// None when the key has no row.
Result<std::optional<std::string>> kv_read(Connection& connection, std::string_view key) {
  auto stmt = connection.prepare_cached("SELECT value FROM kv WHERE key=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, key); !r) return std::unexpected(r.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  auto text = stmt->text(0);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The notice's result is ignored, so a failure to record it still yields the empty list.
std::vector<ConnectedAccount> parse_list(Connection& connection, std::string_view text) {
  auto accounts = read_list(text);
  if (accounts) return std::move(*accounts);
  diagnose(DiagnosticLevel::warning, "bramble_store::connections",
           "the connected accounts list is unreadable; treating it as empty", {{"error", accounts.error()}});
  (void)notices::record(connection, notices::AppNoticeKind::connections_reset);
  return {};
}

Result<void> save(Connection& connection, const std::vector<ConnectedAccount>& accounts) {
  return write_key(connection, kKey, write_list(accounts));
}

// The current key wins; the older row is read only when the current key is absent, and neither
// present gives an empty list.
Result<std::vector<ConnectedAccount>> load(Connection& connection) {
  auto stored = kv_read(connection, kKey);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return parse_list(connection, **stored);
  auto legacy = kv_read(connection, kLegacyGoogleKey);
  if (!legacy) return std::unexpected(legacy.error());
  if (!*legacy) return std::vector<ConnectedAccount>();
  std::vector<ConnectedAccount> accounts;
  if (auto account = read_legacy_google(**legacy)) {
    accounts.push_back(std::move(*account));
  } else {
    diagnose(DiagnosticLevel::warning, "bramble_store::connections",
             "the old Google connection row is unreadable; dropping it", {{"error", account.error()}});
  }
  // Saving before deleting means a failed save leaves the older row for the next load; an
  // unreadable older row is still replaced by an empty list.
  if (auto r = save(connection, accounts); !r) return std::unexpected(r.error());
  auto stmt = connection.prepare_cached("DELETE FROM kv WHERE key=?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto r = stmt->bind(1, kLegacyGoogleKey); !r) return std::unexpected(r.error());
  if (auto r = stmt->run(); !r) return std::unexpected(r.error());
  return accounts;
}

// Drops code points up to 0x1F and 0x7F to 0x9F, trims, then counts code points rather than bytes
// against kMaxLabel. "\tWork\n" becomes "Work"; a label left empty gives none.
Result<std::optional<std::string>> clean_label(std::string_view label) {
  std::string kept;
  for (std::size_t pos = 0; pos < label.size();) {
    std::size_t begin = pos;
    char32_t c = next_scalar(label, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    kept.append(label.substr(begin, pos - begin));
  }
  std::string cleaned = search::trim(kept);
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < cleaned.size(); ++count) next_scalar(cleaned, pos);
  if (count > kMaxLabel) {
    return std::unexpected(StoreError::context("a label can be at most " + std::to_string(kMaxLabel) + " characters"));
  }
  if (cleaned.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(cleaned));
}

}  // namespace connections
}  // namespace bramble::store
