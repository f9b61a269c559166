// The artifact checks and the shared runtime folder, on small fake artifacts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "bramble/wasm_exec/manifest.hpp"
#include "fake_artifacts.hpp"

namespace bramble::wasm_exec {
namespace {

namespace fs = std::filesystem;
using testing::FakeArtifacts;
using testing::stored_zip;

// Each test gets a private temporary root holding an empty cache folder and a fresh set of fake
// artifacts, and the root is removed again afterwards.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests from sharing a folder.
    // remove_all first clears anything an earlier crashed run left behind.
    root = fs::temp_directory_path() / ("wasm-runtime-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "cache");
    fake = FakeArtifacts(root / "artifacts");
  }
  void TearDown() override { fs::remove_all(root); }

  // Lists the cache folder's direct entries by file name, sorted so tests can compare against a
  // fixed vector. "runtime-…" sorts before "runtime.lock" because '-' precedes '.'.
  std::vector<std::string> cache_entries() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root / "cache")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root;
  FakeArtifacts fake;
};

// read_verified hashes the artifact on each call, so a change made on disk after a successful read
// is caught by the next read. A deleted file gives a separate "missing" error that carries a
// non-empty cause.
TEST_F(RuntimeTest, ReadVerifiedChecksEveryRead) {
  auto table = fake.table();
  auto ok = manifest::read_verified(fake.folder, table[1]);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(core::sha256_hex(*ok), fake.digests[1]);

  const std::string good = fake.digests[1];
  fake.tamper(1, "tampered");
  auto bad = manifest::read_verified(fake.folder, table[1]);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "sandbox artifact stdlib.zip failed its checksum (expected " + good +
                                     ", found " + core::sha256_hex("tampered") + "); refusing to run");

  fs::remove(fake.folder / "stdlib.zip");
  auto missing = manifest::read_verified(fake.folder, table[1]);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing sandbox artifact " + (fake.folder / "stdlib.zip").string());
  EXPECT_FALSE(missing.error().cause.empty());
}

// The fingerprint is the SHA-256 of "r7" followed by each artifact's file name and digest, in
// table order. For a table [a.wasm/d1, b.zip/d2] the hashed input is "r7a.wasmd1b.zipd2". The
// built-in table is also pinned by its first two file names.
TEST_F(RuntimeTest, FingerprintFollowsNamesAndDigests) {
  auto table = fake.table();
  std::string input = "r7";
  for (auto& a : table) input += std::string(a.file) + std::string(a.sha256);
  EXPECT_EQ(manifest::fingerprint_of(table), core::sha256_hex(input));
  EXPECT_EQ(manifest::manifest_fingerprint(), manifest::fingerprint_of(PYTHON_ARTIFACTS));
  EXPECT_EQ(std::string(PYTHON_ARTIFACTS[0].file), "python-3.13.5-wasi.wasm");
  EXPECT_EQ(std::string(PYTHON_ARTIFACTS[1].file), "python313-stdlib.zip");
}

// The first call verifies and unpacks everything into runtime-<fingerprint> and writes a
// ".complete" marker. A later call that finds the marker returns the same path without reading the
// artifacts again.
TEST_F(RuntimeTest, BuildsOnceAndThenOnlyLooksForTheMarker) {
  auto table = fake.table();
  auto runtime = prepare_runtime_folder(fake.folder, root / "cache", table);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().describe();
  EXPECT_EQ(runtime->filename(), "runtime-" + manifest::fingerprint_of(table));
  for (const char* file : {".complete", "lib/python313.zip", "site-packages/sitecustomize.py",
                           "site-packages/bramble_xlsx.py", "site-packages/one/__init__.py",
                           "site-packages/one-1.0.dist-info/METADATA", "site-packages/two/__init__.py"})
    EXPECT_TRUE(fs::is_regular_file(*runtime / file)) << file;
  // Only the runtime folder and the lock file may remain, so no temporary build folder is left
  // over.
  EXPECT_EQ(cache_entries(), (std::vector<std::string>{"runtime-" + manifest::fingerprint_of(table), "runtime.lock"}));

  // With the marker present nothing else is read: even a tampered archive goes unnoticed.
  fake.tamper(1, "tampered");
  auto again = prepare_runtime_folder(fake.folder, root / "cache", table);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *runtime);
}

// The checksum failure leaves only the lock file in the cache, so a later call cannot take a
// half-built folder for a finished one.
TEST_F(RuntimeTest, ATamperedArchiveLeavesNoFolderBehind) {
  auto table = fake.table();
  const std::string expected = fake.digests[1];
  fake.tamper(1, "tampered");
  auto runtime = prepare_runtime_folder(fake.folder, root / "cache", table);
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message, "sandbox artifact stdlib.zip failed its checksum (expected " + expected +
                                         ", found " + core::sha256_hex("tampered") + "); refusing to run");
  EXPECT_EQ(cache_entries(), std::vector<std::string>{"runtime.lock"});
}

// A folder with the right name but no ".complete" counts as unfinished. It is rebuilt in place,
// and its left-over files are dropped.
TEST_F(RuntimeTest, IncompleteFoldersAreReplacedAndOtherFingerprintsKept) {
  auto table = fake.table();
  const fs::path stale = root / "cache" / ("runtime-" + manifest::fingerprint_of(table));
  fs::create_directories(stale / "lib");
  std::ofstream(stale / "lib" / "left-over") << "x";
  auto runtime = prepare_runtime_folder(fake.folder, root / "cache", table);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().describe();
  EXPECT_FALSE(fs::exists(stale / "lib" / "left-over"));
  EXPECT_TRUE(fs::exists(stale / ".complete"));

  // A changed digest names a new folder; the old one stays.
  fake.write(3, stored_zip({{"two/__init__.py", "TWO = 3\n"}}));
  // Rewriting artifact 3 changes its digest and so the fingerprint. The build then makes a second
  // folder beside the first, which keeps its marker, and the new folder holds the new file
  // contents.
  auto changed = fake.table();
  auto rebuilt = prepare_runtime_folder(fake.folder, root / "cache", changed);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_NE(*rebuilt, *runtime);
  EXPECT_TRUE(fs::exists(*runtime / ".complete"));
  std::ifstream in(*rebuilt / "site-packages" / "two" / "__init__.py");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "TWO = 3\n");
}

// An entry is refused when it is absolute or when its path, resolved step by step, would leave the
// unpack folder. "a/../inside.py" resolves to "inside.py" and "./b/ok.py" to "b/ok.py"; both stay
// inside, so they unpack.
TEST_F(RuntimeTest, WheelsWithUnsafeEntriesAreRefused) {
  struct Case {
    std::string entry;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"../escape.py", true}, {"a/../../escape.py", true}, {"/abs.py", true},
      {"a/../inside.py", false}, {"./b/ok.py", false},
  };
  for (const auto& c : cases) {
    // Artifact 2 is the wheel named in the error message. Each case replaces it and empties the
    // cache, so every build starts from nothing.
    fake.write(2, stored_zip({{c.entry, "x"}}));
    auto table = fake.table();
    fs::remove_all(root / "cache");
    fs::create_directories(root / "cache");
    auto runtime = prepare_runtime_folder(fake.folder, root / "cache", table);
    if (c.refused) {
      ASSERT_FALSE(runtime.has_value()) << c.entry;
      EXPECT_EQ(runtime.error().message, "unpacking one-1.0-py3-none-any.whl") << c.entry;
      EXPECT_EQ(runtime.error().cause, "wheel entry has an unsafe path") << c.entry;
    } else {
      EXPECT_TRUE(runtime.has_value()) << c.entry;
    }
  }
  // After all the refused cases, no escape.py may exist beside the cache or inside it.
  EXPECT_FALSE(fs::exists(root / "escape.py"));
  EXPECT_FALSE(fs::exists(root / "cache" / "escape.py"));
}

TEST_F(RuntimeTest, AWheelEntryWithABadChecksumIsRefused) {
  std::string wheel = stored_zip({{"one/__init__.py", "ONE = 1\n"}});
  // The 30-byte ZIP local header plus the 15-byte name "one/__init__.py" place index 45 in the
  // stored data. The recorded CRC-32 then no longer matches, and unpacking must report it.
  wheel[30 + 15] = 'X';  // inside the entry's data
  fake.write(2, wheel);
  auto runtime = prepare_runtime_folder(fake.folder, root / "cache", fake.table());
  ASSERT_FALSE(runtime.has_value());
  EXPECT_EQ(runtime.error().message, "unpacking one-1.0-py3-none-any.whl");
  EXPECT_NE(runtime.error().cause.find("CRC-32"), std::string::npos);
}

// Two separate processes race to build the same runtime folder on an empty cache, and the race is
// repeated three times to vary the interleaving. Both processes must succeed, and exactly one
// folder plus the lock must remain.
TEST_F(RuntimeTest, TwoProcessesOnAnEmptyCacheEndWithOneFolder) {
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(root / "cache");
    fs::create_directories(root / "cache");
    std::vector<pid_t> children;
    for (int i = 0; i < 2; ++i) {
      // The child replaces itself with the helper program, passing it the artifact and cache
      // folders. If execl fails, the child leaves through _exit(127), which skips the test
      // framework's exit handlers in the forked copy.
      pid_t pid = ::fork();
      if (pid == 0) {
        ::execl(BRAMBLE_PREPARE_HELPER, BRAMBLE_PREPARE_HELPER, fake.folder.c_str(), (root / "cache").c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A child that crashed, was killed or exited non-zero fails the round; this includes the 127
      // from a failed exec.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(cache_entries(),
              (std::vector<std::string>{"runtime-" + manifest::fingerprint_of(fake.table()), "runtime.lock"}));
  }
}

}  // namespace
}  // namespace bramble::wasm_exec
