/*
 * Tests the app log. The tests cover how Code tokens and source locations are checked and
 * shortened, how a Line renders as compact JSON with sorted keys, when app.log rotates and how
 * many copies remain, writing once the log folder can be created, reading the tail across copies,
 * and the process-wide open and record pair. Each test works inside its own randomly named
 * temporary folder.
 */
#include "bramble/desktop/app_log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>

namespace fs = std::filesystem;
using bramble::desktop::diagnostics::log::Code;
using bramble::desktop::diagnostics::log::Line;
using bramble::desktop::diagnostics::log::Log;
namespace applog = bramble::desktop::diagnostics::log;

namespace {

// Randomly named folder under the system temp directory. The destructor restores owner permissions
// before remove_all so that contents can still be deleted; errors on removal are ignored.
struct TempFolder {
  fs::path path;
  TempFolder() {
    std::random_device random;
    path = fs::temp_directory_path() / ("tidemark-log-" + std::to_string(random()));
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(path, fs::perms::owner_all, ignored);
    fs::remove_all(path, ignored);
  }
};

// getline drops the '\n'. A missing file gives an empty vector.
std::vector<std::string> read_lines(const fs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

// The cases show the accepted shape: up to 160 characters, with no spaces, quotes or non-ASCII
// bytes, and at most one colon, which must be followed by digits. Anything else renders as
// "invalid", and so does the empty string.
TEST(AppLogCode, KeepsValidTokensAndRefusesTheRest) {
  const std::string longest(160, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"run_not_started", "run_not_started"},
      {"src/lib.rs:42", "src/lib.rs:42"},
      {"0.9.1-beta.2", "0.9.1-beta.2"},
      {"a_b+c", "a_b+c"},
      {longest, longest},
      {"", "invalid"},
      {longest + "a", "invalid"},
      {"a b", "invalid"},
      {"abc:", "invalid"},
      {"a:b", "invalid"},
      {"a:1:2", "invalid"},
      {"caf\xc3\xa9", "invalid"},
      {"quote\"", "invalid"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(Code::make(text).text(), expected) << text;
}

// Paths are cut to their last three parts, and backslashes become slashes. A path with fewer parts
// is kept as given, leading slash included. A path longer than the token limit becomes "invalid".
TEST(AppLogCode, LocationKeepsTheLastThreePartsOfAbsolutePaths) {
  EXPECT_EQ(Code::location("/opt/build/app/src/main.rs", 12).text(), "app/src/main.rs:12");
  EXPECT_EQ(Code::location("C:\\a\\b\\c\\d.rs", 7).text(), "b/c/d.rs:7");
  EXPECT_EQ(Code::location("src/main.rs", 3).text(), "src/main.rs:3");
  EXPECT_EQ(Code::location("../apps/desktop/src/main.cpp", 5).text(), "desktop/src/main.cpp:5");
  EXPECT_EQ(Code::location("/main.cpp", 1).text(), "/main.cpp:1");
  EXPECT_EQ(Code::location(std::string(170, 'a'), 1).text(), "invalid");
}

// The regex pins the keys in alphabetical order and the time to UTC with exactly three fractional
// digits.
TEST(AppLogLine, IsCompactJsonWithSortedKeysAndAMillisecondUtcTime) {
  std::string text = applog::render(Line::app_started("0.12.0", "linux", "x86_64"));
  EXPECT_TRUE(std::regex_match(
      text, std::regex(R"(\{"arch":"x86_64","at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z","code":"app_started","os":"linux","version":"0\.12\.0"\}\n)")))
      << text;
  // No request id: the key is left out, not null.
  std::string error = applog::render(Line::turn_error("3f2c", "network", std::nullopt));
  EXPECT_EQ(error.find("request_id"), std::string::npos) << error;
  std::string with_id = applog::render(Line::turn_error("3f2c", "network", Code::make("req-1")));
  EXPECT_NE(with_id.find(R"("request_id":"req-1")"), std::string::npos) << with_id;
  std::string warning = applog::render(Line::warning("warn", "GLib", Code::location("a.c", 4)));
  EXPECT_NE(warning.find(R"("code":"warning","level":"warn","location":"a.c:4","target":"GLib")"), std::string::npos)
      << warning;
  std::string trouble = applog::render(Line::scheduler(applog::SchedulerTrouble::run_end_not_recorded));
  EXPECT_NE(trouble.find(R"("trouble":"run_end_not_recorded")"), std::string::npos);
}

TEST(AppLogRotation, StartsAtExactlyOneMebibyteAndKeepsFourCopies) {
  const Line line = Line::scheduler(applog::SchedulerTrouble::run_panicked);
  const std::uint64_t line_size = applog::render(line).size();
  // With missing 0 the file reaches exactly rotation_bytes and rotates. With missing 1 it stops
  // one byte short and stays in app.log.
  for (std::uint64_t missing : {std::uint64_t{0}, std::uint64_t{1}}) {
    TempFolder folder;
    // An existing file counts from its length: this one plus one line makes 1,048,576 - missing.
    {
      std::ofstream filler(folder.path / "app.log", std::ios::binary);
      filler << std::string(applog::rotation_bytes - missing - line_size - 1, 'x') << '\n';
    }
    Log app_log(folder.path);
    app_log.append(line);
    // A rotation renames app.log away, so no app.log exists until the next append creates it.
    bool rotated = missing == 0;
    EXPECT_EQ(fs::exists(folder.path / "app.log.1"), rotated) << missing;
    EXPECT_EQ(fs::exists(folder.path / "app.log"), !rotated) << missing;
    if (rotated) {
      auto lines = read_lines(folder.path / "app.log.1");
      EXPECT_NE(lines.back().find("run_panicked"), std::string::npos) << "the crossing line ends the copy";
      app_log.append(line);
      EXPECT_EQ(read_lines(folder.path / "app.log").size(), 1u) << "a new app.log begins";
    }
  }

  // Each round adds more than rotation_bytes, so each append rotates. After five rotations only
  // four copies are kept, and app.log.4 holds round 2's content because round 1's copy was
  // dropped.
  TempFolder folder;
  Log app_log(folder.path);
  for (int rotation = 1; rotation <= 5; ++rotation) {
    {
      std::ofstream marker(folder.path / "app.log", std::ios::binary | std::ios::app);
      marker << "rotation " << rotation << std::string(applog::rotation_bytes, 'y') << '\n';
    }
    Log fresh(folder.path);  // counts the grown file from its length
    fresh.append(line);
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder.path)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.log.1", "app.log.2", "app.log.3", "app.log.4"}));
  std::ifstream oldest(folder.path / "app.log.4");
  std::string first;
  std::getline(oldest, first);
  EXPECT_TRUE(first.starts_with("rotation 2")) << "the first rotation's content is gone";
}

// A regular file named blocked makes creating blocked/logs fail. Once the file is removed, the
// next append creates the folder with mode 0700, and the log ends up holding exactly one line.
TEST(AppLogFolder, LostLinesComeBackOnceTheFolderCanBeMade) {
  TempFolder folder;
  fs::path blocked = folder.path / "blocked";
  { std::ofstream file(blocked); }  // a file where the folder's parent should be
  Log app_log(blocked / "logs");
  app_log.append(Line::turn_panicked("chat"));
  EXPECT_FALSE(fs::exists(blocked / "logs"));
  fs::remove(blocked);
  app_log.append(Line::turn_panicked("chat"));
  EXPECT_EQ(read_lines(blocked / "logs" / "app.log").size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat((blocked / "logs").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// Odd-numbered lines end in CRLF, which tail strips. With 250 lines in app.log.1 and 100 in
// app.log, tail(300) returns old-50 to old-249 (200 lines) and then new-0 to new-99, oldest first.
TEST(AppLogTail, GivesTheLastLinesAcrossCopiesOldestFirst) {
  TempFolder folder;
  auto write = [&](const std::string& name, int count, const std::string& prefix) {
    std::ofstream out(folder.path / name);
    for (int i = 0; i < count; ++i) out << prefix << i << (i % 2 ? "\r\n" : "\n");
  };
  write("app.log", 10, "now-");
  Log app_log(folder.path);
  auto ten = app_log.tail(300);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front(), "now-0");
  EXPECT_EQ(ten[1], "now-1") << "a CRLF line break is not part of the line";

  write("app.log.1", 250, "old-");
  write("app.log", 100, "new-");
  auto lines = app_log.tail(300);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines.front(), "old-50");
  EXPECT_EQ(lines[199], "old-249");
  EXPECT_EQ(lines.back(), "new-99");

  // Reading a copy stops at a line that is not UTF-8.
  {
    std::ofstream out(folder.path / "app.log.2");
    out << "kept\n\xff\xfe broken\nnot reached\n";
  }
  // app.log.2 adds only "kept", because reading stops at the invalid line. Then app.log.1 follows
  // from old-0, for 351 lines in all.
  auto with_broken = app_log.tail(1000);
  EXPECT_EQ(with_broken.front(), "kept");
  EXPECT_EQ(with_broken[1], "old-0");
}

// record before any open drops the line, and current() stays null. The second open is ignored
// entirely: its folder is never created and the line goes to the first folder.
TEST(AppLogProcess, RecordBeforeOpenDropsAndTheFirstOpenStays) {
  TempFolder folder;
  applog::record(Line::turn_panicked("early"));
  EXPECT_EQ(applog::current(), nullptr);
  applog::open(folder.path / "first");
  applog::open(folder.path / "second");
  applog::record(Line::turn_panicked("late"));
  EXPECT_EQ(read_lines(folder.path / "first" / "app.log").size(), 1u);
  EXPECT_FALSE(fs::exists(folder.path / "second"));
}
