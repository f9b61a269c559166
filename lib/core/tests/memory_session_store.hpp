/*
 * Keeps each session's records in a map guarded by a single mutex, so appends, reads and the test
 * controls may run from several threads. fail_next_appends sets a counter, and append consumes one
 * unit of it for each refusal before it touches any records. read and events copy records out, so
 * callers never hold references into the map.
 */
#pragma once
// A session store in memory, for tests of the loop's helpers: appends get seq 1, 2, ... per
// chat, and an append can be told to fail.
#include "bramble/core/interfaces.hpp"

#include <map>
#include <mutex>

namespace bramble::core::testing {

class MemorySessionStore final : public SessionStore {
 public:
  std::expected<std::int64_t, Failure> append(const Uuid& session, Event event) override {
    std::lock_guard lock(mutex_);
    // A refused append stores nothing, so the seq of the next successful append carries on without
    // a gap.
    if (fail_appends_ > 0) {
      --fail_appends_;
      return std::unexpected(Failure("disk_full", "the disk is full"));
    }
    auto& records = chats_[session];
    EventRecord record;
    record.session_id = session;
    // The seq is the chat's record count plus one. For example, the third append to a chat gets 3.
    record.seq = static_cast<std::int64_t>(records.size()) + 1;
    record.ts = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    record.event = std::move(event);
    records.push_back(std::move(record));
    return records.back().seq;
  }
  std::expected<std::vector<EventRecord>, Failure> read(const Uuid& session, std::int64_t from_seq) override {
    std::lock_guard lock(mutex_);
    std::vector<EventRecord> out;
    // operator[] inserts an empty list for an unknown session, so reading one yields an empty
    // result rather than an error. A from_seq of 1 or less returns every record.
    for (const auto& record : chats_[session]) {
      if (record.seq >= from_seq) out.push_back(record);
    }
    return out;
  }
  // The session argument is ignored and the list is always empty.
  std::expected<std::vector<SessionMeta>, Failure> list(const Uuid&) override { return std::vector<SessionMeta>{}; }
  // For injected failures this returns "disk_full".
  std::string error_kind(const Failure& error) const override { return error.code; }

  // Replaces any count still pending rather than adding to it.
  void fail_next_appends(int count) {
    std::lock_guard lock(mutex_);
    fail_appends_ = count;
  }
  std::vector<Event> events(const Uuid& session) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& record : chats_[session]) out.push_back(record.event);
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<Uuid, std::vector<EventRecord>> chats_;
  int fail_appends_ = 0;
};

}  // namespace bramble::core::testing
