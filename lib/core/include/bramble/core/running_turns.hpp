#pragma once
// The running turns of the process, so that the Stop button reaches the turn it belongs to:
// turn id → the turn's stop source. A Stop that arrives before its turn registers (the two
// commands travel separately) is kept for 120 seconds, at most 256 of them, and applied when
// that turn registers. When a stopped turn's guard is dropped, approvals the user granted but
// whose calls never got a result are closed in the chat's log.
#include "bramble/core/failure.hpp"
#include "bramble/core/interfaces.hpp"
#include "bramble/core/uuid.hpp"

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace bramble::core {

inline constexpr std::chrono::seconds kEarlyCancelLifetime{120};
inline constexpr std::size_t kMaxEarlyCancels = 256;
inline constexpr std::string_view kCancelledApprovedCall =
    "Cancelled: the user pressed Stop before this approved call ran. It did not run.";

class RunningTurns;

// A registered turn. Dropping it unregisters the turn and, when the turn was stopped and its
// chat is attached, closes the chat's approved calls that have no result yet (a failure there
// goes to standard error only).
class Registered {
 public:
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;
  Registered(Registered&& other) noexcept;
  Registered& operator=(Registered&&) = delete;
  ~Registered();

  const std::string& id() const { return id_; }
  // The turn's Stop: hand it to the loop.
  std::stop_token token() const { return source_.get_token(); }
  bool stopped() const { return source_.stop_requested(); }

  // The chat the turn runs in and the store its approved calls are closed in after a Stop,
  // given once the turn has passed its checks and before anything is recorded. Refused while
  // another registered turn is attached to the same chat, so that two interactive turns
  // never run on one chat at once.
  std::expected<void, Failure> attach(std::shared_ptr<SessionStore> store, const Uuid& session);

 private:
  friend class RunningTurns;
  Registered(RunningTurns* owner, std::string id, std::stop_source source)
      : owner_(owner), id_(std::move(id)), source_(std::move(source)) {}

  RunningTurns* owner_;
  std::string id_;
  std::stop_source source_;
  std::shared_ptr<SessionStore> store_;
  std::optional<Uuid> session_;
};

class RunningTurns {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  RunningTurns();
  explicit RunningTurns(Clock clock);
  RunningTurns(const RunningTurns&) = delete;
  RunningTurns& operator=(const RunningTurns&) = delete;

  // The process's registry.
  static RunningTurns& global();

  // Registers the turn with a fresh stop source, already stopped when a Stop for this id came
  // less than 120 seconds ago. A turn registered under the same id before is replaced (not
  // stopped).
  Registered register_turn(std::string turn_id);
  // Stops the running turn with this id, or remembers the Stop for a turn yet to register.
  void cancel(std::string_view turn_id);

  bool is_running(std::string_view turn_id) const;
  std::size_t early_cancel_count() const;
  bool has_early_cancel(std::string_view turn_id) const;

 private:
  friend class Registered;
  void unregister(const Registered& turn);
  std::expected<void, Failure> attach(const Registered& turn, const Uuid& session);

  struct Running {
    std::stop_source source;
    std::optional<Uuid> session;
  };

  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Running, std::less<>> running_;
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> early_cancels_;
};

// Writes a result for every approved call of the chat that has none: outcome unknown for a call
// that had started, "Cancelled: …" for one that had not, in the order of their approvals.
std::expected<void, Failure> close_approved_calls(SessionStore& store, const Uuid& session);

}  // namespace bramble::core
