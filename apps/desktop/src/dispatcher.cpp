/*
 * Maps command names to handlers and runs each call either inline on the main thread or on a
 * worker pool. Pool results are posted back, so the reply always runs on the main thread. Every
 * reply carries the send count of each channel the handler requested.
 */
#include "bramble/desktop/dispatcher.hpp"

#include <exception>
#include "bramble/desktop/text_format.hpp"

#include "bramble/desktop/app_log.hpp"
#include "bramble/desktop/crash.hpp"
#include "bramble/desktop/diagnostics.hpp"

namespace bramble::desktop {

Dispatcher::Dispatcher(MainThread& main, State& state, AppHandle* app, std::size_t pool_threads)
    : main_(main), state_(state), app_(app), pool_(pool_threads) {}

Dispatcher::~Dispatcher() = default;

// The first registration wins; a duplicate name returns false and changes nothing.
bool Dispatcher::add(std::string name, CommandHandler handler, Execution execution) {
  return table_.try_emplace(std::move(name), Entry{std::move(handler), execution}).second;
}

bool Dispatcher::has(std::string_view name) const { return table_.contains(name); }

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : table_) names.push_back(name);
  return names;
}

// The reply starts as an error and is replaced by the handler's result. An exception is reported
// with fatal set only when running on the main thread.
Reply Dispatcher::run(const Entry& entry, Invocation& invocation) {
  Reply reply{std::unexpected(CommandError{}), {}};
  try {
    reply.result = entry.handler(invocation);
  } catch (...) {
    // A body that throws is a contained panic: logged, and the caller gets the fixed sentence.
    diagnostics::crash::report_panic(diagnostics::log::Code::location("unknown", 0),
                                     diagnostics::crash::on_main_thread());
    reply.result = std::unexpected(
        sentence(diagnostics::join_failed(diagnostics::JoinFailure::panicked)));
  }
  // Keyed by channel id; two channels with the same id leave only the count of the later one.
  for (const auto& channel : invocation.channels()) reply.channel_counts[channel.id()] = channel.sent();
  return reply;
}

bool Dispatcher::dispatch(Call call) {
  auto found = table_.find(call.command);
  if (found == table_.end()) return false;
  const Entry& entry = found->second;
  auto invocation = std::make_shared<Invocation>(std::move(call.command), std::move(call.args),
                                                 call.page, main_, state_, app_);
  if (entry.execution == Execution::inline_on_main) {
    call.reply(run(entry, *invocation));
    return true;
  }
  // this and entry are captured by reference, so the Dispatcher and its table must outlive every
  // submitted job.
  pool_.submit([this, &entry, invocation, reply = std::move(call.reply)]() mutable {
    auto answer = std::make_shared<Reply>(run(entry, *invocation));
    main_.post([reply = std::move(reply), answer] { reply(std::move(*answer)); });
  });
  return true;
}

// reply and name are copied before call is moved away, so an unknown command can still be
// answered.
void Dispatcher::handle(Call call) {
  auto reply = call.reply;
  std::string name = call.command;
  if (!dispatch(std::move(call))) {
    reply(Reply{std::unexpected(sentence(format_text("Command {} not found", name))), {}});
  }
}

}  // namespace bramble::desktop
