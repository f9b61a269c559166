/*
 * Wraps the SQLite store for one turn's session. Each append writes to the store and fans the
 * event out to optional sinks, and for UI-visible records of the turn's own session it keeps the
 * first and last sequence numbers that response returns. read, list and error_kind pass straight
 * through to the store.
 */
#include "bramble/turn/turn_log.hpp"

#include <bramble/core/json_text.hpp>
#include <bramble/core/ui_record.hpp>

namespace bramble::turn {

std::string TurnResponse::to_json() const {
  std::string out = "{\"session_id\":";
  core::append_json_string(out, session_id);
  out += ",\"first_seq\":" + std::to_string(first_seq) + ",\"last_seq\":" + std::to_string(last_seq) + "}";
  return out;
}

TurnLog::TurnLog(std::shared_ptr<store::SqliteStore> store, core::Uuid session, TurnSinks sinks)
    : store_(std::move(store)), session_(session), sinks_(std::move(sinks)) {}

// count sees every event before it is stored, even one whose append then fails; log sees only
// usage, error and turn-end events, and only after they are stored.
std::expected<std::int64_t, core::Failure> TurnLog::append(const core::Uuid& session, core::Event event) {
  const bool logged = event.is<core::Event::Usage>() || event.is<core::Event::Error>() ||
                      event.is<core::Event::TurnEnded>();
  if (sinks_.count) sinks_.count(event);
  auto record = store_->append_record(session, std::move(event));
  if (!record) return std::unexpected(store::to_failure(record.error()));
  if (logged && sinks_.log) sinks_.log(session, record->event);
  // Records of another session are stored but are neither sent to the channel nor counted in the
  // response. first_seq is set once, by compare-and-swap from 0, while last_seq moves on each
  // time: UI records 41, 42 and 45 give first 41 and last 45, and 0 means none was shown.
  if (session == session_) {
    if (auto ui = core::ui_record(*record)) {
      if (sinks_.channel) (void)sinks_.channel(core::write_ui_record(*ui));
      const auto seq = static_cast<std::uint64_t>(record->seq);
      std::uint64_t unset = 0;
      first_seq_.compare_exchange_strong(unset, seq);
      last_seq_.store(seq);
    }
  }
  return record->seq;
}

std::expected<std::vector<core::EventRecord>, core::Failure> TurnLog::read(const core::Uuid& session,
                                                                           std::int64_t from_seq) {
  return store_->read(session, from_seq);
}

std::expected<std::vector<core::SessionMeta>, core::Failure> TurnLog::list(const core::Uuid& project) {
  return store_->list(project);
}

std::string TurnLog::error_kind(const core::Failure& error) const { return store_->error_kind(error); }

TurnResponse TurnLog::response() const {
  return {session_.to_string(), first_seq_.load(std::memory_order_acquire), last_seq_.load(std::memory_order_acquire)};
}

}  // namespace bramble::turn
