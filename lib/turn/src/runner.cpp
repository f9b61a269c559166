/*
 * Runs one turn end to end. It registers the turn under its id, takes the session id from the
 * request or makes a random one, attaches the chat's store so a Stop can reach it, then runs
 * set_up_turn on the blocking worker pool. If a Stop arrived during setup it records a cancelled
 * end, otherwise it drives the agent loop. The registration guard is dropped after the log's
 * response is read and before reply_ended reports the reason and elapsed time.
 */
#include "bramble/turn/runner.hpp"

#include <bramble/core/concurrency.hpp>

#include "bramble/turn/project.hpp"

namespace bramble::turn {
namespace {

// A blocking job's result, or the sentence for a job that threw.
template <class F>
auto on_blocking_pool(F&& job) -> std::expected<std::invoke_result_t<F>, std::string> {
  // future.get rethrows whatever the job threw; every exception collapses into the one fixed
  // kJobPanicked sentence, and the original message is lost.
  auto future = core::WorkerPool::blocking().submit(std::forward<F>(job));
  try {
    return future.get();
  } catch (...) {
    return std::unexpected(std::string(kJobPanicked));
  }
}

}  // namespace

std::expected<TurnResponse, std::string> run_turn(const RunTurnArgs& args, const RunnerEnv& env) {
  const auto started = std::chrono::steady_clock::now();
  // A registry passed in the environment takes the place of the process-wide one.
  core::RunningTurns& registry = env.registry ? *env.registry : core::RunningTurns::global();
  core::Registered registered = registry.register_turn(args.turn_id);

  // A request without session_id starts a new chat under a random id; a malformed one is refused
  // before any setup, and returning drops the registration.
  core::Uuid session = core::Uuid::random();
  if (args.session_id) {
    auto read = read_uuid(*args.session_id);
    if (!read) return std::unexpected(read.error());
    session = *read;
  }
  // A chat whose scheduled run is going is refused here once the scheduler is part of the build.
  if (args.task_id) return std::unexpected(std::string(kNoSuchTask));

  // Attach the chat so that a Stop can close its approved calls, and so that a second turn on
  // the same chat is refused before anything is recorded.
  auto opened = on_blocking_pool([&] { return env.setup.store->get(); });
  // If opening the store fails or yields nothing, attaching is skipped; set_up_turn opens the
  // store again and reports that failure itself.
  if (opened && *opened) {
    if (auto attached = registered.attach(**opened, session); !attached) {
      return std::unexpected(attached.error().message);
    }
  }

  TurnRequest request{args.root,
                      args.project_id,
                      args.text,
                      args.attachments,
                      args.model.value_or(std::string(kDefaultModel)),
                      std::nullopt,
                      session,
                      env.account};
  auto setup = on_blocking_pool([&] { return set_up_turn(std::move(request), env.setup); });
  if (!setup) return std::unexpected(setup.error());
  // A plain string is a setup failure that was not recorded. A TurnResponse means setup already
  // ended the turn in the chat, so it is reported to reply_ended as an error but returned as a
  // normal response.
  if (auto* error = std::get_if<std::string>(&*setup)) return std::unexpected(*error);
  if (auto* finished = std::get_if<TurnResponse>(&*setup)) {
    if (env.reply_ended) {
      env.reply_ended(session, args.root, core::TurnEndReason::error,
                      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
    }
    return *finished;
  }
  ReadyTurn ready = std::move(std::get<ReadyTurn>(*setup));
  TurnLog& log = *ready.log;

  std::optional<core::TurnEndReason> reason;
  std::optional<std::string> failure;
  // A Stop that came in during setup means the loop never runs: approved calls are closed, then a
  // cancelled turn end is appended, and the first step that fails becomes the failure.
  if (registered.stopped()) {
    if (auto closed = core::close_approved_calls(log, session); !closed) {
      failure = closed.error().message;
    } else if (auto ended = log.append(session, core::Event::TurnEnded{core::TurnEndReason::cancelled}); !ended) {
      failure = ended.error().message;
    } else {
      reason = core::TurnEndReason::cancelled;
    }
  } else {
    // A function-local static, built once on first use, used whenever the environment supplies no
    // loop.
    static const core::DefaultAgentLoop default_loop;
    const core::DefaultAgentLoop& loop = env.loop ? *env.loop : default_loop;
    try {
      auto outcome = loop.run_turn(ready.turn.session, ready.turn.deps, registered.token());
      if (outcome) {
        reason = outcome->reason;
      } else {
        failure = outcome.error().message;
      }
    } catch (...) {
      // An exception from the loop is written to the chat as an internal error event followed by
      // an error turn end, so the chat is not left without an end; panicked is told before
      // anything is appended.
      if (env.panicked) env.panicked(session);
      core::Event::Error error{core::ErrorKind::unknown, std::string(kInternalError), true, std::nullopt};
      if (auto appended = log.append(session, std::move(error)); !appended) {
        failure = appended.error().message;
      } else if (auto ended = log.append(session, core::Event::TurnEnded{core::TurnEndReason::error}); !ended) {
        failure = ended.error().message;
      } else {
        reason = core::TurnEndReason::error;
      }
    }
  }
  TurnResponse response = log.response();
  // Dropping the guard unregisters the turn (and after a Stop closes approved calls).
  { core::Registered done = std::move(registered); }
  if (env.reply_ended) {
    // Any failure is reported as an error end; otherwise one of the branches above has set reason.
    // The root reported here is the canonical root from the project settings, not args.root.
    env.reply_ended(session, ready.turn.session.root.string(), failure ? core::TurnEndReason::error : *reason,
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  }
  if (failure) return std::unexpected(*failure);
  return response;
}

}  // namespace bramble::turn
