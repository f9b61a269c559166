#pragma once
// The session store a running chat turn writes through: every append goes to the encrypted
// store, then its UI record goes at once to the front end's channel, and the first and last
// sequence numbers streamed in the turn are kept for the command's reply. Turn failures, turn
// ends and model usage are handed to the program's log and failure counters.
#include <bramble/core/interfaces.hpp>
#include <bramble/store/store.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace bramble::turn {

// Where a turn's records and facts go besides the store. Every member may be empty.
struct TurnSinks {
  // The UI record's compact JSON body; false when the front end is gone (ignored).
  std::function<bool(const std::string& body)> channel;
  // Every event about to be appended, for the failure counters.
  std::function<void(const core::Event&)> count;
  // A stored usage, error or turn_ended event of the chat, for the app log.
  std::function<void(const core::Uuid& chat, const core::Event&)> log;
};

// The reply of run_turn: {"session_id","first_seq","last_seq"} in that order.
struct TurnResponse {
  std::string session_id;
  std::uint64_t first_seq = 0;
  std::uint64_t last_seq = 0;
  std::string to_json() const;
  bool operator==(const TurnResponse&) const = default;
};

class TurnLog final : public core::SessionStore {
 public:
  TurnLog(std::shared_ptr<store::SqliteStore> store, core::Uuid session, TurnSinks sinks);

  std::expected<std::int64_t, core::Failure> append(const core::Uuid& session, core::Event event) override;
  std::expected<std::vector<core::EventRecord>, core::Failure> read(const core::Uuid& session,
                                                                    std::int64_t from_seq) override;
  std::expected<std::vector<core::SessionMeta>, core::Failure> list(const core::Uuid& project) override;
  std::string error_kind(const core::Failure& error) const override;

  TurnResponse response() const;
  const core::Uuid& session() const { return session_; }
  const std::shared_ptr<store::SqliteStore>& store() const { return store_; }

 private:
  std::shared_ptr<store::SqliteStore> store_;
  core::Uuid session_;
  TurnSinks sinks_;
  std::atomic<std::uint64_t> first_seq_{0};
  std::atomic<std::uint64_t> last_seq_{0};
};

}  // namespace bramble::turn
