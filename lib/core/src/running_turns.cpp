/*
 * Tracks which turns are running so that a cancel by turn id can stop them, and remembers cancels
 * that arrive before their turn registers. register_turn returns a Registered guard that holds the
 * turn's stop source. The guard's destructor unregisters the turn and, if a stop was requested,
 * writes results for approved calls left unanswered. attach links a turn to a session and refuses
 * if another turn is already running there. One mutex guards both the running map and the
 * early-cancel map, and every RunningTurns method that touches them takes it.
 */
#include "bramble/core/running_turns.hpp"

#include "bramble/core/agent_loop.hpp"
#include "bramble/core/projection.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>
#include <vector>

namespace bramble::core {

using nlohmann::json;

// Moving clears the source's owner, so only the moved-to guard unregisters and runs the closing
// step.
Registered::Registered(Registered&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      id_(std::move(other.id_)),
      source_(std::move(other.source_)),
      store_(std::move(other.store_)),
      session_(std::move(other.session_)) {}

Registered::~Registered() {
  if (!owner_) return;
  owner_->unregister(*this);
  // The closing step runs only when a store and session were attached and a stop was requested. A
  // failure there is only printed, because a destructor cannot return it.
  if (!store_ || !session_ || !source_.stop_requested()) return;
  if (auto closed = close_approved_calls(*store_, *session_); !closed) {
    std::fprintf(stderr, "A stopped turn's approved calls could not be closed: %s\n", closed.error().message.c_str());
  }
}

std::expected<void, Failure> Registered::attach(std::shared_ptr<SessionStore> store, const Uuid& session) {
  if (auto claimed = owner_->attach(*this, session); !claimed) return claimed;
  store_ = std::move(store);
  session_ = session;
  return {};
}

RunningTurns::RunningTurns() : RunningTurns([] { return std::chrono::steady_clock::now(); }) {}

RunningTurns::RunningTurns(Clock clock) : clock_(std::move(clock)) {}

RunningTurns& RunningTurns::global() {
  static RunningTurns turns;
  return turns;
}

// An early cancel younger than kEarlyCancelLifetime makes the turn start already stopped. An
// expired early cancel is dropped without effect. insert_or_assign replaces any older entry under
// the same id, and the session stays unset until attach.
Registered RunningTurns::register_turn(std::string turn_id) {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  std::stop_source source;
  if (auto early = early_cancels_.find(turn_id); early != early_cancels_.end()) {
    if (now - early->second < kEarlyCancelLifetime) source.request_stop();
    early_cancels_.erase(early);
  }
  running_.insert_or_assign(turn_id, Running{source, std::nullopt});
  return Registered(this, std::move(turn_id), std::move(source));
}

// If the turn is running, its stop is requested and nothing else happens. Otherwise the cancel is
// remembered: expired entries are pruned first, and if the map is still at kMaxEarlyCancels and
// the id is new, the entry with the oldest timestamp is evicted. Cancelling the same id again only
// refreshes its timestamp.
void RunningTurns::cancel(std::string_view turn_id) {
  std::lock_guard lock(mutex_);
  auto now = clock_();
  if (auto running = running_.find(turn_id); running != running_.end()) {
    running->second.source.request_stop();
    return;
  }
  std::erase_if(early_cancels_, [&](const auto& entry) { return now - entry.second >= kEarlyCancelLifetime; });
  if (early_cancels_.size() >= kMaxEarlyCancels && !early_cancels_.contains(turn_id)) {
    auto oldest = std::ranges::min_element(early_cancels_, {}, [](const auto& entry) { return entry.second; });
    early_cancels_.erase(oldest);
  }
  early_cancels_.insert_or_assign(std::string(turn_id), now);
}

bool RunningTurns::is_running(std::string_view turn_id) const {
  std::lock_guard lock(mutex_);
  return running_.contains(turn_id);
}

std::size_t RunningTurns::early_cancel_count() const {
  std::lock_guard lock(mutex_);
  return early_cancels_.size();
}

bool RunningTurns::has_early_cancel(std::string_view turn_id) const {
  std::lock_guard lock(mutex_);
  return early_cancels_.contains(turn_id);
}

void RunningTurns::unregister(const Registered& turn) {
  std::lock_guard lock(mutex_);
  // A later turn registered under the same id keeps its entry.
  if (auto running = running_.find(turn.id_); running != running_.end() && running->second.source == turn.source_) {
    running_.erase(running);
  }
}

// The stop source identifies a registration, so a turn that is already attached to this session
// passes the check. The session is recorded only if the entry under the turn's id still belongs to
// this turn.
std::expected<void, Failure> RunningTurns::attach(const Registered& turn, const Uuid& session) {
  std::lock_guard lock(mutex_);
  for (const auto& [id, running] : running_) {
    if (running.session == session && running.source != turn.source_) {
      return std::unexpected(Failure("turn_running", std::string(kTurnAlreadyRunning)));
    }
  }
  if (auto running = running_.find(turn.id_); running != running_.end() && running->second.source == turn.source_) {
    running->second.session = session;
  }
  return {};
}

// Reads the whole session from position 0 and collects the ids of started and answered calls. Each
// approved ApprovalResolved without a ToolResult then gets one.
std::expected<void, Failure> close_approved_calls(SessionStore& store, const Uuid& session) {
  auto records = store.read(session, 0);
  if (!records) return std::unexpected(records.error());
  std::unordered_set<std::string> started, answered;
  for (const auto& record : *records) {
    if (auto* s = record.event.get_if<Event::ExecutionStarted>()) started.insert(s->id);
    if (auto* r = record.event.get_if<Event::ToolResult>()) answered.insert(r->id);
  }
  std::vector<std::string> open;
  for (const auto& record : *records) {
    auto* resolved = record.event.get_if<Event::ApprovalResolved>();
    // Inserting into answered also skips any later approval with the same id, so each call is
    // closed at most once.
    if (resolved && resolved->approved && answered.insert(resolved->id).second) open.push_back(resolved->id);
  }
  for (const auto& id : open) {
    // A call that had started may have had effects, so it gets an unknown outcome. A call that
    // never started gets a cancelled error.
    json content = started.contains(id) ? unknown_outcome(kDefaultOutcomeCheck) : json{{"error", kCancelledApprovedCall}};
    // The loop stops at the first failed append, and results written before it remain.
    if (auto appended = store.append(session, Event::ToolResult{id, false, std::move(content), {}}); !appended) {
      return std::unexpected(appended.error());
    }
  }
  return {};
}

}  // namespace bramble::core
