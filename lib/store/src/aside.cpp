/*
 * Moves a database's files out of the way into a new folder under "Moved aside" beside it, and
 * keeps numbered copies under "Snapshots" taken before a migration. move_aside first calls
 * check_together, which refuses to go on while an earlier move folder still holds a ".moving"
 * marker and some of the database's files, since the files are then split between two places. A
 * move writes that marker, renames each present file, and removes the marker only once every
 * rename worked; otherwise it renames files back and records in the marker any that stay stuck.
 * snapshot copies the open database to a ".partial" file, renames it into place and prunes older
 * copies.
 */
#include "bramble/store/aside.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include "bramble/store/diagnostics.hpp"
#include "bramble/store/sqlite.hpp"
#include "text.hpp"

namespace bramble::store::aside {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

constexpr std::string_view kTarget = "bramble_store::aside";

// A bare file name has an empty parent, so it is rejected here rather than read as the current
// folder.
Result<fs::path> home_of(const fs::path& database) {
  fs::path home = database.parent_path();
  if (home.empty()) return std::unexpected(StoreError::context("the database has no folder"));
  return home;
}

// A path that is empty or ends in a separator has no file name.
Result<fs::path> name_of(const fs::path& database) {
  fs::path name = database.filename();
  if (name.empty()) return std::unexpected(StoreError::context("the database has no name"));
  return name;
}

// Local time to the second for a folder name: the date, a space, then hour, minute and second run
// together, with no colons.
std::string local_folder_time(Clock::time_point now) {
  std::time_t seconds = Clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H%M%S", &local);
  return text;
}

// Flooring to whole seconds keeps the millisecond part between 0 and 999; 1.2345 seconds past a
// whole second gives millis 234 and the suffix ".234Z".
std::string utc_snapshot_time(Clock::time_point now) {
  auto since = now.time_since_epoch();
  auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[40];
  std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H%M%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
  return text;
}

// Pairs each file that encryption::files lists for the database with a path of the same file name
// inside folder.
std::vector<std::pair<fs::path, fs::path>> pairs_into(const fs::path& database, const fs::path& folder) {
  std::vector<std::pair<fs::path, fs::path>> pairs;
  for (const auto& file : encryption::files(database)) pairs.emplace_back(file, folder / file.filename());
  return pairs;
}

// symlink_status makes a dangling link count as present; any error while checking counts as
// absent.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// None when the marker isn't a regular file or can't be read; an empty marker gives an empty
// string, which still counts as a marker.
std::optional<std::string> read_marker(const fs::path& marker) {
  std::error_code ec;
  if (!fs::is_regular_file(marker, ec)) return std::nullopt;
  std::ifstream in(marker, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Splits on '\n' with no trailing empty line: "a\n\nb\n" gives "a", "", "b", and empty text gives
// no lines.
std::vector<std::string> marker_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Returns the error code instead of throwing, in the shape move_aside expects of a Rename.
std::error_code default_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

}  // namespace

// The label goes into both the folder name and diagnostics; the return after the switch covers
// values outside the enum.
std::string_view label(AsideReason reason) {
  switch (reason) {
    case AsideReason::Locked: return "locked";
    case AsideReason::Damaged: return "damaged";
    case AsideReason::Unencrypted: return "unencrypted, before 0.8.0";
  }
  return "locked";
}

// Passes when there is no "Moved aside" folder or none of the database's files are at home; fails
// with split_aside when any subfolder has a readable ".moving" marker and holds at least one of
// those files.
Result<void> check_together(const fs::path& database) {
  auto home = home_of(database);
  if (!home) return std::unexpected(home.error());
  if (auto name = name_of(database); !name) return std::unexpected(name.error());

  const fs::path moved = *home / "Moved aside";
  std::error_code ec;
  fs::directory_iterator entries(moved, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(fs_error(ec, "couldn't list", moved));
  }
  const auto home_files = encryption::files(database);
  if (std::none_of(home_files.begin(), home_files.end(), [](const fs::path& p) { return present(p); })) return {};

  // increment(ec) avoids exceptions; an error from the last increment ends the loop and is caught
  // by the check after it.
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fs_error(ec, "couldn't list", moved));
    const fs::path entry = it->path();
    auto marker = read_marker(entry / ".moving");
    if (!marker) continue;
    auto pairs = pairs_into(database, entry);
    bool split = std::any_of(pairs.begin(), pairs.end(), [](const auto& pair) { return present(pair.second); });
    if (split) {
      return std::unexpected(StoreError::split_aside(SplitAside::of(pairs, *home, entry, marker_lines(*marker))));
    }
  }
  if (ec) return std::unexpected(fs_error(ec, "couldn't list", moved));
  return {};
}

// Returns the new folder on success. On a failed rename, files already moved are renamed back in
// reverse order; if all go back the folder is removed and the rename error returned, otherwise a
// split_aside error carries both the rename error and the stuck files.
Result<fs::path> move_aside(const fs::path& database, AsideReason reason, const MoveOptions& options) {
  if (auto together = check_together(database); !together) return std::unexpected(together.error());
  auto home = home_of(database);
  if (!home) return std::unexpected(home.error());
  const fs::path moved = *home / "Moved aside";
  if (auto made = create_private_folder(moved); !made) return std::unexpected(made.error());

  // options.now lets a caller fix the time in the name; the base is the local time, a space, then
  // the reason's label.
  const std::string base = local_folder_time(options.now.value_or(Clock::now())) + " " + std::string(label(reason));
  fs::path folder = moved / base;
  // When the name is taken, " 2", " 3" and so on are appended until a free one is found.
  for (int n = 2; present(folder); ++n) folder = moved / (base + " " + std::to_string(n));
  std::error_code ec;
  fs::create_directory(folder, ec);
  if (ec) return std::unexpected(fs_error(ec, "couldn't create", folder));
  // replace leaves the owner alone with full access and clears group and other access.
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected(fs_error(ec, "couldn't restrict", folder));

  // The marker exists before any file moves, so a move cut short leaves a folder that
  // check_together later finds.
  const fs::path marker = folder / ".moving";
  {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    if (!out) {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
      return std::unexpected(fs_error(std::make_error_code(std::errc::io_error), "couldn't write", marker));
    }
  }
  if (auto name = name_of(database); !name) return std::unexpected(name.error());

  const Rename rename = options.rename ? options.rename : Rename(default_rename);
  const auto pairs = pairs_into(database, folder);
  std::vector<std::size_t> done;
  std::optional<StoreError> failure;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [from, to] = pairs[i];
    // Files that aren't at home are skipped and never enter done, so the rollback leaves them
    // alone.
    if (!present(from)) continue;
    if (auto error = rename(from, to)) {
      failure = fs_error(error, "couldn't rename", from)
                    .wrap("couldn't move " + from.string() + " aside; close any other copy of Tidemark and try again");
      break;
    }
    done.push_back(i);
  }

  if (!failure) {
    fs::remove(marker, ec);
    if (ec) return std::unexpected(fs_error(ec, "couldn't remove", marker));
    diagnose(DiagnosticLevel::warning, kTarget, "moved a database aside", {{"reason", std::string(label(reason))}});
    return folder;
  }

  std::vector<std::string> lines;
  // Only the renames that succeeded are undone, newest first; each failure is kept as "name:
  // message".
  for (auto it = done.rbegin(); it != done.rend(); ++it) {
    const auto& [from, to] = pairs[*it];
    if (auto error = rename(to, from)) lines.push_back(from.filename().string() + ": " + error.message());
  }
  std::error_code ignored;
  // Every file went back, so the marker and the empty folder are removed and only the original
  // error remains.
  if (lines.empty()) {
    fs::remove(marker, ignored);
    fs::remove(folder, ignored);
    return std::unexpected(std::move(*failure));
  }
  {
    // The marker is rewritten to list the files that stayed in the folder, which check_together
    // hands to SplitAside on a later call.
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << join(lines, "\n");
  }
  SplitAside split = SplitAside::of(pairs, *home, folder, lines);
  diagnose(DiagnosticLevel::error, kTarget, "moving a database aside failed and some files couldn't go back",
           {{"reason", std::string(label(reason))},
            {"moved", join(split.names_in(folder), ", ")},
            {"stayed", join(split.names_in(*home), ", ")}});
  return std::unexpected(StoreError::split_aside(std::move(split), std::move(*failure)));
}

// The lock file sits beside the database: "app.db" gives "app.db.migrate.lock".
Result<FileLock> migration_lock(const fs::path& database) {
  auto name = name_of(database);
  if (!name) return std::unexpected(name.error());
  return FileLock::acquire(database.parent_path() / (name->native() + ".migrate.lock"));
}

// Reads the sequence number after "<stem> ": for stem "app", "app 000012 ... v3.db" gives 12. The
// '+' is stripped because from_chars rejects it for unsigned types; anything but ASCII digits, or
// a value past 64 bits, gives none.
std::optional<std::uint64_t> number(const fs::path& path, std::string_view stem) {
  const std::string name = path.filename().string();
  if (!is_utf8(name)) return std::nullopt;
  const std::string prefix = std::string(stem) + " ";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view(name).substr(prefix.size());
  rest = rest.substr(0, rest.find(' '));
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty() || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

// Lists "<stem> ….db" files that carry a number, sorted by that number, with directory order kept
// for ties; a missing folder gives an empty list. ".partial" files don't end in ".db", so they are
// never listed.
Result<std::vector<fs::path>> snapshots(const fs::path& folder, std::string_view stem) {
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator entries(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<fs::path>();
    return std::unexpected(fs_error(ec, "couldn't list", folder));
  }
  for (auto it = entries; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(fs_error(ec, "couldn't list", folder));
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    if (!is_utf8(name) || !name.starts_with(std::string(stem) + " ") || !name.ends_with(".db")) continue;
    if (auto n = number(path, stem)) found.emplace_back(*n, path);
  }
  if (ec) return std::unexpected(fs_error(ec, "couldn't list", folder));
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> paths;
  for (auto& [n, path] : found) paths.push_back(std::move(path));
  return paths;
}

// Keeps keep and the highest-numbered other snapshot, deleting the rest: with 1, 2, 3 and keep 4,
// it deletes 1 and 2. The first failed delete stops the loop.
Result<void> prune(const fs::path& folder, std::string_view stem, const fs::path& keep) {
  auto all = snapshots(folder, stem);
  if (!all) return std::unexpected(all.error());
  std::erase_if(*all, [&](const fs::path& path) { return path == keep; });
  if (all->empty()) return {};
  all->pop_back();  // the newest of the older ones stays
  for (const auto& path : *all) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) return std::unexpected(fs_error(ec, "couldn't delete", path).wrap("couldn't remove " + path.string()));
  }
  return {};
}

// The next number is one past the highest listed, or 1 when there are none, padded to six digits
// ("000007"); the name also holds the UTC time and "v" followed by found.
Result<fs::path> snapshot(Connection& connection, const fs::path& database, std::uint32_t found) {
  auto home = home_of(database);
  if (!home) return std::unexpected(home.error());
  const fs::path folder = *home / "Snapshots";
  if (auto made = create_private_folder(folder); !made) return std::unexpected(made.error());

  const std::string stem = database.stem().string();
  if (!is_utf8(stem)) return std::unexpected(StoreError::context("the database's name isn't valid text"));
  auto existing = snapshots(folder, stem);
  if (!existing) return std::unexpected(existing.error());
  std::uint64_t next = 1;
  // snapshots lists only names number already parsed, so value_or's fallback doesn't apply to
  // listed names.
  if (!existing->empty()) next = number(existing->back(), stem).value_or(0) + 1;

  char digits[32];
  std::snprintf(digits, sizeof digits, "%06llu", static_cast<unsigned long long>(next));
  const fs::path final_path =
      folder / (stem + " " + digits + " " + utc_snapshot_time(Clock::now()) + " v" + std::to_string(found) + ".db");
  const fs::path partial = fs::path(final_path.native() + ".partial");

  std::error_code ec;
  // A leftover ".partial" from an earlier attempt is deleted; removing an absent file isn't an
  // error.
  fs::remove(partial, ec);
  if (ec) return std::unexpected(fs_error(ec, "couldn't remove", partial));
  if (auto made = encryption::create_private(partial); !made) return std::unexpected(made.error());
  // The path is bound to SQLite as text, so it must be valid UTF-8.
  if (!is_utf8(partial.native())) {
    fs::remove(partial, ec);
    return std::unexpected(StoreError::context("the snapshot's path isn't valid text"));
  }

  // VACUUM INTO writes a full copy of the open database to the ".partial" file, which is only
  // renamed to its ".db" name once complete.
  auto copied = [&]() -> Result<void> {
    auto stmt = connection.prepare("VACUUM INTO ?1");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind(1, partial.native()); !bound) return bound;
    return stmt->run();
  }();
  if (!copied) {
    fs::remove(partial, ec);
    return std::unexpected(copied.error());
  }
  fs::rename(partial, final_path, ec);
  if (ec) return std::unexpected(fs_error(ec, "couldn't rename", partial));
  if (auto pruned = prune(folder, stem, final_path); !pruned) return std::unexpected(pruned.error());
  diagnose(DiagnosticLevel::info, kTarget, "saved a snapshot of the database before migrating it",
           {{"found", std::to_string(found)}});
  return final_path;
}

}  // namespace bramble::store::aside
