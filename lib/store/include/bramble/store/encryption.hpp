#pragma once
// Opening the application's event database with its key, and telling apart the situations the
// user must handle: the keychain cannot be read, the chats are locked (key missing or wrong),
// the database is damaged. Also the restore from a recovery text and the fresh start.
#include <bramble/keys/install_key.hpp>

#include <filesystem>
#include <memory>
#include <string_view>

#include "bramble/store/aside.hpp"
#include "bramble/store/error.hpp"
#include "bramble/store/files.hpp"
#include "bramble/store/sqlite.hpp"

namespace bramble::store {
class SqliteStore;
}

namespace bramble::store::encryption {

// A read-only connection that never writes, locks or creates companion files ("immutable=1").
Result<Connection> immutable(const std::filesystem::path& path, const keys::DatabaseKey& key);
// True when the key reads the database's schema; false when SQLite says it is not a database
// under this key.
Result<bool> opens(const std::filesystem::path& path, const keys::DatabaseKey& key);
// True when the key opens some pages of a file of at least two pages but not all of them.
Result<bool> damaged(const std::filesystem::path& path, const keys::DatabaseKey& key);
// The keyed read-write connection the store keeps; `Locked` (wrong key) when the key does not
// read the schema.
Result<Connection> connect(const std::filesystem::path& path, const keys::DatabaseKey& key);

struct OpenedStore {
  std::shared_ptr<SqliteStore> store;
  keys::InstallKey key;
};

struct FreshStore {
  std::shared_ptr<SqliteStore> store;
  keys::InstallKey key;
  std::filesystem::path moved_to;  // where the old database's files went
};

// Reads the install key (making one under "install-key.lock" when there is none and no
// encrypted database exists) and opens the store.
Result<OpenedStore> open_app(const std::filesystem::path& path, keys::Keychain& keychain);
// Installs the key of a recovery text, when it opens the database here, and opens the store.
Result<OpenedStore> restore(const std::filesystem::path& path, keys::Keychain& keychain, std::string_view text);
// Moves the database aside and opens a new one.
Result<FreshStore> start_fresh(const std::filesystem::path& path, keys::Keychain& keychain,
                               aside::AsideReason reason);

}  // namespace bramble::store::encryption
