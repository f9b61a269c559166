// The store slot over the real keyring (run under lib/keys/tests/with_keyring.sh, which gives a
// fresh HOME and XDG folders) and over a keychain in memory.
#include <bramble/keys/keychain.hpp>
#include <bramble/store/store.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "bramble/desktop/chat_commands.hpp"
#include "bramble/desktop/store_slot.hpp"

namespace bramble::desktop {
namespace {

TEST(StoreSlot, OpensOnFirstUseLocksWithoutItsKeyAndRestoresFromTheRecoveryText) {
  std::string recovery;
  std::filesystem::path database;
  {
    // StoreSlot::app uses the app data folder and the OS keyring, both of which the wrapper script
    // points at a fresh HOME.
    auto slot = StoreSlot::app();
    const StoreStatus ready = slot->status();
    EXPECT_EQ(ready.to_json(), R"({"state":"ready"})");
    database = slot->get().value()->path();
    EXPECT_EQ(database.filename(), "events.db");
    EXPECT_EQ(database.parent_path().filename(), "Bramble Desk");
    EXPECT_TRUE(std::filesystem::exists(database));
    // The recovery text is kept so the store can be reopened after its key is deleted below.
    recovery = slot->recovery_key().value();
    EXPECT_EQ(slot->start_fresh().value(), std::nullopt);  // a ready store is not started afresh
  }
  // The first slot is released at the closing brace before the key is deleted. Removing
  // "install-key" from the ".store" keyring service leaves the database unreadable on the next
  // open.
  keys::OsEntries entries(keys::service_name(".store"));
  ASSERT_TRUE(entries.remove("install-key"));

  auto slot = StoreSlot::app();
  const auto locked = nlohmann::json::parse(slot->status().to_json());
  // The locked status names the reason and the path of the database that the first slot created.
  EXPECT_EQ(locked, (nlohmann::json{{"state", "locked"}, {"reason", "key_missing"}, {"path", database.string()}}));
  EXPECT_FALSE(slot->get());
  EXPECT_FALSE(slot->recovery_key());
  // A wrong recovery text fails and leaves the slot locked.
  EXPECT_FALSE(slot->restore("not a recovery key"));
  // The streamed message calls restore a second time only when the assertion fails, to show its
  // error.
  ASSERT_TRUE(slot->restore(recovery)) << slot->restore(recovery).error();
  EXPECT_EQ(slot->status().to_json(), R"({"state":"ready"})");
  EXPECT_TRUE(slot->restore("anything at all"));  // open already: nothing changes
}

// Makes a uniquely named folder under the temp directory for one test's database; each caller
// removes it at the end.
std::filesystem::path fresh_folder() {
  auto folder = std::filesystem::temp_directory_path() / ("slot-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  return folder;
}

TEST(StoreSlot, WithoutAnAppDataFolderEverythingSaysSo) {
  // With no database path (nullopt) and an in-memory keychain, the status reports kind "other"
  // with a null path and start_fresh false. Both start_fresh and get return that same message.
  auto slot = std::make_shared<StoreSlot>(std::nullopt,
                                          std::make_shared<keys::OsKeychain>(std::make_shared<keys::MemoryEntries>()));
  EXPECT_EQ(slot->status().to_json(),
            R"({"state":"failed","kind":"other","message":"No app data directory","path":null,"start_fresh":false})");
  EXPECT_EQ(slot->start_fresh().error(), "No app data directory");
  EXPECT_EQ(slot->get().error(), "No app data directory");
}

TEST(StoreSlot, ConcurrentFirstCallersShareOneStoreAndAFailureIsCountedOnce) {
  const auto folder = fresh_folder();
  auto entries = std::make_shared<keys::MemoryEntries>();
  std::atomic<int> counted{0};
  {
    // The third argument is a callback run when a failure is counted; both slots in this test
    // share `counted`, so the final check covers the whole test.
    auto slot = std::make_shared<StoreSlot>(folder / "events.db", std::make_shared<keys::OsKeychain>(entries),
                                            [&] { ++counted; });
    std::shared_ptr<store::SqliteStore> a, b;
    // Both threads call get on an unopened slot at the same time; equal pointers show they
    // received one shared store.
    std::thread first([&] { a = slot->get().value(); });
    std::thread second([&] { b = slot->get().value(); });
    first.join();
    second.join();
    EXPECT_EQ(a, b);
  }
  // A keychain that lost the key: locked on every try, counted once.
  auto empty = std::make_shared<StoreSlot>(folder / "events.db",
                                           std::make_shared<keys::OsKeychain>(std::make_shared<keys::MemoryEntries>()),
                                           [&] { ++counted; });
  // The second slot opens the database the first one created, but with an empty keychain, so it
  // has no key and reports locked.
  EXPECT_EQ(nlohmann::json::parse(empty->status().to_json())["state"], "locked");
  EXPECT_FALSE(empty->get());
  // Both status and get ran into the lock, yet the callback ran only once.
  EXPECT_EQ(counted, 1);
  // Starting fresh moves the locked database aside and opens a new one.
  auto moved = empty->start_fresh();
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(*moved);
  EXPECT_TRUE(std::filesystem::is_directory(**moved));
  EXPECT_EQ(empty->status().to_json(), R"({"state":"ready"})");
  std::filesystem::remove_all(folder);
}

TEST(ChatEvents, PagesUnmergedFromASeqAndMergesTheWholeChat) {
  const auto folder = fresh_folder();
  StoreSlot slot(folder / "events.db", std::make_shared<keys::OsKeychain>(std::make_shared<keys::MemoryEntries>()));
  auto store = slot.get().value();
  const auto project = core::Uuid::random();
  const auto chat = core::Uuid::random();
  // Four records are appended to one chat; the assistant text "Hel" and "lo" are two separate
  // records.
  ASSERT_TRUE(store->append_record(chat, core::Event::SessionStarted{project, "desktop-user", "0.1.0", "m", std::nullopt}));
  ASSERT_TRUE(store->append_record(chat, core::Event::UserMessage{"Hi", {}}));
  ASSERT_TRUE(store->append_record(chat, core::Event::AssistantText{"Hel"}));
  auto last = store->append_record(chat, core::Event::AssistantText{"lo"});
  ASSERT_TRUE(last);

  // With no starting seq the whole chat comes back with adjacent assistant text merged. Its last
  // entry reads "Hello" and carries the seq of the last piece.
  auto whole = nlohmann::json::parse(chat_events(slot, project.to_string(), chat.to_string(), std::nullopt).value());
  // From seq 1 the records come back unmerged: three entries (the user message, "Hel" and "lo"),
  // so the SessionStarted record lies before seq 1.
  auto paged = nlohmann::json::parse(chat_events(slot, project.to_string(), chat.to_string(), 1).value());
  ASSERT_EQ(paged.size(), 3u);
  EXPECT_EQ(paged[1]["event"]["text"], "Hel");
  ASSERT_EQ(whole.back()["event"]["text"], "Hello");
  EXPECT_EQ(whole.back()["seq"], last->seq);
  // A starting seq past the last record gives an empty array, not an error.
  EXPECT_EQ(chat_events(slot, project.to_string(), chat.to_string(), last->seq + 1).value(), "[]");
  // A real chat asked for under a different project is refused; an unknown chat id under the right
  // project gets its own message.
  EXPECT_EQ(chat_events(slot, core::Uuid::random().to_string(), chat.to_string(), std::nullopt).error(),
            "Chat does not belong to this project");
  EXPECT_EQ(chat_events(slot, project.to_string(), core::Uuid::random().to_string(), std::nullopt).error(),
            "Chat could not be found");
  // A project id that is not a UUID fails as well.
  EXPECT_FALSE(chat_events(slot, "not-a-uuid", chat.to_string(), std::nullopt));
  // This test's hold on the store is dropped before its folder is removed.
  store.reset();
  std::filesystem::remove_all(folder);
}

TEST(ChatTitle, TrimsAndLimitsTitles) {
  struct Case {
    std::string title;
    std::string result;  // the stored title, or the refusal
  };
  const std::string hundred(100, 'a');
  // Titles are trimmed of Unicode spaces, including ideographic and no-break spaces, before
  // checking. A tab or newline anywhere is refused with the length message. The limit counts
  // characters, not bytes: 100 a's pass after trimming, 101 characters are refused, and "é" plus
  // 99 x's passes although "é" is two bytes in UTF-8.
  const std::vector<Case> cases = {
      {"   ", "Enter a chat title"},
      {"\u3000 Budget \u00a0", "Budget"},
      {"  " + hundred + " ", hundred},
      {hundred + "b", "Chat titles must be 100 characters or fewer"},
      {"a\tb", "Chat titles must be 100 characters or fewer"},
      {"a\nb", "Chat titles must be 100 characters or fewer"},
      {"é" + std::string(99, 'x'), "é" + std::string(99, 'x')},
  };
  for (const auto& c : cases) {
    auto title = chat_title(c.title);
    // A refusal's text is compared in the same field as a stored title.
    EXPECT_EQ(title ? *title : title.error(), c.result) << c.title;
  }
}

}  // namespace
}  // namespace bramble::desktop

namespace bramble::desktop {
namespace {

TEST(PathText, ReplacesInvalidBytesOnly) {
  EXPECT_EQ(path_text(std::filesystem::path("/data/Bramble Desk/é/events.db")), "/data/Bramble Desk/é/events.db");
  // Each byte that is not valid UTF-8 (0xff, and a lone 0xc3 at the end) becomes U+FFFD, written
  // EF BF BD; valid text such as "é" is kept.
  EXPECT_EQ(path_text(std::filesystem::path("/a\xff" "b\xc3")), "/a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace bramble::desktop
