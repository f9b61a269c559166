// The WASI host layer, called directly with a memory buffer standing in for the guest's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "bramble/wasm_exec/wasi.hpp"

namespace bramble::wasm_exec {
namespace {

namespace fs = std::filesystem;
namespace E = wasi_errno;

// Finds a host function by its import name in the table that wasi_imports() returns. An unknown
// name records a test failure and falls back to index 0, so the test can still finish.
std::size_t index_of(std::string_view name) {
  auto imports = wasi_imports();
  for (std::size_t i = 0; i < imports.size(); ++i)
    if (name == imports[i].name) return i;
  ADD_FAILURE() << "no import " << name;
  return 0;
}

// fd 3 is /work (writable), fd 4 is /inputs (read only), as the Python engine sets them up.
class WasiTest : public ::testing::Test {
 protected:
  // The context gets two arguments, one environment variable, the two preopened folders and a
  // 10-byte stdout pipe. The file "secret" sits in root, outside both preopens, as a target for
  // escape attempts. Guest memory is 64 KiB (one WebAssembly page), zero-filled.
  void SetUp() override {
    root = fs::temp_directory_path() / ("wasi-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "work");
    fs::create_directories(root / "inputs" / "sub");
    std::ofstream(root / "inputs" / "x") << "input bytes";
    std::ofstream(root / "secret") << "outside";
    WasiConfig config;
    config.args = {"prog", "arg"};
    config.env = {{"A", "1"}};
    config.preopens = {{"/work", root / "work", true}, {"/inputs", root / "inputs", false}};
    config.stdout_capacity = 10;
    cx = std::move(*WasiContext::open(config));
    memory.assign(1 << 16, 0);
  }
  void TearDown() override { fs::remove_all(root); }

  GuestMemory mem() { return {memory.data(), memory.size()}; }
  // Argument slots past those given are zero-filled up to ten before the call, so every function
  // sees defined values in its argument array. The answer is the WASI errno.
  std::uint16_t call(std::string_view name, std::vector<std::uint64_t> args) {
    args.resize(10);
    return cx->call(index_of(name), mem(), args.data());
  }
  // Writes a string at `at` and answers its length.
  std::uint64_t put(std::uint64_t at, std::string_view s) {
    std::memcpy(memory.data() + at, s.data(), s.size());
    return s.size();
  }
  // Reads a 32-bit value at a guest offset, in the host's byte order.
  std::uint32_t u32_at(std::uint64_t at) {
    std::uint32_t v;
    std::memcpy(&v, memory.data() + at, 4);
    return v;
  }
  std::uint64_t u64_at(std::uint64_t at) {
    std::uint64_t v;
    std::memcpy(&v, memory.data() + at, 8);
    return v;
  }
  // path_open with read rights (1 << 1), or write rights (1 << 6) and the given oflags.
  std::uint16_t open(std::uint32_t dirfd, std::string_view path, bool write, std::uint32_t oflags = 0,
                     std::uint32_t lookup = 1) {
    auto len = put(1000, path);
    return call("path_open", {dirfd, lookup, 1000, len, oflags, write ? (1u << 6) : (1u << 1), 0, 0, 2000});
  }

  fs::path root;
  std::unique_ptr<WasiContext> cx;
  std::vector<std::uint8_t> memory;
};

// The realtime clock (id 0) answers a fixed nanosecond count. The monotonic clock (id 1) answers
// 0, with a resolution of 1,000,000 ns. random_get copies bytes from GuestRandom::text in a cycle,
// so every run sees the same bytes.
TEST_F(WasiTest, ClocksAndRandomBytesAreFixed) {
  ASSERT_EQ(call("clock_time_get", {0, 0, 100}), E::success);
  EXPECT_EQ(u64_at(100), 946'684'800ull * 1'000'000'000ull);
  ASSERT_EQ(call("clock_time_get", {1, 0, 100}), E::success);
  EXPECT_EQ(u64_at(100), 0u);
  ASSERT_EQ(call("clock_res_get", {1, 100}), E::success);
  EXPECT_EQ(u64_at(100), 1'000'000u);
  ASSERT_EQ(call("random_get", {200, 40}), E::success);
  const std::string text(GuestRandom::text);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&memory[200]), 40), (text + text).substr(0, 40));
  // The cycle goes on where it stopped.
  ASSERT_EQ(call("random_get", {300, 3}), E::success);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&memory[300]), 3), text.substr(3, 3));
}

TEST_F(WasiTest, ArgumentsEnvironmentAndPreopenNames) {
  // "prog\0" and "arg\0" make 2 arguments in 5 + 4 = 9 bytes. args_get writes the pointer array at
  // 200, so the second pointer sits at 204.
  ASSERT_EQ(call("args_sizes_get", {100, 104}), E::success);
  EXPECT_EQ(u32_at(100), 2u);
  EXPECT_EQ(u32_at(104), 9u);
  ASSERT_EQ(call("args_get", {200, 300}), E::success);
  EXPECT_STREQ(reinterpret_cast<char*>(&memory[u32_at(204)]), "arg");
  ASSERT_EQ(call("environ_get", {200, 300}), E::success);
  EXPECT_STREQ(reinterpret_cast<char*>(&memory[u32_at(200)]), "A=1");
  // In the prestat record, the name length is the u32 at offset 4, and "/inputs" is 7 bytes. fd 5
  // comes after the last preopen, so it answers badf.
  ASSERT_EQ(call("fd_prestat_get", {4, 100}), E::success);
  EXPECT_EQ(u32_at(104), 7u);
  ASSERT_EQ(call("fd_prestat_dir_name", {4, 200, 7}), E::success);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&memory[200]), 7), "/inputs");
  EXPECT_EQ(call("fd_prestat_get", {5, 100}), E::badf);  // the list of folders ends
}

TEST_F(WasiTest, StdoutStopsAtItsCapacity) {
  // Two iovecs of 6 bytes into a pipe of 10: the first fits, the second is cut.
  put(400, "abcdef");
  // Each iovec is a (pointer, length) pair of u32s, and both point at the same "abcdef". The count
  // written at 200 is 10, not 12, because after the first six bytes the pipe takes only four more.
  std::uint32_t iov[4] = {400, 6, 400, 6};
  std::memcpy(&memory[100], iov, sizeof iov);
  ASSERT_EQ(call("fd_write", {1, 100, 2, 200}), E::success);
  EXPECT_EQ(u32_at(200), 10u);
  EXPECT_EQ(cx->stdout_bytes(), "abcdefabcd");
  EXPECT_NE(call("fd_write", {1, 100, 1, 200}), E::success);  // full: refused
  EXPECT_EQ(cx->stdout_bytes().size(), 10u);
  ASSERT_EQ(call("fd_write", {2, 100, 1, 200}), E::success);  // stderr has its own pipe
  EXPECT_EQ(cx->stderr_bytes(), "abcdef");
}

// /inputs is preopened without write permission. Reading works, writes through the fd fail, and
// every path call that would create, change or remove something there answers rofs. The file keeps
// its 11 bytes.
TEST_F(WasiTest, InputsAreReadOnly) {
  ASSERT_EQ(open(4, "x", false), E::success);
  const std::uint32_t fd = u32_at(2000);
  // One iovec reads up to 64 bytes into offset 500; the count read lands at 200.
  std::uint32_t iov[2] = {500, 64};
  std::memcpy(&memory[100], iov, sizeof iov);
  ASSERT_EQ(call("fd_read", {fd, 100, 1, 200}), E::success);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&memory[500]), u32_at(200)), "input bytes");
  EXPECT_NE(call("fd_write", {fd, 100, 1, 200}), E::success);
  EXPECT_EQ(call("fd_filestat_set_size", {fd, 0}), E::rofs);

  struct Case {
    const char* what;
    std::uint16_t errno_;
    std::function<std::uint16_t()> attempt;
  };
  const std::vector<Case> refused = {
      {"open for writing", E::rofs, [&] { return open(4, "x", true); }},
      {"create", E::rofs, [&] { return open(4, "new", true, 1); }},
      {"truncate", E::rofs, [&] { return open(4, "x", true, 8); }},
      {"mkdir", E::rofs, [&] { return call("path_create_directory", {4, 1000, put(1000, "d")}); }},
      {"unlink", E::rofs, [&] { return call("path_unlink_file", {4, 1000, put(1000, "x")}); }},
      {"rmdir", E::rofs, [&] { return call("path_remove_directory", {4, 1000, put(1000, "sub")}); }},
      {"rename inside", E::rofs,
       [&] { return call("path_rename", {4, 1000, put(1000, "x"), 4, 1100, put(1100, "y")}); }},
      {"symlink", E::rofs,
       [&] { return call("path_symlink", {1000, put(1000, "x"), 4, 1100, put(1100, "l")}); }},
  };
  for (const auto& c : refused) EXPECT_EQ(c.attempt(), c.errno_) << c.what;
  EXPECT_TRUE(fs::exists(root / "inputs" / "x"));
  EXPECT_EQ(fs::file_size(root / "inputs" / "x"), 11u);
}

// Paths are resolved inside their preopen. A ".." that climbs above it fails, as does any symlink
// whose target leaves it (absolute or relative) and any link or rename between the two preopens.
// No file or link may appear afterwards.
TEST_F(WasiTest, NothingCrossesFoldersOrLeavesThem) {
  struct Case {
    const char* what;
    std::function<std::uint16_t()> attempt;
  };
  // "abs-link" names root/secret directly, and "rel-link" climbs two levels above root/work.
  fs::create_symlink(root / "secret", root / "work" / "abs-link");
  fs::create_symlink("../../secret", root / "work" / "rel-link");
  const std::vector<Case> refused = {
      {"climb out of /inputs", [&] { return open(4, "../secret", false); }},
      {"climb out through a folder", [&] { return open(4, "sub/../../secret", false); }},
      {"climb out of /work", [&] { return open(3, "../inputs/x", false); }},
      {"absolute symlink planted in /work", [&] { return open(3, "abs-link", false); }},
      {"relative symlink out of /work", [&] { return open(3, "rel-link", false); }},
      {"stat outside", [&] { return call("path_filestat_get", {4, 1, 1000, put(1000, ".."), 1200}); }},
      {"hard link from /work into /inputs",
       [&] { return call("path_link", {4, 0, 1000, put(1000, "x"), 3, 1100, put(1100, "x")}); }},
      {"hard link from /inputs into /work",
       [&] { return call("path_link", {3, 0, 1000, put(1000, "f"), 4, 1100, put(1100, "f")}); }},
      {"rename across folders",
       [&] { return call("path_rename", {3, 1000, put(1000, "f"), 4, 1100, put(1100, "f")}); }},
      {"symlink to an absolute path",
       [&] { return call("path_symlink", {1000, put(1000, "/inputs/x"), 3, 1100, put(1100, "l1")}); }},
      {"symlink climbing out",
       [&] { return call("path_symlink", {1000, put(1000, "../inputs/x"), 3, 1100, put(1100, "l2")}); }},
  };
  // The file f in /work exists so that the attempts naming f as their source have a real file to
  // act on.
  std::ofstream(root / "work" / "f") << "w";
  for (const auto& c : refused) EXPECT_NE(c.attempt(), E::success) << c.what;
  EXPECT_FALSE(fs::exists(root / "inputs" / "f"));
  EXPECT_FALSE(fs::exists(root / "work" / "x"));
  EXPECT_FALSE(fs::is_symlink(root / "work" / "l1"));
  EXPECT_FALSE(fs::is_symlink(root / "work" / "l2"));
}

// In /work the same operations succeed. The test creates a folder, creates a file and truncates it
// (oflags 1 | 8), then writes, closes, hard-links, renames and symlinks. It checks the result both
// on the host disk and through path_filestat_get.
TEST_F(WasiTest, WorkAcceptsFilesFoldersLinksAndRenames) {
  ASSERT_EQ(call("path_create_directory", {3, 1000, put(1000, "d")}), E::success);
  ASSERT_EQ(open(3, "d/out.txt", true, 1 | 8), E::success);
  const std::uint32_t fd = u32_at(2000);
  put(500, "hello");
  std::uint32_t iov[2] = {500, 5};
  std::memcpy(&memory[100], iov, sizeof iov);
  ASSERT_EQ(call("fd_write", {fd, 100, 1, 200}), E::success);
  ASSERT_EQ(call("fd_close", {fd}), E::success);
  ASSERT_EQ(call("path_link", {3, 0, 1000, put(1000, "d/out.txt"), 3, 1100, put(1100, "copy.txt")}), E::success);
  ASSERT_EQ(call("path_rename", {3, 1000, put(1000, "copy.txt"), 3, 1100, put(1100, "moved.txt")}), E::success);
  ASSERT_EQ(call("path_symlink", {1000, put(1000, "d/out.txt"), 3, 1100, put(1100, "link")}), E::success);
  std::ifstream in(root / "work" / "moved.txt");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "hello");
  // A lookup of 1 follows "link" to d/out.txt. The filetype byte at 16 is 4, a regular file in
  // WASI; the size at 32 is the 5 bytes of "hello"; the time at 48 is the fixed clock value.
  ASSERT_EQ(call("path_filestat_get", {3, 1, 1000, put(1000, "link"), 1200}), E::success);
  EXPECT_EQ(memory[1200 + 16], 4);  // regular file, through the link
  EXPECT_EQ(u64_at(1200 + 32), 5u);
  EXPECT_EQ(u64_at(1200 + 48), 946'684'800ull * 1'000'000'000ull);  // frozen times
  // Listing the folder shows the entries in name order.
  ASSERT_EQ(open(3, ".", false, 2), E::success);
  const std::uint32_t dir = u32_at(2000);
  ASSERT_EQ(call("fd_readdir", {dir, 3000, 4096, 0, 200}), E::success);
  std::vector<std::string> names;
  // Each dirent has a 24-byte header, with the name length as a u32 at offset 16, followed by the
  // name. The loop walks the entries until the byte count returned at 200 is used up.
  for (std::uint32_t at = 3000; at < 3000 + u32_at(200);) {
    const std::uint32_t len = u32_at(at + 16);
    names.emplace_back(reinterpret_cast<char*>(&memory[at + 24]), len);
    at += 24 + len;
  }
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "d", "link", "moved.txt"}));
}

// A guest range that runs past the end of memory is refused with fault. The cases are 8 bytes at
// size-4, 8 bytes at size-2, and an iovec ending 6 bytes past the end. An unknown fd answers badf.
TEST_F(WasiTest, GuestPointersOutsideMemoryAreFaults) {
  EXPECT_EQ(call("clock_time_get", {0, 0, memory.size() - 4}), E::fault);
  EXPECT_EQ(call("random_get", {memory.size() - 2, 8}), E::fault);
  std::uint32_t iov[2] = {static_cast<std::uint32_t>(memory.size() - 2), 8};
  std::memcpy(&memory[100], iov, sizeof iov);
  EXPECT_EQ(call("fd_write", {1, 100, 1, 200}), E::fault);
  EXPECT_EQ(call("fd_read", {99, 100, 1, 200}), E::badf);
}

}  // namespace
}  // namespace bramble::wasm_exec
