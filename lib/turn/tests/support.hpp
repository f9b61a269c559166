/*
 * fresh_folder makes a temporary folder named with a random suffix. TestStore opens the app's
 * encrypted store there, with a keychain over in-memory entries, and serves it and the memory key
 * through StoreAccess. TestProject writes a project.json holding its random id. Both delete their
 * folders on destruction. records reads a chat's records from seq 0, and tags maps them to tag
 * names for list comparisons.
 */
#pragma once
// A real encrypted store in a temporary folder (the keychain in memory), a project folder with
// its settings, and the store access a turn takes.
#include <bramble/keys/keychain.hpp>
#include <bramble/store/encryption.hpp>
#include <bramble/turn/project.hpp>
#include <bramble/turn/store_access.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace bramble::turn::testing {

inline std::filesystem::path fresh_folder(std::string_view name) {
  // The folder name is the given name, a dash, and a number from std::random_device.
  auto folder = std::filesystem::temp_directory_path() /
                (std::string(name) + "-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  return folder;
}

class TestStore final : public StoreAccess {
 public:
  TestStore() : folder_(fresh_folder("turn-store")) {
    auto entries = std::make_shared<keys::MemoryEntries>();
    keychain_ = std::make_shared<keys::OsKeychain>(entries);
    auto opened = store::encryption::open_app(folder_ / "events.db", *keychain_);
    EXPECT_TRUE(opened.has_value());
    store_ = opened->store;
    // The install key is rebuilt from the opened key's bytes; memory_key() derives a memory key
    // from it on each call.
    key_.emplace(opened->key.bytes());
  }
  ~TestStore() override {
    // Drops this object's reference to the store before deleting the folder that holds its
    // database file.
    store_.reset();
    std::filesystem::remove_all(folder_);
  }
  std::expected<std::shared_ptr<store::SqliteStore>, std::string> get() override { return store_; }
  std::expected<keys::MemoryKey, std::string> memory_key() override { return key_->memory_key(); }
  store::SqliteStore& store() { return *store_; }

 private:
  std::filesystem::path folder_;
  std::shared_ptr<keys::OsKeychain> keychain_;
  std::shared_ptr<store::SqliteStore> store_;
  std::optional<keys::InstallKey> key_;
};

struct TestProject {
  std::filesystem::path root = fresh_folder("turn-project");
  core::Uuid id = core::Uuid::random();
  // project.json has schema_version 2, this id and no linked folders; run_turn checks the
  // project_id it is given against this id.
  TestProject() {
    std::filesystem::create_directories(root / ".tidemark");
    std::ofstream(root / ".tidemark" / "project.json")
        << R"({"schema_version":2,"id":")" << id.to_string()
        << R"(","title":"Accounts","created_by":"Tidemark 0.1.0","folders":[],"icon":{"kind":"initials"},"color":null})";
  }
  ~TestProject() { std::filesystem::remove_all(root); }
};

inline std::vector<core::EventRecord> records(store::SqliteStore& store, const core::Uuid& chat) {
  // Reading from seq 0 returns the whole chat. A failed read is reported as a test failure and
  // yields an empty list.
  auto read = store.read_chat(chat, 0);
  EXPECT_TRUE(read.has_value());
  return read ? *read : std::vector<core::EventRecord>{};
}

inline std::vector<std::string> tags(const std::vector<core::EventRecord>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.emplace_back(core::tag_name(record.event.tag()));
  return out;
}

}  // namespace bramble::turn::testing
