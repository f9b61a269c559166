#pragma once
// The command dispatcher: the one entry point for the front end's named commands. Components
// register their commands by exact name; a handler takes the call's JSON arguments and replies
// once with a JSON value (or raw bytes) or an error value. Handlers run on the command pool and
// their replies are posted back to the main thread; the few short commands that must answer at
// once run inline on the main thread.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bramble/core/concurrency.hpp"
#include "bramble/desktop/command.hpp"

namespace bramble::desktop {

using CommandHandler = std::function<CommandResult(Invocation&)>;

enum class Execution { worker_pool, inline_on_main };

// The reply of one call, as the bridge sends it: the result, and for each channel argument the
// number of messages sent before the reply (the page delivers those first).
struct Reply {
  CommandResult result;
  std::map<std::uint64_t, std::uint64_t> channel_counts;
};

struct Call {
  std::string command;
  nlohmann::json args;  // an object; anything else reads as an empty object
  std::weak_ptr<Page> page;
  std::function<void(Reply)> reply;  // called once, on the main thread
};

class Dispatcher {
 public:
  Dispatcher(MainThread& main, State& state, AppHandle* app,
             std::size_t pool_threads = core::WorkerPool::default_threads());
  ~Dispatcher();

  // False when the name is taken already; the first handler stays.
  bool add(std::string name, CommandHandler handler, Execution execution = Execution::worker_pool);
  bool has(std::string_view name) const;
  std::vector<std::string> names() const;

  // Matches the name byte for byte. False, with the call dropped and no reply sent, when no
  // command has that name; true when the reply will come.
  bool dispatch(Call call);
  // `dispatch`, answering an unknown name with "Command {} not found".
  void handle(Call call);

 private:
  struct Entry {
    CommandHandler handler;
    Execution execution;
  };
  static Reply run(const Entry& entry, Invocation& invocation);

  MainThread& main_;
  State& state_;
  AppHandle* app_;
  std::map<std::string, Entry, std::less<>> table_;
  core::WorkerPool pool_;
};

}  // namespace bramble::desktop
