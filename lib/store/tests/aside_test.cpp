// Moving a database aside (with failures part way), the split-aside check, and the snapshot
// file names.
#include <bramble/store/aside.hpp>

#include "support.hpp"

namespace bramble::store::testing {
namespace {

using aside::AsideReason;

// A fixed instant gives every move in a test the same timestamp in its folder name, so repeated
// moves collide and need numbered folders.
std::chrono::system_clock::time_point fixed_time() {
  return std::chrono::system_clock::from_time_t(1'800'000'000);
}

// Each test gets a fresh temporary home for events.db. make writes one file per suffix, where the
// empty suffix is the database itself, and each file's content is its own suffix.
class Aside : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path(); }
  fs::path db() const { return dir_.path() / "events.db"; }
  void make(std::initializer_list<const char*> suffixes) {
    for (const char* suffix : suffixes) write_file(db().native() + suffix, suffix);
  }
  TempDir dir_;
};

TEST_F(Aside, MovesOnlyTheFilesThatExist) {
  make({""});
  // The second option member is left empty here; the later tests put a rename function in that
  // place.
  auto folder = must(aside::move_aside(db(), AsideReason::Damaged, {fixed_time(), {}}));
  EXPECT_EQ(folder.parent_path(), home() / "Moved aside");
  EXPECT_TRUE(folder.filename().string().ends_with(" damaged"));
  std::vector<std::string> names;
  // Listing the folder shows that only the existing database file moved, and no -wal or -shm
  // entries appeared for the files that were absent.
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"events.db"});
  EXPECT_FALSE(fs::exists(db()));
  // The shared parent folder is expected to be created as owner-only.
  EXPECT_EQ(mode_of(home() / "Moved aside"), 0700u);
}

// Each move takes the database away, so make recreates it each time. With one timestamp, the
// second and third folders get " 2" and " 3" after the first folder's name.
TEST_F(Aside, TwoMovesInOneSecondGetNumberedFolders) {
  make({""});
  auto first = must(aside::move_aside(db(), AsideReason::Locked, {fixed_time(), {}}));
  make({""});
  auto second = must(aside::move_aside(db(), AsideReason::Locked, {fixed_time(), {}}));
  make({""});
  auto third = must(aside::move_aside(db(), AsideReason::Locked, {fixed_time(), {}}));
  EXPECT_EQ(second.filename().string(), first.filename().string() + " 2");
  EXPECT_EQ(third.filename().string(), first.filename().string() + " 3");
}

TEST_F(Aside, AFailedMoveIsUndoneAndNamesTheFile) {
  make({"", "-wal", "-shm"});
  auto rename = [](const fs::path& from, const fs::path& to) -> std::error_code {
    // Only the -wal rename fails, reporting busy. Every other rename, including putting the
    // database back, goes through to the real filesystem.
    if (from.filename() == "events.db-wal") return std::make_error_code(std::errc::device_or_resource_busy);
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  auto moved = aside::move_aside(db(), AsideReason::Locked, {fixed_time(), rename});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(),
            "couldn't move " + (db().native() + "-wal") + " aside; close any other copy of Tidemark and try again");
  // The database that had already moved is expected back at home, and the timestamped folder is
  // removed, leaving "Moved aside" empty.
  EXPECT_TRUE(fs::exists(db()));
  EXPECT_TRUE(fs::exists(db().native() + "-wal"));
  EXPECT_TRUE(fs::is_empty(home() / "Moved aside")) << "the new folder is removed again";
  // A passing check_together shows that a full rollback leaves nothing that marks the files as
  // split.
  must(aside::check_together(db()));
}

TEST_F(Aside, FilesLeftInTwoFoldersBlockEveryOpenUntilMovedBack) {
  make({"", "-wal", "-shm"});
  // The first file goes aside, the second cannot move, and the first cannot come back.
  auto rename = [](const fs::path& from, const fs::path& to) -> std::error_code {
    if (from.filename() == "events.db-wal") return std::make_error_code(std::errc::device_or_resource_busy);
    // A source two levels under "Moved aside" means a rollback of a file that was already moved.
    // Only the database's own return is refused, which leaves the files in two places.
    const bool coming_back = from.parent_path().parent_path().filename() == "Moved aside";
    if (coming_back && to.filename() == "events.db") {
      return std::make_error_code(std::errc::permission_denied);
    }
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  auto moved = aside::move_aside(db(), AsideReason::Locked, {fixed_time(), rename});
  ASSERT_FALSE(moved);
  ASSERT_EQ(moved.error().kind(), StoreError::Kind::split_aside);
  EXPECT_EQ(moved.error().code(), "split_aside");
  const SplitAside* split = moved.error().split();
  ASSERT_NE(split, nullptr);
  const fs::path folder = split->aside;
  // The aside folder's .moving marker records each file that could not come back, as "name: error
  // message".
  EXPECT_EQ(read_file(folder / ".moving"), "events.db: " + std::make_error_code(std::errc::permission_denied).message());

  // A later check finds the split again from the marker on disk, without the first error, and its
  // message gives every file's folder.
  auto check = aside::check_together(db());
  ASSERT_FALSE(check);
  ASSERT_NE(check.error().split(), nullptr);
  EXPECT_EQ(check.error().message(),
            "Tidemark couldn't move your chats database aside, and couldn't put every file back, so its files are "
            "now in two folders: events.db is in " +
                folder.string() + "; events.db-wal is in " + home().string() + "; events.db-shm is in " +
                home().string() + ". Quit Tidemark, move them all back into " + home().string() +
                ", then open it again. (events.db: " + std::make_error_code(std::errc::permission_denied).message() +
                ")");
  // names_in lists the files still in the home folder, in the order -wal, then -shm.
  EXPECT_EQ(check.error().split()->names_in(home()), (std::vector<std::string>{"events.db-wal", "events.db-shm"}));
  // Opening the store fails with the same code, so no database work can start while the files are
  // split.
  auto opened = SqliteStore::open(db(), database_key());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code(), "split_aside");

  // The user moves the file back: the marker left behind no longer blocks.
  fs::rename(folder / "events.db", db());
  must(aside::check_together(db()));
}

// The marker here is empty but the folder still holds a file. The stuck list then falls back to
// one general line.
TEST_F(Aside, MarkerWithoutLinesSaysTheMoveStopped) {
  make({""});
  const fs::path folder = home() / "Moved aside" / "2026-01-01 000000 locked";
  fs::create_directories(folder);
  write_file(folder / ".moving", "");
  write_file(folder / "events.db-wal", "wal");
  auto check = aside::check_together(db());
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().split()->stuck, std::vector<std::string>{"the move stopped part way"});

  // With no database file at home at all, marked folders do not matter.
  fs::remove(db());
  must(aside::check_together(db()));
}

// check_together needs a parent folder, and migration_lock needs a file name. "/tmp/" has an empty
// file name.
TEST(AsidePaths, DatabaseWithoutFolderOrName) {
  auto no_folder = aside::check_together("events.db");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message(), "the database has no folder");
  auto no_name = aside::migration_lock("/tmp/");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().message(), "the database has no name");
}

// number reads the token after the base name and a space. It accepts a leading '+' and the largest
// 64-bit value. It rejects one past that, stray letters, a minus sign, and any prefix other than
// the base name followed by a space.
TEST(SnapshotNames, NumbersAreReadOnlyFromWellFormedNames) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"events 000001 2026-01-01 000000.000Z v5.db", 1},
      {"events +000012 x v5.db", 12},
      {"events 18446744073709551615 x.db", 18446744073709551615ull},
      {"events 18446744073709551616 x.db", std::nullopt},
      {"events 00000x 2026 v1.db", std::nullopt},
      {"events -1 x.db", std::nullopt},
      {"eventsX 000001 x.db", std::nullopt},
      {"other 000001 x.db", std::nullopt},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(aside::number(name, "events"), number) << name;

  // Of these five files, only names ending in ".db" count as snapshots. The results come back in
  // ascending number order, 1, 2, 10, whatever order they were written in.
  TempDir dir;
  for (const char* name : {"events 000002 b v1.db", "events 000010 c v1.db", "events 000001 a v1.db",
                           "events 000003 d v1.db.partial", "events 000004 e v1.txt"}) {
    write_file(dir.path() / name, "x");
  }
  auto found = must(aside::snapshots(dir.path(), "events"));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].filename(), "events 000001 a v1.db");
  EXPECT_EQ(found[2].filename(), "events 000010 c v1.db");
  // Pruning against a newer path, number 11, keeps only the newest existing snapshot, number 10.
  // The ".partial" file is left alone.
  must(aside::prune(dir.path(), "events", dir.path() / "events 000011 new v1.db"));
  found = must(aside::snapshots(dir.path(), "events"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].filename(), "events 000010 c v1.db");
  EXPECT_TRUE(fs::exists(dir.path() / "events 000003 d v1.db.partial"));
}

}  // namespace
}  // namespace bramble::store::testing
