#pragma once
// The front end's commands on the store, the chats and their turns: store_status and the
// unlock screen's recoveries, the chat list and a chat's records, rename, the answers to
// question and approval cards, chat search, and run_turn with its Stop.
#include <bramble/account/commands.hpp>
#include <bramble/core/interfaces.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "bramble/desktop/dispatcher.hpp"
#include "bramble/desktop/services.hpp"
#include "bramble/desktop/store_slot.hpp"

namespace bramble::desktop {

// The managed account state: the signed-in account's router access when accounts are on.
class AccountHolder final : public Accounts {
 public:
  explicit AccountHolder(account::Accounts accounts) : accounts_(std::move(accounts)) {}
  bool enabled() const override { return accounts_.account() != nullptr; }
  const account::Accounts& accounts() const { return accounts_; }
  std::shared_ptr<router_client::RouterAccess> router_access() const {
    return accounts_.account() ? accounts_.account()->router_access() : nullptr;
  }

 private:
  account::Accounts accounts_;
};

// Starts the account client over the store slot; its state events go to every window.
std::shared_ptr<Accounts> start_accounts(AppHandle& app, std::shared_ptr<Store> store);

// The title as stored: trimmed of Unicode white space; "Enter a chat title" when empty, "Chat
// titles must be 100 characters or fewer" when longer or holding a control character.
std::expected<std::string, std::string> chat_title(std::string_view title);

// The body of chat_events: every record from `from` on (each on its own), or the whole chat with
// runs of assistant text joined; a JSON array.
std::expected<std::string, std::string> chat_events(StoreSlot& slot, std::string_view project_id,
                                                    std::string_view session_id, std::optional<std::int64_t> from);

void register_chat_commands(Dispatcher& dispatcher);
void register_account_commands(Dispatcher& dispatcher);

}  // namespace bramble::desktop
