/*
 * Shared fixtures for the account tests. Each AccountTest stands for one computer: a real
 * encrypted SQLite store in a temporary folder, seen through StoreKv and a write-recording
 * RecordingKv, plus an in-memory keychain with failure injection. These survive when make_account
 * builds a fresh Account, which is how tests model a restart. A ManualClock, the Cognito and
 * service fakes, a RecordingEmitter fed by each account's state listener, and a Diagnostics sink
 * let tests steer time and network replies and then check what was written, emitted or logged.
 */
#pragma once
// Shared fixtures of the account tests: the real encrypted store on a temporary folder, an
// in-memory keychain with failure injection, the Cognito and account-service fakes, a manual
// monotonic clock and a recorder of "account-state" events and diagnostics.
#include "bramble/account/account.hpp"
#include "bramble/account/commands.hpp"
#include "bramble/cognito_fake/cognito_fake.hpp"
#include "bramble/cognito_fake/service_fake.hpp"
#include "bramble/keys/install_key.hpp"
#include "bramble/core/diagnostics.hpp"
#include "bramble/store/store.hpp"
#include "bramble/test_support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace bramble::account::testing {

namespace fs = std::filesystem;
using cognito_fake::CognitoFake;
using cognito_fake::ServiceFake;
using cognito_fake::ServiceReply;

using test_support::TempDir;

// Builds the database key from a fixed byte pattern through InstallKey, so every store opened by
// these tests uses the same deterministic key.
inline keys::DatabaseKey database_key() {
  std::array<std::uint8_t, keys::kKeySize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(3 + i * 5);
  return keys::InstallKey(std::span<const std::uint8_t, keys::kKeySize>(bytes)).database_key();
}

// The real key-value table, recording every write in order ("set key", "delete key").
class RecordingKv final : public Kv {
 public:
  // Wraps the real StoreKv. Reads pass straight through unrecorded; only set and remove are
  // logged, each before it is forwarded, so a failing write is still listed.
  explicit RecordingKv(std::shared_ptr<Kv> inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<std::string>, core::Failure> get(std::string_view key) override {
    return inner_->get(key);
  }
  std::expected<void, core::Failure> set(std::string_view key, std::string_view value) override {
    log("set " + std::string(key));
    return inner_->set(key, value);
  }
  std::expected<void, core::Failure> remove(std::string_view key) override {
    log("delete " + std::string(key));
    return inner_->remove(key);
  }
  // Returns a copy under the lock, so tests can read it while account threads are still writing.
  // Writes made straight through db->kv_set bypass this wrapper and never show up here, which is
  // how tests seed pointers without polluting the log.
  std::vector<std::string> writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    writes_.clear();
  }

 private:
  void log(std::string entry) {
    std::lock_guard lock(mutex_);
    writes_.push_back(std::move(entry));
  }
  std::shared_ptr<Kv> inner_;
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;
};

class ManualClock {
 public:
  // Time starts at 1'000'000 seconds and moves only through advance. Token expiry in tests
  // therefore depends only on explicit advances: a 1000 s token issued at t is stale for the 300 s
  // margin once advance has added 700 s.
  Instant now() const { return Instant(std::chrono::seconds(offset_.load())); }
  void advance(std::chrono::seconds by) { offset_ += by.count(); }
  MonotonicClock function() {
    // Captures this, so the clock must outlive any Account holding the function. In the fixtures
    // the clock is a base-class member, which is destroyed after the accounts held by derived
    // fixtures.
    return [this] { return now(); };
  }

 private:
  std::atomic<std::int64_t> offset_{1'000'000};
};

class RecordingEmitter final : public Emitter {
 public:
  // Records "event payload" before returning the failure, so events() lists every emit attempt
  // even though each one reports failure.
  std::expected<void, std::string> emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload);
    return std::unexpected(std::string("no window"));  // a failed emit must be harmless
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Collects the program's diagnostics while alive.
class Diagnostics {
 public:
  Diagnostics() {
    // Installs this collector and keeps the sink it replaces, which the destructor puts back;
    // nested collectors must therefore end in reverse order. Each line is the message followed by
    // " key=value" for each field, so a message with an empty kind field reads "… kind=".
    previous_ = core::set_diagnostic_sink([this](const core::Diagnostic& d) {
      std::lock_guard lock(mutex_);
      std::string line = d.message;
      for (const auto& [k, v] : d.fields) line += " " + k + "=" + v;
      lines_.push_back(line);
    });
  }
  ~Diagnostics() { core::set_diagnostic_sink(previous_); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  core::DiagnosticSink previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Config pointing the account at the Cognito fake's endpoint with the fake pool and client id;
// callers may replace the endpoint afterwards.
inline AccountConfig config_for(const CognitoFake& cognito, std::string api_base_url) {
  return AccountConfig{"", "local_fakepool", std::string(cognito_fake::kClientId), std::move(api_base_url),
                       cognito.endpoint()};
}

// A computer: its store and keychain, which survive "restarts" (new Account objects).
class AccountTest : public ::testing::Test {
 protected:
  // Opening failure is reported as a test failure. The StoreKv provider checks store_locked on
  // every call, so a test that sets it makes later account reads and writes fail with "Your chats
  // are locked." while db itself stays usable.
  AccountTest() {
    auto opened = store::SqliteStore::open(dir.path() / "chats.db", database_key());
    if (!opened) ADD_FAILURE() << opened.error().full_message();
    db = *opened;
    store_kv = std::make_shared<StoreKv>([this]() -> std::expected<std::shared_ptr<store::SqliteStore>, std::string> {
      if (store_locked) return std::unexpected(std::string("Your chats are locked."));
      return db;
    });
    kv = std::make_shared<RecordingKv>(store_kv);
    entries = std::make_shared<keys::MemoryEntries>();
    keychain = std::make_shared<EntriesKeychain>(entries);
  }

  // Every call builds a new Account over the same keychain and kv, so a second call acts like the
  // program restarting on the same computer. The endpoint override is used with kUnreachable, and
  // a short timeout with the fake's delay_next to force network errors.
  std::shared_ptr<Account> make_account(std::optional<std::string> cognito_endpoint = std::nullopt,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    AccountConfig config = config_for(cognito, service.base_url());
    if (cognito_endpoint) config.cognito_endpoint = *cognito_endpoint;
    auto account = Account::create(std::move(config), keychain, kv, AccountOptions{clock.function(), timeout});
    // Every state event goes to the shared emitter as JSON; the emit result is discarded.
    account->on_state([this](const StateEvent& event) { (void)emitter->emit(kAccountStateEvent, event.to_json()); });
    return account;
  }

  // Reads the real table directly, ignoring store_locked and the write log. A failed read is
  // flagged and then returned as nullopt, the same as a missing key.
  std::optional<std::string> stored(std::string_view key) {
    auto value = db->kv_get(key);
    EXPECT_TRUE(value);
    return value ? *value : std::nullopt;
  }

  // Declared first so it is destroyed last, after the store and its handles are released.
  TempDir dir;
  std::shared_ptr<store::SqliteStore> db;
  bool store_locked = false;
  std::shared_ptr<StoreKv> store_kv;
  std::shared_ptr<RecordingKv> kv;
  std::shared_ptr<keys::MemoryEntries> entries;
  std::shared_ptr<EntriesKeychain> keychain;
  CognitoFake cognito;
  ServiceFake service;
  ManualClock clock;
  std::shared_ptr<RecordingEmitter> emitter = std::make_shared<RecordingEmitter>();
};

// A dead endpoint: nothing listens on port 1 of this computer.
inline constexpr const char* kUnreachable = "http://127.0.0.1:1/";

}  // namespace bramble::account::testing
