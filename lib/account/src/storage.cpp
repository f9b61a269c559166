/*
 * Adapts the key stores to the account's Keychain and Kv interfaces and turns their errors into
 * core::Failure chains. EntriesKeychain reads and writes through keys::split over an entries
 * object, and os_keychain binds it to the system entries under the account service name. StoreKv
 * opens the store through slot_ on every call before it touches a key.
 */
#include "bramble/account/storage.hpp"

#include "bramble/keys/split_secret.hpp"

#include <vector>

namespace bramble::account {
namespace {

core::Failure keys_failure(const keys::Error& error) {
  core::Failure failure(error.code, error.message);
  // The cause text becomes a one-level nested failure that carries the same code.
  if (!error.cause.empty()) failure.cause = std::make_shared<core::Failure>(error.code, error.cause);
  return failure;
}

core::Failure store_failure(const store::StoreError& error) {
  // Each layer of the chain, outermost first.
  std::vector<const store::StoreError*> layers;
  // Follows cause() until it is null, so layers[0] is the error itself.
  for (const store::StoreError* layer = &error; layer; layer = layer->cause()) layers.push_back(layer);
  std::shared_ptr<const core::Failure> below;
  // Builds the chain from the innermost layer up to layers[1]: for A caused by B caused by C, C is
  // made first, then B with cause C, and A becomes the top with cause B. With one layer the loop
  // does not run and the top has no cause.
  for (std::size_t i = layers.size(); i-- > 1;) {
    auto link = std::make_shared<core::Failure>(layers[i]->code(), layers[i]->message());
    link->cause = below;
    below = std::move(link);
  }
  core::Failure top(error.code(), error.message());
  top.cause = below;
  return top;
}

}  // namespace

std::expected<std::optional<std::string>, core::Failure> EntriesKeychain::get(std::string_view account) {
  auto value = keys::split::read(*entries_, account);
  if (!value) return std::unexpected(keys_failure(value.error()));
  return std::move(*value);
}

std::expected<void, core::Failure> EntriesKeychain::set(std::string_view account, std::string_view value) {
  auto written = keys::split::write(*entries_, account, value);
  if (!written) return std::unexpected(keys_failure(written.error()));
  return {};
}

std::expected<void, core::Failure> EntriesKeychain::remove(std::string_view account) {
  // The base entry is removed first; if that fails the parts are left as they are, otherwise the
  // parts are removed from number 1 on.
  if (auto removed = entries_->remove(account); !removed) return std::unexpected(keys_failure(removed.error()));
  if (auto parts = keys::split::delete_parts(*entries_, account, 1); !parts) {
    return std::unexpected(keys_failure(parts.error()));
  }
  return {};
}

std::string account_service() { return keys::service_name(".account"); }

std::shared_ptr<Keychain> os_keychain() {
  return std::make_shared<EntriesKeychain>(std::make_shared<keys::OsEntries>(account_service()));
}

std::expected<std::optional<std::string>, core::Failure> StoreKv::get(std::string_view key) {
  // Opening can fail on any call; its error text becomes a store_unavailable failure before any
  // key is read.
  auto opened = slot_();
  if (!opened) return std::unexpected(core::Failure("store_unavailable", opened.error()));
  auto value = (*opened)->kv_get(key);
  if (!value) return std::unexpected(store_failure(value.error()));
  return std::move(*value);
}

std::expected<void, core::Failure> StoreKv::set(std::string_view key, std::string_view value) {
  auto opened = slot_();
  if (!opened) return std::unexpected(core::Failure("store_unavailable", opened.error()));
  if (auto written = (*opened)->kv_set(key, value); !written) return std::unexpected(store_failure(written.error()));
  return {};
}

std::expected<void, core::Failure> StoreKv::remove(std::string_view key) {
  auto opened = slot_();
  if (!opened) return std::unexpected(core::Failure("store_unavailable", opened.error()));
  if (auto removed = (*opened)->kv_delete(key); !removed) return std::unexpected(store_failure(removed.error()));
  return {};
}

}  // namespace bramble::account
