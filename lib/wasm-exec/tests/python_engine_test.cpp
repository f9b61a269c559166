// The sandboxed Python engine end to end, on the real CPython artifacts. All tests share one
// process (and so one compile of the interpreter).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bramble/core/sha256.hpp"
#include "bramble/wasm_exec/manifest.hpp"
#include "bramble/wasm_exec/python.hpp"

namespace bramble::wasm_exec {
namespace {

namespace fs = std::filesystem;

// Compile-time path to the real artifacts; SetUp fails every test when the first listed artifact
// is absent.
const fs::path artifacts = BRAMBLE_TEST_ARTIFACTS;

// A fresh, empty folder per name under a per-process temp directory; calling it again with the
// same name wipes whatever was there.
fs::path scratch(const std::string& name) {
  fs::path p = fs::temp_directory_path() / ("wasm-python-test-" + std::to_string(::getpid())) / name;
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// One cache for the default engine and for engines built inside tests, created on first use and
// kept for the whole process.
const fs::path& shared_cache() {
  static const fs::path cache = scratch("cache");
  return cache;
}

// Built once with default limits, so the interpreter is compiled a single time for every test.
WasiPythonEngine& engine() {
  static WasiPythonEngine e(artifacts, shared_cache());
  return e;
}

// On error the failure is recorded and a default ExecResult is returned, so later expectations
// fail instead of crashing.
ExecResult run(const WasiPythonEngine& e, std::string_view code, const std::vector<NamedFile>& inputs = {}) {
  auto result = e.execute(code, inputs);
  if (!result) {
    ADD_FAILURE() << result.error().describe();
    return {};
  }
  return *result;
}
ExecResult run(std::string_view code, const std::vector<NamedFile>& inputs = {}) { return run(engine(), code, inputs); }

// Trims trailing newlines, then returns what follows the last remaining newline, e.g. "a\nb\n\n"
// gives "b".
std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto at = t.rfind('\n');
  return at == std::string::npos ? t : t.substr(at + 1);
}

class PythonEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(artifacts / PYTHON_ARTIFACTS[0].file))
      FAIL() << "the Python artifacts are missing in " << artifacts << "; run scripts/setup and configure again";
  }
};

TEST_F(PythonEngineTest, WritesAWorkbookWithOpenpyxl) {
  const char* code = R"py(
import openpyxl
from bramble_xlsx import formula
wb = openpyxl.Workbook()
ws = wb.active
ws.append(["name", "amount"])
for i in range(1, 101):
    ws.append([f"row{i}", i])
formula(ws, "B102", "=SUM(B2:B101)", 5050)
wb.save("report.xlsx")
check = openpyxl.load_workbook("report.xlsx")
print(check.active.max_row, sum(c.value for c in check.active["B"][1:101]))
)py";
  ExecResult r = run(code);
  // Outputs are the files the guest left in /work, returned as name and bytes.
  ASSERT_EQ(r.status, ExitStatus(Finished{})) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "102 5050\n");
  EXPECT_GT(r.fuel_used, 0u);
  ASSERT_EQ(r.outputs.size(), 1u);
  EXPECT_EQ(r.outputs[0].first, "report.xlsx");
  const std::string& xlsx = r.outputs[0].second;
  // Every xlsx is a ZIP, so it must begin with the local header signature.
  EXPECT_TRUE(xlsx.starts_with("PK\3\4"));
  // Stored entries, so the sheet's XML can be read straight from the archive.
  EXPECT_NE(xlsx.find("<c r=\"A101\" t=\"inlineStr\"><is><t>row100</t></is></c>"), std::string::npos);
  EXPECT_NE(xlsx.find("<c r=\"B102\"><f>SUM(B2:B101)</f><v>5050</v></c>"), std::string::npos);

  // The workbook reads back in the sandbox as an input.
  ExecResult back = run("import openpyxl\nws = openpyxl.load_workbook('/inputs/in.xlsx').active\n"
                        "print(ws['A2'].value, ws.max_row)\n",
                        {{"in.xlsx", xlsx}});
  ASSERT_EQ(back.status, ExitStatus(Finished{})) << back.stderr_text;
  EXPECT_EQ(back.stdout_text, "row1 102\n");
}

TEST_F(PythonEngineTest, GuestModulesStoreArchivesAndCheckFormulas) {
  const char* code = R"py(
import zipfile
open("f.txt", "w").write("x")
with zipfile.ZipFile("t.zip", "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.txt", "hello" * 100)
    z.write("f.txt", "f.txt")
with zipfile.ZipFile("t.zip") as z:
    print([(i.filename, i.compress_type, i.date_time) for i in z.infolist()])
try:
    zipfile.ZipFile("u.zip", "w", zipfile.ZIP_BZIP2)
except RuntimeError as e:
    print("bzip2 refused")
import openpyxl
from bramble_xlsx import formula
try:
    formula(openpyxl.Workbook().active, "A1", "SUM(A2:A3)", 1)
except ValueError as e:
    print(e)
)py";
  ExecResult r = run(code);
  // The expected line shows ZIP_DEFLATED entries stored as method 0 with a fixed 2000-01-01
  // timestamp from both writestr and write; bzip2 raises RuntimeError, and formula rejects text
  // without a leading '='.
  ASSERT_EQ(r.status, ExitStatus(Finished{})) << r.stderr_text;
  EXPECT_EQ(r.stdout_text,
            "[('a.txt', 0, (2000, 1, 1, 0, 0, 0)), ('f.txt', 0, (2000, 1, 1, 0, 0, 0))]\n"
            "bzip2 refused\n"
            "formula text must start with '='\n");
}

TEST_F(PythonEngineTest, ExitCodesAndExceptions) {
  ExecResult exited = run("open('written.txt', 'w').write('x')\nexit(3)\n");
  // A non-zero exit discards outputs, so written.txt is not returned.
  EXPECT_EQ(exited.status, ExitStatus(Exit{3}));
  EXPECT_TRUE(exited.outputs.empty());

  ExecResult zero = run("import sys\nopen('kept.txt', 'w').write('x')\nsys.exit(0)\n");
  // sys.exit(0) counts as finishing, so the file it wrote is kept.
  EXPECT_EQ(zero.status, ExitStatus(Finished{}));
  ASSERT_EQ(zero.outputs.size(), 1u);

  ExecResult raised = run("print('before')\nraise ValueError('bad value')\n");
  // An uncaught exception becomes exit code 1; stdout written before it is kept, and the
  // traceback's last line ends stderr.
  EXPECT_EQ(raised.status, ExitStatus(Exit{1}));
  EXPECT_EQ(raised.stdout_text, "before\n");
  EXPECT_EQ(last_line(raised.stderr_text), "ValueError: bad value");

  ExecResult trapped = run("import os\nos.abort()\n");
  // os.abort surfaces as a wasm trap whose description mentions unreachable.
  ASSERT_TRUE(std::holds_alternative<Trap>(trapped.status)) << trapped.stderr_text;
  EXPECT_NE(std::get<Trap>(trapped.status).description.find("unreachable"), std::string::npos);
}

TEST_F(PythonEngineTest, EndlessLoopsEndByTheBudgetThatRunsOutFirst) {
  PythonLimits little_fuel;
  // Two billion fuel stops the endless loop, and fuel_used reports exactly that limit.
  little_fuel.fuel = 2'000'000'000;
  WasiPythonEngine by_fuel(artifacts, shared_cache(), little_fuel);
  ExecResult fuel = run(by_fuel, "while True: pass\n");
  EXPECT_EQ(fuel.status, ExitStatus(Limit{LimitKind::Fuel}));
  EXPECT_EQ(fuel.fuel_used, little_fuel.fuel);

  PythonLimits little_time;
  // Fifty ticks of 20 ms each give roughly a one-second deadline; output flushed before the loop
  // survives the stop.
  little_time.tick = std::chrono::milliseconds(20);
  little_time.deadline_ticks = 50;
  WasiPythonEngine by_time(artifacts, shared_cache(), little_time);
  ExecResult time = run(by_time, "print('started', flush=True)\nwhile True: pass\n");
  EXPECT_EQ(time.status, ExitStatus(Limit{LimitKind::Deadline}));
  EXPECT_EQ(time.stdout_text, "started\n");
}

TEST_F(PythonEngineTest, EndlessAllocationHitsTheMemoryCap) {
  // At 16 MiB per append the 512 MB cap is reached after about 32 rounds; Python raises
  // MemoryError, and the status is Memory because the cap flag is set.
  ExecResult r = run("chunks = []\nwhile True:\n    chunks.append(bytearray(16 * 1024 * 1024))\n");
  EXPECT_EQ(r.status, ExitStatus(Limit{LimitKind::Memory})) << r.stderr_text;
  EXPECT_NE(r.stderr_text.find("MemoryError"), std::string::npos);
}

TEST_F(PythonEngineTest, OutputCaps) {
  // Writing exactly 1'048'576 bytes already reports Output, and stdout is kept at that size.
  ExecResult exact = run("import sys\nsys.stdout.write('x' * 1048576)\n");
  EXPECT_EQ(exact.status, ExitStatus(Limit{LimitKind::Output}));
  EXPECT_EQ(exact.stdout_text.size(), 1'048'576u);

  // Two million bytes are cut to the same 1'048'576.
  ExecResult more = run("import sys\nsys.stdout.write('y' * 2000000)\n");
  EXPECT_EQ(more.status, ExitStatus(Limit{LimitKind::Output}));
  EXPECT_EQ(more.stdout_text.size(), 1'048'576u);

  // 600'000 bytes per stream stay under 1 MiB alone but total 1'200'000, so the cap counts both
  // streams, and the file is dropped with the limit.
  ExecResult both = run("import sys\nsys.stdout.write('a' * 600000)\nsys.stderr.write('b' * 600000)\n"
                        "open('f.txt', 'w').write('x')\n");
  EXPECT_EQ(both.status, ExitStatus(Limit{LimitKind::Output}));
  EXPECT_TRUE(both.outputs.empty());

  // 20'971'521 is one byte past 20 × 1'048'576, so the per-file cap trips and no outputs are
  // returned.
  ExecResult big_file = run("open('big.bin', 'wb').write(b'0' * 20971521)\n");
  EXPECT_EQ(big_file.status, ExitStatus(Limit{LimitKind::OutputFile}));
  EXPECT_TRUE(big_file.outputs.empty());
}

TEST_F(PythonEngineTest, OutputsAreCollectedInByteOrderDepthFirst) {
  ExecResult r = run(R"py(
import os
os.makedirs("sub/deeper")
for name in ["b.txt", "Z.txt", "sub/a.txt", "sub/deeper/c.txt", "c.txt"]:
    open(name, "w").write(name)
os.symlink("b.txt", "link")
os.makedirs("empty")
open(b"bad\xff.txt", "wb").write(b"not a UTF-8 name")
)py");
  ASSERT_EQ(r.status, ExitStatus(Finished{})) << r.stderr_text;
  std::vector<std::string> names;
  for (auto& [name, bytes] : r.outputs) {
    names.push_back(name);
    EXPECT_EQ(bytes, name);
  }
  // Sorted by bytes, so "Z" comes before "b", and a folder's files are listed depth first where
  // its name sorts. The symlink, the empty folder and the non-UTF-8 name are left out without
  // failing the run, and each file holds its own name.
  EXPECT_EQ(names, (std::vector<std::string>{"Z.txt", "b.txt", "c.txt", "sub/a.txt", "sub/deeper/c.txt"}));

  // Sixty-five files is one over the file-count cap and reports OutputFile with nothing returned;
  // sixty-four are all kept.
  ExecResult many = run("for i in range(65):\n    open(f'f{i:02}.txt', 'w').write('x')\n");
  EXPECT_EQ(many.status, ExitStatus(Limit{LimitKind::OutputFile}));
  EXPECT_TRUE(many.outputs.empty());
  ExecResult enough = run("for i in range(64):\n    open(f'f{i:02}.txt', 'w').write('x')\n");
  EXPECT_EQ(enough.status, ExitStatus(Finished{}));
  EXPECT_EQ(enough.outputs.size(), 64u);
}

TEST_F(PythonEngineTest, TheGuestSeesFixedTimeRandomnessAndFolders) {
  const char* code = R"py(
import datetime, os, random, time, uuid
print(datetime.datetime.now(datetime.timezone.utc).isoformat())
print(time.time(), time.monotonic())
print(os.urandom(8))
print(random.random())
print(os.getcwd(), os.environ["HOME"], os.environ["TMPDIR"], os.environ["TZ"])
print(sorted(os.listdir("/inputs")))
print(sorted(os.listdir("/work")))
print(os.stat("/inputs/.runtime/lib/python313.zip").st_nlink > 1)
)py";
  // Two runs with the same input must print identical text, random lines included.
  ExecResult first = run(code, {{"data.csv", "a,b\n"}});
  ExecResult second = run(code, {{"data.csv", "a,b\n"}});
  ASSERT_EQ(first.status, ExitStatus(Finished{})) << first.stderr_text;
  EXPECT_EQ(first.stdout_text, second.stdout_text);
  std::istringstream lines(first.stdout_text);
  std::string line;
  std::getline(lines, line);
  // The guest clock is fixed at 2000-01-01 UTC, epoch 946'684'800, with monotonic time at zero.
  EXPECT_EQ(line, "2000-01-01T00:00:00+00:00");
  std::getline(lines, line);
  EXPECT_EQ(line, "946684800.0 0.0");
  std::getline(lines, line);
  // Eight bytes of the endless cycle over the fixed text (the interpreter takes some first).
  const std::string cycle = std::string(GuestRandom::text) + std::string(GuestRandom::text);
  // The repr of eight bytes is b' plus eight characters plus a quote, 11 in all, so the bytes are
  // printable; substr(2, 8) keeps the eight, and doubling the text lets a window that wraps around
  // still match.
  ASSERT_EQ(line.size(), 11u) << line;
  EXPECT_NE(cycle.find(line.substr(2, 8)), std::string::npos) << line;
  std::getline(lines, line);  // the seeded generator: same in every run
  std::getline(lines, line);
  // The working directory, HOME and TMPDIR are all /work, and TZ is UTC.
  EXPECT_EQ(line, "/work /work /work UTC");
  std::getline(lines, line);
  // The runtime folder is listed inside /inputs next to the given file, and /work starts empty.
  EXPECT_EQ(line, "['.runtime', 'data.csv']");
  std::getline(lines, line);
  EXPECT_EQ(line, "[]");
  std::getline(lines, line);
  EXPECT_EQ(line, "True");  // the runtime is shared through hard links
}

TEST_F(PythonEngineTest, TheSandboxRefusesToReachOutOrChangeInputs) {
  const char* code = R"py(
import os
def attempt(what, action):
    try:
        action()
        print(what, "allowed")
    except OSError as e:
        print(what, "refused")
attempt("write input", lambda: open("/inputs/x", "w"))
attempt("append input", lambda: open("/inputs/x", "a"))
attempt("create input", lambda: open("/inputs/new", "w"))
attempt("remove input", lambda: os.remove("/inputs/x"))
attempt("climb out", lambda: open("/inputs/../../runtime.lock"))
attempt("climb out of work", lambda: os.listdir("/work/.."))
attempt("host root", lambda: os.listdir("/etc"))
attempt("runtime archive", lambda: open("/inputs/.runtime/lib/python313.zip", "r+b"))
attempt("link into inputs", lambda: os.link("/work/w", "/inputs/w"))
attempt("link out of inputs", lambda: os.link("/inputs/x", "/work/x"))
attempt("rename into inputs", lambda: os.rename("/work/w", "/inputs/w"))
attempt("symlink out", lambda: os.symlink("/inputs/x", "/work/s"))
attempt("symlink up", lambda: os.symlink("../inputs/x", "/work/s2"))
print(open("/inputs/x").read())
)py";
  // /work/w is created first so the link and rename attempts have a real source; all 13 attempts
  // must print refused, and /inputs/x must still read "original".
  ExecResult r = run(std::string("open('/work/w', 'w').write('w')\n") + code, {{"x", "original"}});
  ASSERT_EQ(r.status, ExitStatus(Finished{})) << r.stderr_text;
  std::istringstream lines(r.stdout_text);
  std::string line;
  int refused = 0;
  while (std::getline(lines, line)) {
    if (line == "original") continue;
    EXPECT_TRUE(line.ends_with(" refused")) << line;
    ++refused;
  }
  EXPECT_EQ(refused, 13);
  EXPECT_NE(r.stdout_text.find("original"), std::string::npos);
  // The shared runtime folder is untouched.
  auto runtime = engine().prepare_runtime();
  ASSERT_TRUE(runtime.has_value());
  // While a run is active the guest sees more than one link; after runs end, the host file is back
  // to a single link.
  EXPECT_EQ(fs::hard_link_count(*runtime / "lib" / "python313.zip"), 1u);
}

TEST_F(PythonEngineTest, InputChecksComeBeforeAnything) {
  // Its cache must never be created, because every case below has to fail on input checks before
  // any preparation.
  WasiPythonEngine unprepared(artifacts, scratch("never-made") / "cache");
  struct Case {
    std::string code;
    std::vector<NamedFile> inputs;
    std::string message;
  };
  std::vector<NamedFile> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back({"f" + std::to_string(i), ""});
  // 262'145 is 256 × 1024 + 1 and 20'971'521 is 20 × 1'048'576 + 1, each one past its limit;
  // ".bad" followed by a duplicate x reports the bad name, so the first failing check in input
  // order wins.
  const std::vector<Case> cases = {
      {std::string(262'145, '#'), {}, "code exceeds 256 KB"},
      {"", seventeen, "at most 16 input files per execution"},
      {"", {{"a/b", ""}}, "invalid input file name: a/b"},
      {"", {{"x", ""}, {"y", ""}, {"x", ""}}, "duplicate input file name: x"},
      {"", {{".bad", ""}, {"x", ""}, {"x", ""}}, "invalid input file name: .bad"},
      {"", {{"big", std::string(20'971'521, 'b')}}, "input big exceeds 20 MB"},
  };
  for (const auto& c : cases) {
    auto result = unprepared.execute(c.code, c.inputs);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_FALSE(fs::exists(scratch("never-made") / "cache"));

  // The limits themselves are accepted.
  std::vector<NamedFile> sixteen(seventeen.begin(), seventeen.end() - 1);
  // Sixteen files, one of exactly 20'971'520 bytes, must be accepted; the guest counts 17 entries
  // because .runtime is listed too.
  sixteen[0].second = std::string(20'971'520, 'x');
  std::string code = "import os\nprint(len(os.listdir('/inputs')), os.path.getsize('/inputs/f0'))\n";
  // Padding with '#' adds a Python comment that brings the code to exactly 262'144 bytes.
  code += std::string(262'144 - code.size(), '#');
  ExecResult ok = run(code, sixteen);
  EXPECT_EQ(ok.stdout_text, "17 20971520\n");
}

TEST_F(PythonEngineTest, RunsInParallelThreadsStayApart) {
  std::vector<std::thread> threads;
  std::vector<ExecResult> results(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Every thread writes its own number to the same file name, so distinct outputs show each
      // run has its own /work.
      std::string code = "import time\nopen('mine.txt', 'w').write('" + std::to_string(i) + "')\n" +
                         "print(sum(range(" + std::to_string(100000 * (i + 1)) + ")))\n";
      results[i] = run(code);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) {
    const long long n = 100000LL * (i + 1);
    // sum(range(n)) is n(n − 1)/2, e.g. n = 100'000 gives 4'999'950'000.
    EXPECT_EQ(results[i].stdout_text, std::to_string(n * (n - 1) / 2) + "\n");
    ASSERT_EQ(results[i].outputs.size(), 1u);
    EXPECT_EQ(results[i].outputs[0].second, std::to_string(i));
  }
  // Every run folder is gone.
  for (auto& entry : fs::directory_iterator(shared_cache()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("exec-")) << entry.path();
}

TEST_F(PythonEngineTest, PreparationSweepsLeftoversAndRetriesAfterFailure) {
  // A private cache holds an old unlocked run folder, a fresh one, an old one whose lock is held,
  // and an old compiled module file.
  const fs::path cache = scratch("sweep");
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::create_directories(cache / "exec-crash1" / "work");
  fs::last_write_time(cache / "exec-crash1", old);
  fs::create_directories(cache / "exec-fresh1");
  fs::create_directories(cache / "exec-alive1");
  std::ofstream(cache / "exec-alive1" / ".in-use") << "";
  fs::last_write_time(cache / "exec-alive1", old);
  std::ofstream(cache / "old.cwasm") << "code";
  // A live run elsewhere holds its folder's lock: a child process keeps it.
  int ready[2];
  // The child takes an exclusive flock on .in-use and only then writes to the pipe, so the lock is
  // held before the parent goes on.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  if (holder == 0) {
    int fd = ::open((cache / "exec-alive1" / ".in-use").c_str(), O_RDWR);
    ::flock(fd, LOCK_EX);
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  char c;
  // Blocks until the child reports that it holds the lock.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);

  // A missing artifact fails the preparation; putting it back lets the next call prepare.
  const fs::path moved = scratch("artifacts-copy");
  // Hard links copy the artifacts folder without copying bytes; the first artifact is then
  // removed.
  for (const auto& a : PYTHON_ARTIFACTS) fs::create_hard_link(artifacts / a.file, moved / a.file);
  fs::remove(moved / PYTHON_ARTIFACTS[0].file);
  WasiPythonEngine e(moved, cache);
  // Preparation fails, yet the sweep has already run: the old unlocked folder is gone, while the
  // fresh folder and the locked one remain.
  auto failed = e.execute("print(1)", {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "missing sandbox artifact " + (moved / PYTHON_ARTIFACTS[0].file).string());
  EXPECT_FALSE(fs::exists(cache / "exec-crash1"));
  EXPECT_TRUE(fs::exists(cache / "exec-fresh1"));
  EXPECT_TRUE(fs::exists(cache / "exec-alive1"));

  // Restoring the artifact lets the same engine prepare on its next call; that pass removes the
  // old .cwasm but still keeps the locked folder.
  fs::create_hard_link(artifacts / PYTHON_ARTIFACTS[0].file, moved / PYTHON_ARTIFACTS[0].file);
  ExecResult r = run(e, "print(1)");
  EXPECT_EQ(r.stdout_text, "1\n");
  EXPECT_FALSE(fs::exists(cache / "old.cwasm"));
  EXPECT_TRUE(fs::exists(cache / "exec-alive1"));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

TEST_F(PythonEngineTest, ATamperedStandardLibraryIsRefused) {
  // Full copies rather than links, so changing one byte leaves the real artifacts untouched.
  const fs::path copy = scratch("tampered");
  for (const auto& a : PYTHON_ARTIFACTS) fs::copy_file(artifacts / a.file, copy / a.file);
  {
    std::fstream f(copy / PYTHON_ARTIFACTS[1].file, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites one byte at offset 1000 of the standard-library archive.
    f.seekp(1000);
    f.put('!');
  }
  std::ifstream in(copy / PYTHON_ARTIFACTS[1].file, std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  WasiPythonEngine e(copy, scratch("tampered-cache"));
  auto result = e.execute("print(1)", {});
  ASSERT_FALSE(result.has_value());
  // The message names the expected digest and the digest of the changed bytes, and no runtime-
  // folder may appear in the cache.
  EXPECT_EQ(result.error().message, "sandbox artifact python313-stdlib.zip failed its checksum (expected " +
                                        std::string(PYTHON_ARTIFACTS[1].sha256) + ", found " +
                                        core::sha256_hex(bytes) + "); refusing to run");
  for (auto& entry : fs::directory_iterator(scratch("tampered-cache").parent_path() / "tampered-cache"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("runtime-")) << entry.path();
}

}  // namespace
}  // namespace bramble::wasm_exec
