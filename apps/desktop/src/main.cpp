/*
 * Registers the chat and account commands, the app store factory and the account starter, then
 * hands control to run.
 */
#include "bramble/desktop/application.hpp"
#include "bramble/desktop/chat_commands.hpp"
#include "bramble/desktop/store_slot.hpp"

int main(int argc, char** argv) {
  bramble::desktop::Components components;
  components.commands.push_back(bramble::desktop::register_chat_commands);
  components.commands.push_back(bramble::desktop::register_account_commands);
  components.make_store = [] { return std::shared_ptr<bramble::desktop::Store>(bramble::desktop::StoreSlot::app()); };
  components.start_accounts = bramble::desktop::start_accounts;
  return bramble::desktop::run(argc, argv, std::move(components));
}
