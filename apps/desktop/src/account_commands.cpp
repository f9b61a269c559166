/*
 * Connects the account client to the app. start_accounts builds an AccountHolder whose client
 * opens the database through the store slot and sends its events to every window.
 * register_account_commands adds the five account_* commands. Each command finds the holder in the
 * managed state, runs its account function on the blocking worker pool while the calling thread
 * waits, and turns the client's result into a JSON reply or a JSON error.
 */
#include <iostream>

#include "bramble/desktop/app_handle.hpp"
#include "bramble/desktop/chat_commands.hpp"
#include "bramble/desktop/events.hpp"

namespace bramble::desktop {
namespace {

// The account's events to every window.
class WindowEmitter final : public account::Emitter {
 public:
  explicit WindowEmitter(AppHandle& app) : app_(&app) {}
  // The payload arrives as JSON text and is parsed, so the event carries a JSON value rather than
  // a string.
  std::expected<void, std::string> emit(std::string_view event, std::string payload_json) override {
    app_->events().emit(event, nlohmann::json::parse(payload_json));
    return {};
  }

 private:
  AppHandle* app_;
};

CommandResult account_reply(const account::CommandResult& result) {
  // A failed result becomes an error whose body is the client's own error JSON; a success passes
  // its text on unchanged as JsonText.
  if (!result) return std::unexpected(CommandError{nlohmann::json::parse(result.error().to_json())});
  return CommandValue(JsonText{*result});
}

std::expected<std::shared_ptr<AccountHolder>, CommandError> holder_of(Invocation& call) {
  auto accounts = call.state<Accounts>("accounts");
  if (!accounts) return std::unexpected(accounts.error());
  auto holder = std::dynamic_pointer_cast<AccountHolder>(*accounts);
  if (!holder) return std::unexpected(call.missing_state("accounts"));
  return holder;
}

// An account command: the holder, then the body on the blocking pool.
template <class F>
CommandResult account_command(Invocation& call, F&& body) {
  auto holder = holder_of(call);
  if (!holder) return std::unexpected(holder.error());
  // The body captures by reference. That holds because get() below waits for the task before this
  // frame ends.
  auto future = core::WorkerPool::blocking().submit([&] { return body((*holder)->accounts()); });
  return account_reply(future.get());
}

}  // namespace

std::shared_ptr<Accounts> start_accounts(AppHandle& app, std::shared_ptr<Store> store) {
  auto slot = std::dynamic_pointer_cast<StoreSlot>(store);
  // When the store is not a StoreSlot, every open answers "No app data directory" instead of
  // reaching a database.
  account::StoreSlot open = [slot]() -> std::expected<std::shared_ptr<store::SqliteStore>, std::string> {
    if (!slot) return std::unexpected(std::string("No app data directory"));
    return slot->get();
  };
  return std::make_shared<AccountHolder>(
      account::Accounts::start(std::move(open), std::make_shared<WindowEmitter>(app), std::cerr));
}

void register_account_commands(Dispatcher& dispatcher) {
  dispatcher.add("account_session", [](Invocation& call) -> CommandResult {
    return account_command(call, [](const account::Accounts& a) { return account::account_session(a); });
  });
  dispatcher.add("account_start_sign_in", [](Invocation& call) -> CommandResult {
    // Arguments are read first, so a missing email fails before any work is queued on the pool.
    auto email = call.get<std::string>("email");
    if (!email) return std::unexpected(email.error());
    return account_command(call, [&](const account::Accounts& a) { return account::account_start_sign_in(a, *email); });
  });
  dispatcher.add("account_resend_code", [](Invocation& call) -> CommandResult {
    return account_command(call, [](const account::Accounts& a) { return account::account_resend_code(a); });
  });
  dispatcher.add("account_submit_code", [](Invocation& call) -> CommandResult {
    auto code = call.get<std::string>("code");
    if (!code) return std::unexpected(code.error());
    return account_command(call, [&](const account::Accounts& a) { return account::account_submit_code(a, *code); });
  });
  dispatcher.add("account_sign_out", [](Invocation& call) -> CommandResult {
    return account_command(call, [](const account::Accounts& a) { return account::account_sign_out(a); });
  });
}

}  // namespace bramble::desktop
