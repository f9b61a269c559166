// The sandboxed Python engine: lazy preparation, run folders, the guest's context, the status
// and the output files of a run.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "bramble/core/sha256.hpp"
#include "bramble/wasm_exec/manifest.hpp"
#include "bramble/wasm_exec/python.hpp"
#include "guest_files.hpp"

namespace bramble::wasm_exec {

namespace fs = std::filesystem;

// Built once by prepare: the engine, the compiled interpreter, and the runtime folder that each
// run mirrors.
struct WasiPythonEngine::Prepared {
  std::shared_ptr<WasmEngine> engine;
  std::shared_ptr<const CompiledModule> module;
  fs::path runtime;
};

WasiPythonEngine::WasiPythonEngine(fs::path artifacts, fs::path cache, PythonLimits limits)
    : artifacts_(std::move(artifacts)), cache_(std::move(cache)), limits_(limits) {}
WasiPythonEngine::~WasiPythonEngine() = default;

std::expected<fs::path, Error> WasiPythonEngine::prepare_runtime() const {
  return prepare_runtime_folder(artifacts_, cache_, PYTHON_ARTIFACTS);
}

namespace {

// Run folders left by crashed processes: old enough, and not locked by a live run.
std::expected<void, Error> remove_stale_exec_dirs(const fs::path& cache) {
  std::error_code ec;
  fs::directory_iterator it(cache, ec);
  if (ec) return std::unexpected(Error::os("listing " + cache.string(), ec));
  const auto now = fs::file_time_type::clock::now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error::os("listing " + cache.string(), ec));
    const auto& entry = *it;
    if (!entry.path().filename().string().starts_with("exec-")) continue;
    bool is_dir = entry.is_directory(ec);
    if (ec) return std::unexpected(Error::os("reading " + entry.path().string(), ec));
    if (!is_dir) continue;
    auto mtime = fs::last_write_time(entry.path(), ec);
    if (ec) return std::unexpected(Error::os("reading " + entry.path().string(), ec));
    // Only folders whose mtime is at least 600 seconds old are considered; a future mtime is
    // skipped.
    if (mtime > now || now - mtime < std::chrono::seconds(600)) continue;
    int fd = ::open((entry.path() / ".in-use").c_str(), O_RDONLY | O_CLOEXEC);
    bool remove = false;
    // A missing lock file means the folder is removed; any other open error keeps it.
    if (fd < 0) {
      remove = errno == ENOENT;
    } else {
      // A run holds an exclusive flock on .in-use for its whole life, so getting the lock without
      // waiting shows no live run owns the folder; closing the descriptor drops the lock.
      remove = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      ::close(fd);
    }
    if (!remove) continue;
    std::error_code rm;
    fs::remove_all(entry.path(), rm);
    // A folder that vanished in the meantime is not an error.
    if (rm && rm != std::errc::no_such_file_or_directory)
      return std::unexpected(Error::os("removing the stale run folder " + entry.path().string(), rm));
  }
  return {};
}

// Deletes each .cwasm file directly inside the cache folder, not in subfolders; the first failed
// removal stops the loop.
std::expected<void, Error> remove_cached_native_code(const fs::path& cache) {
  std::error_code ec;
  for (fs::directory_iterator it(cache, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".cwasm") continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) return std::unexpected(Error::os("removing cached native code " + it->path().string(), rm));
  }
  if (ec) return std::unexpected(Error::os("listing " + cache.string(), ec));
  return {};
}

// A hard-link mirror of the runtime folder; copies where linking fails.
std::expected<void, Error> link_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(Error::os("creating " + to.string(), ec));
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path target = to / it->path().filename();
    // Subfolders are mirrored recursively, and an error from them is returned as it is.
    if (it->is_directory(ec)) {
      if (auto r = link_tree(it->path(), target); !r) return r;
      continue;
    }
    if (ec) break;
    // Hard links share the file contents with the runtime folder; copying is the fallback where a
    // link can't be made.
    fs::create_hard_link(it->path(), target, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(it->path(), target, ec);
      if (ec) return std::unexpected(Error::os("copying " + it->path().string(), ec));
    }
  }
  if (ec) return std::unexpected(Error::os("mirroring " + from.string(), ec));
  return {};
}

// Creates or truncates the file, then writes all bytes, resuming after partial writes and retrying
// on EINTR.
std::expected<void, Error> write_bytes(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(Error::os("writing " + path.string(), errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return std::unexpected(Error::os("writing " + path.string(), e));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// The run folder and its lock; everything is removed when the run is over.
struct RunFolder {
  fs::path path;
  int lock_fd = -1;
  // Closing the descriptor releases the flock, then the whole folder is removed, ignoring errors.
  ~RunFolder() {
    if (lock_fd >= 0) ::close(lock_fd);
    if (!path.empty()) {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  }
};

// Replaces each invalid UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  const auto n = in.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    // Lead bytes 0x80 to 0xc1 and 0xf5 and above get len 0. The narrowed bounds for 0xe0, 0xed,
    // 0xf0 and 0xf4 refuse overlong forms, surrogates and values past U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c >= 0xe0 && c <= 0xef) { len = 3; if (c == 0xe0) lo = 0xa0; if (c == 0xed) hi = 0x9f; }
    else if (c >= 0xf0 && c <= 0xf4) { len = 4; if (c == 0xf0) lo = 0x90; if (c == 0xf4) hi = 0x8f; }
    if (len == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      unsigned char b = byte(i + k);
      // Example: the surrogate ed a0 80 stops at k == 1 because a0 > 9f, giving one U+FFFD, then
      // a0 and 80 give one each, three in all; a truncated e2 82 at the end gives one U+FFFD for
      // both bytes.
      if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) break;
    }
    if (k == len) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xef\xbf\xbd";  // one replacement for the maximal invalid prefix
      i += k;
    }
  }
  return out;
}

// True only when no replacement was needed.
bool valid_utf8(std::string_view s) { return utf8_lossy(s) == s; }

enum class Collect { Done, Limit };

// Adds regular files under folder to out, depth first, named by their path below the top folder
// joined with '/'. Returns Limit as soon as a file is too big or the file count is reached, with
// out partly filled.
std::expected<Collect, Error> collect_outputs(const fs::path& folder, const std::string& prefix,
                                              const PythonLimits& limits, std::vector<NamedFile>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return std::unexpected(Error::os("listing " + folder.string(), ec));
  // Sorting by raw name bytes gives the same order of outputs on every run.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().native() < b.path().filename().native();
  });
  for (const auto& entry : entries) {
    // symlink_status doesn't follow links, so links and other special files match neither branch
    // below and are skipped.
    auto status = entry.symlink_status(ec);
    if (ec) return std::unexpected(Error::os("reading " + entry.path().string(), ec));
    const std::string name = entry.path().filename().native();
    // Names that aren't valid UTF-8 are left out silently.
    if (!valid_utf8(name)) continue;
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (fs::is_regular_file(status)) {
      auto size = fs::file_size(entry.path(), ec);
      if (ec) return std::unexpected(Error::os("reading " + entry.path().string(), ec));
      if (size > limits.max_output_file_bytes || out.size() >= limits.max_output_files) return Collect::Limit;
      // O_NOFOLLOW makes the open fail if the last path component is a symbolic link.
      int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
      if (fd < 0) return std::unexpected(Error::os("reading " + entry.path().string(), errno));
      std::string bytes;
      char buf[1 << 16];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<std::size_t>(n));
      // errno is saved before close can change it.
      int e = errno;
      ::close(fd);
      if (n < 0) return std::unexpected(Error::os("reading " + entry.path().string(), e));
      out.emplace_back(rel, std::move(bytes));
    } else if (fs::is_directory(status)) {
      auto r = collect_outputs(entry.path(), rel, limits, out);
      if (!r || *r == Collect::Limit) return r;
    }
  }
  return Collect::Done;
}

// The interpreter's native code is made once per process for a given module and memory cap,
// and shared by every engine that asks for the same (the code is independent of the engine).
std::expected<std::shared_ptr<const CompiledModule>, Error> compiled_interpreter(WasmEngine& engine,
                                                                                const std::string& wasm,
                                                                                std::uint64_t cap) {
  // The process-wide cache is keyed by the SHA-256 of the module bytes and the cap. The mutex is
  // held while compiling, so concurrent callers for any key wait, and a failed compile isn't
  // stored, so the next call tries again.
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::uint64_t>, std::shared_ptr<const CompiledModule>> compiled;
  std::lock_guard lock(mutex);
  const auto key = std::make_pair(core::sha256_hex(wasm), cap);
  if (auto it = compiled.find(key); it != compiled.end()) return it->second;
  auto module = engine.compile(std::span(reinterpret_cast<const std::uint8_t*>(wasm.data()), wasm.size()),
                               CompileOptions{cap});
  if (!module)
    return std::unexpected(Error::make("compile", "compiling the CPython WASI module", module.error().describe()));
  compiled.emplace(key, *module);
  return *module;
}

}  // namespace

// Builds the shared state on the first successful call and returns that same object afterwards.
// slot_mutex_ is held throughout, so concurrent first calls prepare once, and a failure leaves
// slot_ empty for a later retry.
std::expected<std::shared_ptr<const WasiPythonEngine::Prepared>, Error> WasiPythonEngine::prepare() const {
  std::lock_guard lock(slot_mutex_);
  if (slot_) return slot_;
  std::error_code ec;
  fs::create_directories(cache_, ec);
  if (ec) return std::unexpected(Error::os("creating the Python cache folder " + cache_.string(), ec));
  {
    // Stale run folders are removed while the cache lock is held; the lock's scope ends at the
    // closing brace.
    auto cache_lock = lock_cache(cache_);
    if (!cache_lock) return std::unexpected(cache_lock.error());
    if (auto r = remove_stale_exec_dirs(cache_); !r) return std::unexpected(r.error());
  }
  auto engine = WasmEngine::create(EngineOptions{limits_.tick});
  if (!engine) return std::unexpected(engine.error());
  // Cached .cwasm files in the cache folder are deleted before the interpreter is compiled.
  if (auto r = remove_cached_native_code(cache_); !r) return std::unexpected(r.error());
  auto wasm = manifest::read_verified(artifacts_, PYTHON_ARTIFACTS[0]);
  if (!wasm) return std::unexpected(wasm.error());
  auto module = compiled_interpreter(**engine, *wasm, limits_.memory_cap_bytes);
  if (!module) return std::unexpected(module.error());
  auto runtime = prepare_runtime();
  if (!runtime) return std::unexpected(runtime.error());
  auto prepared = std::make_shared<Prepared>();
  prepared->engine = std::move(*engine);
  prepared->module = std::move(*module);
  prepared->runtime = std::move(*runtime);
  slot_ = prepared;
  return slot_;
}

std::expected<ExecResult, Error> WasiPythonEngine::execute(std::string_view code,
                                                           const std::vector<NamedFile>& inputs) const {
  // The messages name fixed sizes rather than the values in limits_.
  if (code.size() > limits_.max_code_bytes) return std::unexpected(Error::make("input", "code exceeds 256 KB"));
  if (inputs.size() > limits_.max_inputs)
    return std::unexpected(
        Error::make("input", "at most " + std::to_string(limits_.max_inputs) + " input files per execution"));
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const auto& [name, bytes] = inputs[i];
    if (!valid_guest_name(name)) return std::unexpected(Error::make("input", "invalid input file name: " + name));
    // count_if also counts the file itself, so more than one match is a duplicate; the scan is
    // quadratic in the input count, which max_inputs bounds.
    if (std::count_if(inputs.begin(), inputs.end(), [&](const auto& f) { return f.first == name; }) > 1)
      return std::unexpected(Error::make("input", "duplicate input file name: " + name));
    if (bytes.size() > limits_.max_input_bytes)
      return std::unexpected(Error::make("input", "input " + name + " exceeds 20 MB"));
  }

  // Inputs are checked before preparing, so a rejected request never starts compilation.
  auto prepared = prepare();
  if (!prepared) return std::unexpected(prepared.error());

  // The run folder.
  RunFolder folder;
  std::error_code ec;
  // create_directory returns false without an error when the name already exists, so a clash
  // retries with a new suffix; a real error, or 18 failed tries, stops.
  for (int attempt = 0;; ++attempt) {
    fs::path candidate = cache_ / ("exec-" + random_suffix());
    if (fs::create_directory(candidate, ec)) {
      folder.path = candidate;
      break;
    }
    if (ec || attempt > 16) return std::unexpected(Error::os("creating the run folder " + candidate.string(), ec));
  }
  // The exclusive lock on .in-use lasts until RunFolder closes it, which keeps
  // remove_stale_exec_dirs in other processes away from this folder.
  folder.lock_fd = ::open((folder.path / ".in-use").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  bool locked = folder.lock_fd >= 0;
  // The blocking flock is retried only when a signal interrupts it.
  while (locked && ::flock(folder.lock_fd, LOCK_EX) != 0) {
    if (errno != EINTR) locked = false;
  }
  if (!locked) return std::unexpected(Error::make("run-lock", "the run folder can't be locked, so the run was stopped"));
  // work becomes the guest's /work and inputs its /inputs; the runtime is mirrored under
  // inputs/.runtime and the code is written there as main.py.
  const fs::path work = folder.path / "work", in = folder.path / "inputs";
  fs::create_directories(work, ec);
  if (!ec) fs::create_directories(in, ec);
  if (ec) return std::unexpected(Error::os("creating the run folder " + folder.path.string(), ec));
  if (auto r = link_tree((*prepared)->runtime, in / ".runtime"); !r) return std::unexpected(r.error());
  if (auto r = write_bytes(in / ".runtime" / "main.py", code); !r) return std::unexpected(r.error());
  for (const auto& [name, bytes] : inputs)
    if (auto r = write_bytes(in / name, bytes); !r) return std::unexpected(r.error());

  WasiConfig config;
  config.args = {"python", "/inputs/.runtime/main.py"};
  // A fixed hash seed and UTC make repeated runs of the same code print the same; HOME and TMPDIR
  // point into /work.
  config.env = {{"PYTHONHOME", "/inputs/.runtime"},     {"PYTHONPATH", "/inputs/.runtime/site-packages"},
                {"PYTHONHASHSEED", "0"},                {"PYTHONDONTWRITEBYTECODE", "1"},
                {"PYTHONIOENCODING", "utf-8"},          {"TZ", "UTC"},
                {"HOME", "/work"},                      {"TMPDIR", "/work"}};
  config.preopens = {{"/work", work, true}, {"/inputs", in, false}};
  config.stdout_capacity = limits_.output_cap_bytes;
  config.stderr_capacity = limits_.output_cap_bytes;

  auto outcome = (*prepared)->engine->run(*(*prepared)->module, config,
                                          RunBudget{limits_.fuel, limits_.deadline_ticks});
  if (!outcome) return std::unexpected(outcome.error());
  // A failure without the memory cap is an engine error; with the cap hit, status_of reports the
  // memory limit instead.
  if (outcome->end == RunOutcome::End::Failure && !outcome->memory_cap_hit)
    return std::unexpected(Error::make("run", "the sandbox could not run the interpreter", outcome->trap));

  ExecResult result;
  // Guest bytes are decoded lossily, so invalid UTF-8 never reaches the result.
  result.stdout_text = utf8_lossy(outcome->stdout_bytes);
  result.stderr_text = utf8_lossy(outcome->stderr_bytes);
  result.status = status_of(*outcome);
  result.fuel_used = outcome->fuel_used;

  const std::size_t cap = limits_.output_cap_bytes;
  // Sizes are measured on the decoded text, where each replacement counts three bytes; either
  // stream reaching the cap, or both together passing it, marks the output limit.
  if (result.stdout_text.size() == cap || result.stderr_text.size() == cap ||
      result.stdout_text.size() + result.stderr_text.size() > cap) {
    result.status = Limit{LimitKind::Output};
  } else if (std::holds_alternative<Finished>(result.status)) {
    std::vector<NamedFile> files;
    auto collected = collect_outputs(work, "", limits_, files);
    if (!collected) return std::unexpected(collected.error());
    if (*collected == Collect::Limit) result.status = Limit{LimitKind::OutputFile};
    else result.outputs = std::move(files);
  }
  // Every return passes through RunFolder's destructor, which removes the run folder.
  return result;
}

}  // namespace bramble::wasm_exec
