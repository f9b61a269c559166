/*
 * Gives each test a private folder that is removed with everything in it when the TempDir is
 * destroyed. Keys come from a one-byte seed, so a database reopened with the same seed gets the
 * same key. keyed, build_version and insert_row shape a database by raw SQL, without going through
 * SqliteStore. must unwraps every call and stops the run on the first error. CapturedDiagnostics
 * swaps the store's diagnostic sink out for its lifetime and puts the old one back on destruction.
 */
#pragma once
// Shared fixtures of the store tests: temporary folders, fixed keys, raw SQLite access for
// setting up and inspecting databases, and small event builders.
#include <bramble/core/event.hpp>
#include <bramble/core/uuid.hpp>
#include <bramble/keys/install_key.hpp>
#include <bramble/keys/keychain.hpp>
#include <bramble/store/diagnostics.hpp>
#include <bramble/store/encryption.hpp>
#include <bramble/store/migrations.hpp>
#include <bramble/store/sqlite.hpp>
#include <bramble/store/store.hpp>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace bramble::store::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing XXXXXX in place, so the pattern needs a writable buffer;
    // pattern.data() gives one.
    std::string pattern = (fs::temp_directory_path() / "bramble-store-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline keys::InstallKey install_key(std::uint8_t seed) {
  std::array<std::uint8_t, keys::kKeySize> bytes{};
  // Byte i is seed + 7*i, kept to its low 8 bits. With seed 1 the bytes run 1, 8, 15, …, and byte
  // 37 is 260, which wraps to 4. Two seeds give different keys because every byte then differs.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return keys::InstallKey(std::span<const std::uint8_t, keys::kKeySize>(bytes));
}

// The default seed 1 matches keyed's default, so both helpers reach the same encrypted database
// unless a test passes another seed.
inline keys::DatabaseKey database_key(std::uint8_t seed = 1) { return install_key(seed).database_key(); }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline unsigned mode_of(const fs::path& path) {
  // Only the owner, group and other bits are kept, so a file readable and writable only by its
  // owner reads as 0600.
  return static_cast<unsigned>(fs::status(path).permissions()) & 0777u;
}

// There is one overload per error type that must can meet, so it can print any of them.
inline std::string describe(const StoreError& error) { return error.full_message(); }
inline std::string describe(const keys::Error& error) { return error.describe(); }
inline std::string describe(const core::Failure& error) { return error.chain_text(); }

// Unwraps a result in a test, failing with the error's text.
template <class T, class E>
T must(std::expected<T, E> result) {
  if (!result) {
    // ADD_FAILURE records the failure but returns, and there is no value to hand back. Abort
    // therefore ends the whole test binary, not just this test.
    ADD_FAILURE() << describe(result.error());
    std::abort();
  }
  // For a void T nothing is returned, and the function just ends once the check passes.
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// A keyed connection on `path` (created when missing), with no migration run.
inline Connection keyed(const fs::path& path, std::uint8_t seed = 1) {
  return must(encryption::connect(path, database_key(seed)));
}

inline std::string text_of(Connection& connection, const std::string& sql) {
  // A SQL NULL comes back as the text "<null>", so tests can compare a plain string.
  return must(connection.query_text(sql)).value_or("<null>");
}

inline std::int64_t count_of(Connection& connection, const std::string& sql) {
  return must(connection.query_integer(sql));
}

// Applies steps 1..version to a fresh keyed database and leaves user_version at `version`.
inline void build_version(Connection& connection, std::uint32_t version) {
  // WAL is set before any step runs, so the file is left in the journal mode set here.
  must(connection.exec("PRAGMA journal_mode = WAL"));
  const auto& steps = migration_steps();
  // Step k is at index k-1. For version 3, steps[0], steps[1] and steps[2] run in order. version
  // must not exceed the number of steps.
  for (std::uint32_t k = 1; k <= version; ++k) must(steps[k - 1].apply(connection));
  // user_version is written only after every step succeeded. A failing step aborts first, so the
  // version is never recorded.
  must(set_user_version(connection, version));
}

// Inserts a raw row into events.
inline void insert_row(Connection& connection, const std::string& session, std::int64_t seq, std::string_view body,
                       std::string_view ts = "2026-01-01T00:00:00+00:00") {
  // schema_version is fixed at 1 and parent_seq at NULL. The four placeholders are bound by
  // position just below.
  auto stmt = must(connection.prepare(
      "INSERT INTO events(session_id, seq, ts, schema_version, parent_seq, body) VALUES(?1, ?2, ?3, 1, NULL, ?4)"));
  must(stmt.bind(1, session));
  must(stmt.bind(2, seq));
  must(stmt.bind(3, ts));
  must(stmt.bind(4, body));
  must(stmt.run());
}

// Captures the store's diagnostics for the life of the object.
class CapturedDiagnostics {
 public:
  CapturedDiagnostics() {
    // The sink may be called from other threads, hence the lock. The sink it replaces is kept so
    // the destructor can restore it.
    previous_ = set_diagnostic_sink([this](const Diagnostic& d) {
      std::lock_guard lock(mutex_);
      seen_.push_back(d);
    });
  }
  // Putting the old sink back drops the lambda that captured this, before the members it uses are
  // destroyed.
  ~CapturedDiagnostics() { set_diagnostic_sink(std::move(previous_)); }
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // A diagnostic counts only on an exact match of its message.
    for (const auto& d : seen_) n += d.message == message ? 1 : 0;
    return n;
  }
  std::vector<Diagnostic> all() const {
    std::lock_guard lock(mutex_);
    // A copy is made under the lock, so callers can walk it while more diagnostics arrive.
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Diagnostic> seen_;
  DiagnosticSink previous_;
};

inline core::Uuid uuid(std::string_view text) { return *core::Uuid::parse(text); }

inline const core::Uuid kProject = uuid("11111111-1111-4111-8111-111111111111");
inline const core::Uuid kOtherProject = uuid("22222222-2222-4222-8222-222222222222");

inline core::Event started(const core::Uuid& project = kProject) {
  return core::Event::SessionStarted{project, "desktop-user", "0.9.0", "model", std::nullopt};
}
inline core::Event user_message(std::string text) { return core::Event::UserMessage{std::move(text), {}}; }
inline core::Event assistant_text(std::string text) { return core::Event::AssistantText{std::move(text)}; }
inline core::Event renamed(std::string title) { return core::Event::SessionRenamed{std::move(title)}; }
inline core::Event turn_ended() { return core::Event::TurnEnded{core::TurnEndReason::complete}; }
inline core::Event tool_result(std::string id) {
  return core::Event::ToolResult{std::move(id), true, nlohmann::json::object(), {}};
}

}  // namespace bramble::store::testing
