#pragma once
// A database that cannot be used is never deleted: it is moved into a dated folder under
// "Moved aside" beside it. Before a schema migration a copy is kept under "Snapshots".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "bramble/store/error.hpp"
#include "bramble/store/files.hpp"

namespace bramble::store {
class Connection;
}

namespace bramble::store::aside {

enum class AsideReason : std::uint8_t { Locked, Damaged, Unencrypted };

// "locked", "damaged", "unencrypted, before 0.8.0".
std::string_view label(AsideReason reason);

// How one file is renamed; replaceable so that a failing rename can be shown.
using Rename = std::function<std::error_code(const std::filesystem::path& from, const std::filesystem::path& to)>;

struct MoveOptions {
  std::optional<std::chrono::system_clock::time_point> now;  // the moment naming the folder
  Rename rename;                                             // std::filesystem::rename when empty
};

// Moves the database's files into a new folder home/"Moved aside"/"<local time> <label>" and
// gives that folder. A failure that cannot put every file back gives a `SplitAside` error.
Result<std::filesystem::path> move_aside(const std::filesystem::path& database, AsideReason reason,
                                         const MoveOptions& options = {});

// Succeeds unless an earlier move aside left the database's files in two folders.
Result<void> check_together(const std::filesystem::path& database);

// The exclusive lock on "<name>.migrate.lock" beside the database, waited for without limit.
Result<FileLock> migration_lock(const std::filesystem::path& database);

// Saves a copy of the open database into home/"Snapshots" (VACUUM INTO), named
// "<stem> <number:06> <UTC %Y-%m-%d %H%M%S.mmm>Z v<found>.db", then keeps only it and the one
// before it. Gives the new snapshot's path.
Result<std::filesystem::path> snapshot(Connection& connection, const std::filesystem::path& database,
                                       std::uint32_t found);

// The snapshot files of `stem` in `folder`, lowest number first.
Result<std::vector<std::filesystem::path>> snapshots(const std::filesystem::path& folder, std::string_view stem);
// The number in a snapshot file name of `stem`, or none.
std::optional<std::uint64_t> number(const std::filesystem::path& path, std::string_view stem);
// Deletes every snapshot of `stem` but `keep` and the newest other one.
Result<void> prune(const std::filesystem::path& folder, std::string_view stem, const std::filesystem::path& keep);

}  // namespace bramble::store::aside
