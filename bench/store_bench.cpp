// The encrypted store's hot paths on a real encrypted database in a temporary folder: appending
// a normal and a durable event, reading a chat of 10,000 events, listing 1,000 chats, and the two
// searches over 1,000 chats holding 100,000 events.
#include <benchmark/benchmark.h>

#include <bramble/core/event.hpp>
#include <bramble/core/uuid.hpp>
#include <bramble/keys/install_key.hpp>
#include <bramble/store/store.hpp>

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
using bramble::core::Event;
using bramble::core::Uuid;

// Owns a fresh encrypted store in its own temporary folder and removes the folder when destroyed.
// The * and -> operators reach the store itself.
class BenchStore {
 public:
  BenchStore() {
    std::string pattern = (fs::temp_directory_path() / "bramble-store-bench-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place and creates the folder, so it needs the writable buffer
    // that data() gives.
    dir_ = mkdtemp(pattern.data());
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = 7;
    // The database is opened with the key that this InstallKey gives from fixed bytes, so every
    // run opens it the same way.
    bramble::keys::InstallKey key{std::span<const std::uint8_t, 32>(bytes)};
    auto opened = bramble::store::SqliteStore::open(dir_ / "events.db", key.database_key());
    // A store that does not open leaves nothing to measure, so the process stops.
    if (!opened) std::abort();
    store_ = std::move(*opened);
  }
  ~BenchStore() {
    // The store is released before its folder is removed. Any error from the removal is ignored.
    store_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  bramble::store::SqliteStore& operator*() { return *store_; }
  bramble::store::SqliteStore* operator->() { return store_.get(); }

 private:
  fs::path dir_;
  std::shared_ptr<bramble::store::SqliteStore> store_;
};

// Every chat started here belongs to this project, and list_chats and both searches filter by it.
const Uuid kProject = *Uuid::parse("11111111-1111-4111-8111-111111111111");

Event started() { return Event::SessionStarted{kProject, "desktop-user", "0.9.0", "model", std::nullopt}; }
Event reply_text(int i) { return Event::AssistantText{"A reply of ordinary length, number " + std::to_string(i) + "."}; }

void BM_AppendNormal(benchmark::State& state) {
  BenchStore store;
  const Uuid chat = Uuid::random();
  (void)store->append_record(chat, started());
  int i = 0;
  for (auto _ : state) {
    auto record = store->append_record(chat, reply_text(i++));
    if (!record) state.SkipWithError(record.error().full_message().c_str());
  }
}
// Each benchmark runs three times and reports only the aggregates of those runs.
BENCHMARK(BM_AppendNormal)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The loop matches the one above but appends a tool result, the durable event of the two. A failed
// append marks the run skipped.
void BM_AppendDurable(benchmark::State& state) {
  BenchStore store;
  const Uuid chat = Uuid::random();
  (void)store->append_record(chat, started());
  int i = 0;
  for (auto _ : state) {
    Event result = Event::ToolResult{"call-" + std::to_string(i++), true, {{"ok", true}}, {}};
    auto record = store->append_record(chat, std::move(result));
    if (!record) state.SkipWithError(record.error().full_message().c_str());
  }
}
BENCHMARK(BM_AppendDurable)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_ReadChat10k(benchmark::State& state) {
  BenchStore store;
  const Uuid chat = Uuid::random();
  // The setup appends run between BEGIN and COMMIT on the store's connection, so they reach the
  // database as one transaction. Only the reads after COMMIT are timed.
  store->with_connection([](bramble::store::Connection& c) { (void)c.exec("BEGIN"); });
  (void)store->append_record(chat, started());
  // The pattern repeats every ten events. An i ending in 1 is a user message, an i ending in 0 is
  // a turn end, and the rest are replies. Together with the start event the chat holds exactly
  // 10,000 events, which the timed read checks.
  for (int i = 1; i < 10'000; ++i) {
    if (i % 10 == 1) {
      (void)store->append_record(chat, Event::UserMessage{"A question from the user, number " + std::to_string(i), {}});
    } else if (i % 10 == 0) {
      (void)store->append_record(chat, Event::TurnEnded{bramble::core::TurnEndReason::complete});
    } else {
      (void)store->append_record(chat, reply_text(i));
    }
  }
  store->with_connection([](bramble::store::Connection& c) { (void)c.exec("COMMIT"); });
  for (auto _ : state) {
    auto records = store->read_chat(chat, 0);
    if (!records || records->size() != 10'000) state.SkipWithError("the chat did not read whole");
    benchmark::DoNotOptimize(records);
  }
}
BENCHMARK(BM_ReadChat10k)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_List1000Chats(benchmark::State& state) {
  BenchStore store;
  store->with_connection([](bramble::store::Connection& c) { (void)c.exec("BEGIN"); });
  // Each chat gets four events (start, question, reply and turn end), so each of the 1000 chats
  // holds one finished turn.
  for (int i = 0; i < 1000; ++i) {
    const Uuid chat = Uuid::random();
    (void)store->append_record(chat, started());
    (void)store->append_record(chat, Event::UserMessage{"What is on my calendar for day " + std::to_string(i), {}});
    (void)store->append_record(chat, reply_text(i));
    (void)store->append_record(chat, Event::TurnEnded{bramble::core::TurnEndReason::complete});
  }
  store->with_connection([](bramble::store::Connection& c) { (void)c.exec("COMMIT"); });
  for (auto _ : state) {
    auto chats = store->list_chats(kProject);
    if (!chats || chats->size() != 1000) state.SkipWithError("the list is incomplete");
    benchmark::DoNotOptimize(chats);
  }
}
BENCHMARK(BM_List1000Chats)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

// 1,000 chats of 100 events each: messages, replies of finished turns and tool results.
BenchStore& search_store() {
  // Built once on first use and shared by both searches, so the 100,000 appends are not repeated
  // per benchmark.
  static BenchStore* store = [] {
    auto* made = new BenchStore;
    (*made)->with_connection([](bramble::store::Connection& c) { (void)c.exec("BEGIN"); });
    static const char* const topics[] = {"budget", "invoice", "holiday", "meeting", "report",
                                         "garden", "recipe",  "contract", "flight", "museum"};
    for (int chat_number = 0; chat_number < 1000; ++chat_number) {
      const Uuid chat = Uuid::random();
      (void)(*made)->append_record(chat, started());
      for (int i = 1; i < 100; ++i) {
        // The topic depends on both the chat and the event number, and i runs through every
        // remainder, so every chat holds all ten topics. In chat 0, event 1 is about "invoice" and
        // event 2 about "holiday".
        const std::string topic = topics[(chat_number + i) % 10];
        Event event;
        // Events cycle through message, reply, tool result and turn end. Turns end at i = 4, 8, …
        // 96, so the 99 events after the start make 24 full turns and three trailing events.
        switch (i % 4) {
          case 1: event = Event::UserMessage{"Could you look at the " + topic + " notes from week " + std::to_string(i), {}}; break;
          case 2: event = Event::AssistantText{"Here is what the " + topic + " notes say about item " + std::to_string(i)}; break;
          case 3: event = Event::ToolResult{"call", true, {{"text", "the " + topic + " file, line " + std::to_string(i)}}, {}}; break;
          default: event = Event::TurnEnded{bramble::core::TurnEndReason::complete}; break;
        }
        (void)(*made)->append_record(chat, std::move(event));
      }
    }
    (*made)->with_connection([](bramble::store::Connection& c) { (void)c.exec("COMMIT"); });
    return made;
  }();
  return *store;
}

void BM_SearchEvents(benchmark::State& state) {
  auto& store = search_store();
  for (auto _ : state) {
    // The query's words both occur in the stored text: "invoice" is one of the topics and "notes"
    // is in every message and reply.
    auto hits = store->search(kProject, "invoice notes", 40);
    if (!hits || hits->empty()) state.SkipWithError("no hits");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchEvents)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_SearchChats(benchmark::State& state) {
  auto& store = search_store();
  // A fresh random id names the chat doing the asking, so it is none of the stored chats.
  const Uuid asking = Uuid::random();
  for (auto _ : state) {
    auto hits = store->search_chats(kProject, asking, "invoice notes", std::nullopt, std::nullopt, 20);
    if (!hits || hits->empty()) state.SkipWithError("no hits");
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_SearchChats)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
