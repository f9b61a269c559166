/*
 * Runs one model turn for a chat. It first claims the chat so that no second turn runs on it in
 * this process, then settles any pending approval or question, then loops over steps until one of
 * them ends the turn. Each step reads the stored history that fits the context window, lets
 * pre-model hooks allow, rewrite or refuse the request, attaches images, and streams the reply
 * into the session store as events. It then runs the requested tool calls in order. Outcomes are
 * recorded as store events before they are returned, and a store failure propagates as the
 * Failure. A call that needs approval or a question to the user ends the turn to wait, and the
 * calls queued behind it are deferred.
 */
#include "bramble/core/agent_loop.hpp"

#include "bramble/core/approval_summary.hpp"
#include "bramble/core/arguments.hpp"
#include "bramble/core/context.hpp"
#include "bramble/core/images.hpp"
#include "bramble/core/loop_steps.hpp"
#include "bramble/core/projection.hpp"
#include "bramble/core/question.hpp"
#include "bramble/core/token_counter.hpp"
#include "bramble/core/tool_execution.hpp"

#include <mutex>
#include <set>

namespace bramble::core {
namespace {

using nlohmann::json;
using Outcome = std::expected<TurnOutcome, Failure>;
// Streamed assistant text is appended to the store at most about this often while the reply
// arrives, so a long reply is stored in pieces rather than only at its end.
constexpr auto kFlushInterval = std::chrono::milliseconds(100);

// The chats with a turn running in this process: a second turn on the same chat would give
// the same calls a second result.
class RunningChats {
 public:
  // Holds one chat's entry in the running set for the claim's lifetime, and the destructor removes
  // it. A claim with a null owner stands for a refused claim: it converts to false and its
  // destructor leaves the set alone, so the turn that does hold the chat keeps its entry.
  class Claim {
   public:
    Claim(RunningChats* owner, Uuid chat) : owner_(owner), chat_(chat) {}
    // Copying is deleted so that only one object ever erases the entry; claim() returns by value
    // through guaranteed copy elision, since no move is declared either.
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      if (!owner_) return;
      std::lock_guard lock(owner_->mutex_);
      owner_->chats_.erase(chat_);
    }
    explicit operator bool() const { return owner_ != nullptr; }

   private:
    RunningChats* owner_;
    Uuid chat_;
  };

  // Inserts the chat under the lock; if it was already present, the returned claim is empty and
  // the caller must not run a turn.
  Claim claim(const Uuid& chat) {
    std::lock_guard lock(mutex_);
    if (!chats_.insert(chat).second) return Claim(nullptr, chat);
    return Claim(this, chat);
  }

  // One set per process, made on first use; function-local static initialisation is thread-safe.
  static RunningChats& instance() {
    static RunningChats chats;
    return chats;
  }

 private:
  std::mutex mutex_;
  std::set<Uuid> chats_;
};

// Reduces the store's append result to success or its Failure, so callers can forward the error.
std::expected<void, Failure> append(SessionStore& store, const Uuid& session, Event event) {
  if (auto appended = store.append(session, std::move(event)); !appended) return std::unexpected(appended.error());
  return {};
}

// Appends turn_ended and gives the outcome.
Outcome end_turn(SessionStore& store, const Uuid& session, TurnEndReason reason, std::uint32_t steps) {
  if (auto appended = append(store, session, Event::TurnEnded{reason}); !appended) {
    return std::unexpected(appended.error());
  }
  return TurnOutcome{steps, reason};
}

// An error the turn records, then turn_ended {error}.
Outcome end_with_error(SessionStore& store, const Uuid& session, ErrorKind kind, std::string message,
                       std::uint32_t steps) {
  if (auto appended = append(store, session, Event::Error{kind, std::move(message), true, std::nullopt}); !appended) {
    return std::unexpected(appended.error());
  }
  return end_turn(store, session, TurnEndReason::error, steps);
}

// The ids of the given calls in order, used to close or cancel them by id.
std::vector<std::string> ids_of(std::span<const QueuedCall> calls) {
  std::vector<std::string> ids;
  for (const auto& call : calls) ids.push_back(call.id);
  return ids;
}

// One running turn: the budgets and counters that live for the whole turn.
class Turn {
 public:
  // Gathers the tool specs once, and counts the fixed cost of every request (the system text plus
  // the serialised tool specs) as overhead_, which history reading must leave room for. window_ is
  // the provider's input token limit.
  Turn(const Session& session, const Deps& deps, std::stop_token stop, const DefaultAgentLoop::Clock& clock)
      : session_(session), deps_(deps), store_(*deps.store), stop_(std::move(stop)), clock_(clock) {
    for (const auto& tool : deps_.tools) specs_.push_back(tool->spec());
    TokenCounter counter;
    write_tool_specs(counter, specs_);
    overhead_ = estimate_tokens(session_.system) + counter.tokens();
    window_ = deps_.provider->max_input_tokens();
  }

  // step_ is raised before each step, so a stop requested before a step begins reports only the
  // steps already completed (step_ - 1). With max_steps 3, steps 1 to 3 run; the fourth pass sees
  // step_ 3 >= 3 and ends with limit and 3 steps.
  Outcome run() {
    for (;;) {
      if (step_ >= deps_.max_steps) return end_turn(store_, session_.id, TurnEndReason::limit, deps_.max_steps);
      ++step_;
      if (stop_.stop_requested()) return end_turn(store_, session_.id, TurnEndReason::cancelled, step_ - 1);
      auto ended = run_step();
      if (!ended) return std::unexpected(ended.error());
      // A step that yields an outcome ends the turn; an empty optional means loop for another
      // step.
      if (*ended) return **ended;
    }
  }

 private:
  // None when the next step is to follow.
  using StepEnd = std::expected<std::optional<TurnOutcome>, Failure>;
  // The empty optional that means "continue with another step".
  static constexpr std::optional<TurnOutcome> kNextStep{};

  // Lifts a finished turn outcome, or its failure, into a step end that stops the loop.
  static StepEnd ends(Outcome outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return std::optional<TurnOutcome>{*outcome};
  }

  // Rebuilds the request from the store on every step, so the results the previous step's tools
  // appended, and any room made after an overflow, are reflected. estimate_ is kept for make_room
  // in case the provider reports an overflow.
  StepEnd run_step() {
    auto records = read_within_budget(store_, session_.id, overhead_, window_);
    if (!records) return std::unexpected(records.error());
    ModelRequest request{session_.system, to_messages(*records), specs_, deps_.max_output_tokens};
    estimate_ = estimate_request_tokens(request);
    apply_step_budget(request, step_, deps_.max_steps);

    if (auto refused = pre_model_hooks(request)) return std::move(*refused);

    // image_budget_ is the whole turn's image allowance; the amount this request used is kept so
    // that an overflow can retry with fewer images.
    auto attached = attach_images(request, session_.root, session_.linked, deps_.images, image_budget_);
    if (!attached) {
      return ends(end_with_error(store_, session_.id, ErrorKind::images,
                                 "The images for this request could not be loaded: " + attached.error().chain_text(),
                                 step_));
    }
    images_used_ = *attached;

    // The prepared request is recorded only after the hooks and images have let it through, and
    // before the provider is called.
    if (auto appended = append(store_, session_.id, Event::model_request_prepared(request.system, request.tools));
        !appended) {
      return std::unexpected(appended.error());
    }

    // Start point for both the latency and the total duration reported in the Usage event.
    request_start_ = std::chrono::steady_clock::now();
    // unless_stopped yields no value when the stop wins, which ends the turn as cancelled while
    // counting this step. A value holding an error is a provider failure before any streaming, so
    // there are no recorded calls to close.
    auto reply = unless_stopped(
        stop_, [&](std::stop_token stop) { return deps_.provider->stream(std::move(request), stop); });
    if (!reply) return ends(end_turn(store_, session_.id, TurnEndReason::cancelled, step_));
    if (!*reply) return failed_call(reply->error(), false);
    return read_reply(std::move(**reply));
  }

  // The pre-model-call hooks; none when every hook let the request through (possibly rewritten).
  std::optional<StepEnd> pre_model_hooks(ModelRequest& request) {
    // The hooks see the request as JSON; each hook in turn receives the current payload.
    HookCtx ctx{session_.root.string(), std::nullopt, std::nullopt, to_json(request), session_.id};
    for (const auto& hook : deps_.hooks) {
      if (!hook) continue;
      HookDecision decision = hook->on(HookPoint::pre_model_call, ctx, stop_);
      // A decision is recorded only when to_record yields a record for the current payload.
      if (auto record = decision.to_record(ctx.payload)) {
        Event::HookDecision event{HookPoint::pre_model_call, std::nullopt, std::move(*record), std::nullopt};
        if (auto appended = append(store_, session_.id, std::move(event)); !appended) {
          return StepEnd(std::unexpected(appended.error()));
        }
      }
      switch (decision.type) {
        case HookDecision::Type::allow:
          break;
        case HookDecision::Type::rewrite: {
          auto rewritten = model_request_from_json(decision.value);
          if (!rewritten) {
            // A rewrite that does not parse fails the turn with no calls to close, since nothing
            // has been asked of the model yet in this step.
            TurnFailure failure{std::nullopt, TurnEndReason::error, ErrorKind::pre_model_policy};
            return ends(end_failed_turn(
                store_, session_.id, {}, failure,
                "A policy hook rewrote the model request into an invalid one: " + rewritten.error().message, step_));
          }
          request = std::move(*rewritten);
          // The payload is refreshed so that later hooks see the rewritten request, not the
          // original.
          ctx.payload = to_json(request);
          break;
        }
        // require_approval is treated like deny here: the hook's reason is recorded as an error
        // and the turn ends.
        case HookDecision::Type::deny:
        case HookDecision::Type::require_approval:
          return ends(end_with_error(store_, session_.id, ErrorKind::pre_model_policy, decision.reason, step_));
      }
    }
    return std::nullopt;
  }

  // Consumes the stream item by item. Text deltas gather in text_ and are flushed at most every
  // kFlushInterval. Every other recorded event flushes pending text first, so the stored order
  // matches the stream order. A run of thinking deltas is stored as a single marker, reset by text
  // or a tool call. Tool calls are both recorded and queued in calls_, to run after the stream
  // ends.
  StepEnd read_reply(std::unique_ptr<ModelReply> reply) {
    calls_.clear();
    text_.clear();
    last_flush_ = clock_();
    bool thinking = false;
    std::optional<std::uint64_t> latency;
    for (;;) {
      auto item = reply->next(stop_);
      // The stop is checked after every next(), even when an item arrived: the reply is released,
      // the text so far is stored, and the recorded calls are closed as cancelled.
      if (stop_.stop_requested()) {
        reply.reset();
        if (auto flushed = flush_assistant_text(store_, session_.id, text_); !flushed) {
          return std::unexpected(flushed.error());
        }
        return ends(end_cancelled_turn(store_, session_.id, ids_of(calls_), step_));
      }
      if (!item) break;
      // An error mid-stream: failed_call is told the reply was streaming, so pending text is
      // flushed and the calls already recorded are closed.
      if (!*item) return failed_call(item->error(), true);
      // Latency is the time to the first item of any kind, so it is always set before the Usage
      // event below reads it.
      if (!latency) latency = elapsed_ms(request_start_);
      const ModelEvent& event = **item;
      std::expected<void, Failure> recorded;
      if (auto* text = event.get_if<ModelEvent::TextDelta>()) {
        text_ += text->text;
        thinking = false;
        // clock_ is injectable through the constructor, so the flush timing can be driven by a
        // supplied clock.
        if (clock_() - last_flush_ >= kFlushInterval) {
          recorded = flush_assistant_text(store_, session_.id, text_);
          last_flush_ = clock_();
        }
      } else if (event.get_if<ModelEvent::ThinkingDelta>()) {
        if (!thinking) {
          recorded = flush_then(Event::AssistantThinking{true, std::nullopt});
          thinking = true;
        }
      } else if (auto* reasoning = event.get_if<ModelEvent::Reasoning>()) {
        recorded = flush_then(Event::AssistantReasoning{reasoning->payload});
      } else if (auto* call = event.get_if<ModelEvent::ToolCall>()) {
        thinking = false;
        recorded = flush_then(Event::ToolCall{call->id, call->name, call->args});
        calls_.push_back(QueuedCall{call->id, call->name, call->args});
      } else if (auto* usage = event.get_if<ModelEvent::Usage>()) {
        recorded = append(store_, session_.id,
                          Event::Usage{usage->input, usage->output, usage->cache_read, usage->cache_write, *latency,
                                       elapsed_ms(request_start_)});
      }
      if (!recorded) return std::unexpected(recorded.error());
    }
    reply.reset();
    if (auto flushed = flush_assistant_text(store_, session_.id, text_); !flushed) {
      return std::unexpected(flushed.error());
    }
    // A reply without tool calls completes the turn; otherwise the calls run, and another step
    // follows unless one of them ends the turn.
    if (calls_.empty()) return ends(end_turn(store_, session_.id, TurnEndReason::complete, step_));
    return handle_calls();
  }

  // Stores pending text before the given event so that the text precedes it in the chat.
  std::expected<void, Failure> flush_then(Event event) {
    if (auto flushed = flush_assistant_text(store_, session_.id, text_); !flushed) return flushed;
    return append(store_, session_.id, std::move(event));
  }

  // Calls from a streamed reply are already recorded, so they are handed on as unrun to be closed;
  // before streaming there are none. On a context overflow, the step retries as a new step when
  // make_room frees history or fewer_images lowers the image budget. Only when neither helps does
  // the turn end as an error.
  StepEnd failed_call(const Failure& error, bool streamed) {
    if (streamed) {
      if (auto flushed = flush_assistant_text(store_, session_.id, text_); !flushed) {
        return std::unexpected(flushed.error());
      }
    }
    // calls_ is cleared after the move because a moved-from vector is left in a valid but
    // unspecified state.
    std::vector<QueuedCall> unrun = streamed ? std::move(calls_) : std::vector<QueuedCall>{};
    calls_.clear();
    if (is_context_overflow(error)) {
      if (auto closed = close_unrun_calls(store_, session_.id, unrun); !closed) return std::unexpected(closed.error());
      auto made = make_room(store_, session_.id, overhead_, window_, estimate_);
      if (!made) return std::unexpected(made.error());
      // A retry with less in the request is a new step.
      if (*made || fewer_images(image_budget_, images_used_)) return kNextStep;
      if (auto ended = end_overflowed_turn(store_, session_.id, error); !ended) return std::unexpected(ended.error());
      return std::optional<TurnOutcome>{TurnOutcome{step_, TurnEndReason::error}};
    }
    TurnFailure failure = provider_failure(error);
    return ends(end_failed_turn(store_, session_.id, unrun, failure, error.chain_text(), step_));
  }

  // A tool result the loop writes itself for a call, such as an unknown tool, a denial, an error
  // or a cancellation.
  std::expected<void, Failure> append_result(const std::string& id, json content) {
    return append(store_, session_.id, Event::ToolResult{id, false, std::move(content), {}});
  }

  // Runs the queued calls in order. A call either gets a result here and the loop moves on, or it
  // ends the step. A stop closes this call and every later one as cancelled; an approval or
  // question ends the turn with the later calls deferred; a stopped execution gives the later
  // calls cancelled results. When every call has run, another step lets the model see the results.
  StepEnd handle_calls() {
    const std::string root = session_.root.string();
    for (std::size_t i = 0; i < calls_.size(); ++i) {
      QueuedCall& call = calls_[i];
      // The calls after this one: what gets deferred or cancelled if this call ends the turn.
      std::span<const QueuedCall> later(calls_.begin() + static_cast<std::ptrdiff_t>(i) + 1, calls_.end());
      if (stop_.stop_requested()) {
        std::span<const QueuedCall> rest(calls_.begin() + static_cast<std::ptrdiff_t>(i), calls_.end());
        return ends(end_cancelled_turn(store_, session_.id, ids_of(rest), step_));
      }
      std::shared_ptr<Tool> tool = find_tool(deps_.tools, call.name);
      if (!tool) {
        if (auto appended = append_result(call.id, json{{"error", "unknown tool"}}); !appended) {
          return std::unexpected(appended.error());
        }
        continue;
      }
      // Argument checks run before any hook, so hooks only see calls that check_tool_call
      // accepted.
      if (auto refusal = check_tool_call(*tool, call.args)) {
        if (auto appended = append_invalid_call(store_, session_.id, call.id, *refusal); !appended) {
          return std::unexpected(appended.error());
        }
        continue;
      }
      const std::string name = tool->spec().name;
      ToolCtx ctx{session_.root, session_.linked, CallRef{call.id, name}, std::nullopt, session_.id};
      // Pre-tool hooks may deny the call, replace its arguments or add approval reasons; from here
      // on the arguments used are the hooks' version.
      auto pre = pre_tool_call(HookCtx{root, call.id, call.name, call.args, session_.id}, deps_.hooks, store_, stop_);
      if (!pre) return std::unexpected(pre.error());
      if (pre->denial) {
        // The denial goes back to the model as the call's result, with a hint to ask the user,
        // rather than ending the turn.
        json denied{{"denied", true}, {"policy", *pre->denial}, {"how_to_escalate", "Ask the user for approval"}};
        if (auto appended = append_result(call.id, std::move(denied)); !appended) {
          return std::unexpected(appended.error());
        }
        continue;
      }
      json args = std::move(pre->arguments);
      std::vector<std::string> reasons = std::move(pre->approval_reasons);
      // The tool's own need for approval is asked only when no hook gave a reason; either way, a
      // non-empty list sends the call to approval.
      if (reasons.empty() && tool->needs_approval(ctx, args)) reasons.emplace_back(kAlwaysNeedsApproval);

      if (!reasons.empty()) {
        // resolve works out what the call would do, for the card's summary and resolved details;
        // if it fails, the error becomes the call's result and no approval is asked.
        auto resolved = tool->resolve(ctx, args, stop_);
        if (!resolved) {
          if (auto appended = append_result(call.id, json{{"error", resolved.error().message}}); !appended) {
            return std::unexpected(appended.error());
          }
          continue;
        }
        Event::ApprovalRequested request;
        request.id = call.id;
        request.kind = call.name;
        request.summary = approval_summary(call.name, args, *resolved);
        if (auto preview = approval_preview(args)) request.preview = FileRef{*preview, std::nullopt};
        request.justification = approval_justification(args);
        request.reasons = std::move(reasons);
        request.resolved = std::move(*resolved);
        request.args = args;
        request.tainted = question::outside_taint(deps_, session_.id, call.id);
        return wait_for_user(std::move(request), later, TurnEndReason::awaiting_approval);
      }

      // A question is asked only when no approval was needed, because an approval returns first.
      if (call.name == question::kAskUserTool) {
        auto card = question::card(args);
        if (!card) {
          if (auto appended = append_invalid_call(store_, session_.id, call.id, card.error()); !appended) {
            return std::unexpected(appended.error());
          }
          continue;
        }
        Event::QuestionAsked asked{call.id, std::move(*card), question::outside_taint(deps_, session_.id, call.id)};
        return wait_for_user(std::move(asked), later, TurnEndReason::awaiting_user);
      }

      // Only calls that passed every check and need nothing from the user are executed here.
      auto ran = execute_call(call.id, std::move(args), *tool, ctx, deps_, stop_, session_.id);
      if (!ran) return std::unexpected(ran.error());
      // After a stopped execution, each later call gets a cancelled result so that every recorded
      // call has one; then the turn ends cancelled.
      if (*ran == CallEnd::stopped) {
        for (const auto& rest : later) {
          if (auto appended = append_result(rest.id, cancelled_content()); !appended) {
            return std::unexpected(appended.error());
          }
        }
        return ends(end_turn(store_, session_.id, TurnEndReason::cancelled, step_));
      }
    }
    return kNextStep;
  }

  // Records the card, defers the calls queued behind it and ends the turn to wait.
  StepEnd wait_for_user(Event card, std::span<const QueuedCall> later, TurnEndReason reason) {
    if (auto appended = append(store_, session_.id, std::move(card)); !appended) {
      return std::unexpected(appended.error());
    }
    if (auto deferred = defer_queued_calls(store_, session_.id, later); !deferred) {
      return std::unexpected(deferred.error());
    }
    return ends(end_turn(store_, session_.id, reason, step_));
  }

  const Session& session_;
  const Deps& deps_;
  SessionStore& store_;
  std::stop_token stop_;
  const DefaultAgentLoop::Clock& clock_;
  std::vector<ToolSpec> specs_;
  std::uint64_t overhead_ = 0;
  std::uint64_t window_ = 0;
  // Kept per turn, not per step, so a lowering after an overflow carries into the retry.
  std::uint64_t image_budget_ = kImageBudgetPerTurn;
  std::uint64_t images_used_ = 0;
  std::uint64_t estimate_ = 0;
  std::uint32_t step_ = 0;
  std::chrono::steady_clock::time_point request_start_{};
  std::chrono::steady_clock::time_point last_flush_{};
  // The current reply's calls, cleared at the start of each reply.
  std::vector<QueuedCall> calls_;
  std::string text_;
};

}  // namespace

// The default clock is the steady clock; the other constructor lets a caller supply its own.
DefaultAgentLoop::DefaultAgentLoop() : DefaultAgentLoop([] { return std::chrono::steady_clock::now(); }) {}

DefaultAgentLoop::DefaultAgentLoop(Clock clock) : clock_(std::move(clock)) {}

std::expected<TurnOutcome, Failure> DefaultAgentLoop::run_turn(const Session& session, const Deps& deps,
                                                               std::stop_token stop) const {
  // The claim lives until run_turn returns, covering the pending check and every step, so a
  // concurrent second turn on the chat fails with turn_running.
  auto claim = RunningChats::instance().claim(session.id);
  if (!claim) return std::unexpected(Failure("turn_running", std::string(kTurnAlreadyRunning)));
  // A pending approval or question is settled first; when that alone yields an outcome, no new
  // step runs.
  auto pending = resolve_pending_interaction(session, deps, stop);
  if (!pending) return std::unexpected(pending.error());
  if (*pending) return **pending;
  return Turn(session, deps, stop, clock_).run();
}

}  // namespace bramble::core
