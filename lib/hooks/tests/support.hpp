/*
 * Gives hook tests a real SqliteStore, opened with a fixed key inside its own temporary folder
 * that is deleted again on destruction. It also has short builders for tool-call, tool-result and
 * user-message events that feed `append`. A test makes one TempStore, appends events per chat
 * through it, and passes `get()` wherever a shared store is wanted.
 */
#pragma once
// A real encrypted store on a temporary folder, and short ways to write a chat's events.
#include <bramble/core/event.hpp>
#include <bramble/keys/install_key.hpp>
#include <bramble/keys/secret_key.hpp>
#include <bramble/store/store.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

namespace bramble::hooks::testing {

class TempStore {
 public:
  explicit TempStore(std::uint8_t seed = 7) {
    // The process id plus a shared counter keeps folder names distinct across stores in one
    // process and across test processes running at once.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("bramble-hooks-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
    // Every key byte equals `seed`, so a store's key is fixed by its seed.
    std::array<std::uint8_t, keys::kKeySize> bytes{};
    bytes.fill(seed);
    auto opened = store::SqliteStore::open(dir_ / "events.db", keys::DatabaseKey(keys::SecretKey(bytes)));
    // A constructor cannot use ASSERT, because those macros need a void function, so failure to
    // open throws instead.
    if (!opened) throw std::runtime_error("the test store did not open");
    store_ = *opened;
  }
  ~TempStore() {
    // Drops this object's reference to the store before the folder is deleted. Removal errors are
    // swallowed so the destructor cannot throw.
    store_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TempStore(const TempStore&) = delete;
  TempStore& operator=(const TempStore&) = delete;

  const std::shared_ptr<store::SqliteStore>& get() const { return store_; }
  store::SqliteStore* operator->() const { return store_.get(); }

  void append(const core::Uuid& chat, core::Event event) const {
    // On failure, ASSERT in a void helper ends only this call; the calling test carries on.
    ASSERT_TRUE(store_->append(chat, std::move(event)).has_value());
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<store::SqliteStore> store_;
};

// The arguments default to an empty JSON object.
inline core::Event tool_call(std::string id, std::string name, nlohmann::json args = nlohmann::json::object()) {
  return core::Event::ToolCall{std::move(id), std::move(name), std::move(args)};
}

// A result defaults to success with no provenance.
inline core::Event tool_result(std::string id, nlohmann::json content, std::vector<core::Provenance> provenance = {},
                               bool ok = true) {
  return core::Event::ToolResult{std::move(id), ok, std::move(content), std::move(provenance)};
}

inline core::Event user_message(std::string text, std::vector<core::FileRef> attachments = {}) {
  return core::Event::UserMessage{std::move(text), std::move(attachments)};
}

}  // namespace bramble::hooks::testing
