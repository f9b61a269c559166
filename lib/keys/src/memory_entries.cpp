#include <bramble/keys/keychain.hpp>

namespace bramble::keys {

Error MemoryEntries::unavailable_error() {
  return Error{std::string(codes::keychain_unavailable), "the keychain is unavailable or locked",
               "the test keychain was told to fail this call"};
}

std::optional<Error> MemoryEntries::begin_call(Op op, std::string_view account) {
  calls_.push_back(Call{op, std::string(account)});
  if (calls_until_failure_ != 0 && --calls_until_failure_ == 0) return call_failure_;
  for (const auto& failure : account_failures_) {
    if (failure.op == op && failure.account == account) return failure.error;
  }
  return std::nullopt;
}

std::expected<std::optional<std::string>, Error> MemoryEntries::get(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin_call(Op::get, account)) return std::unexpected(std::move(*failure));
  auto found = entries_.find(account);
  if (found == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

std::expected<void, Error> MemoryEntries::set(std::string_view account, std::string_view text) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin_call(Op::set, account)) return std::unexpected(std::move(*failure));
  if (!keep_old_values_) entries_.insert_or_assign(std::string(account), std::string(text));
  return {};
}

std::expected<bool, Error> MemoryEntries::remove(std::string_view account) {
  std::lock_guard lock(mutex_);
  if (auto failure = begin_call(Op::remove, account)) return std::unexpected(std::move(*failure));
  auto found = entries_.find(account);
  if (found == entries_.end()) return false;
  entries_.erase(found);
  return true;
}

void MemoryEntries::fail(Op op, std::string account, Error error) {
  std::lock_guard lock(mutex_);
  account_failures_.push_back(AccountFailure{op, std::move(account), std::move(error)});
}

void MemoryEntries::fail_call(std::size_t n, Error error) {
  std::lock_guard lock(mutex_);
  calls_until_failure_ = n;
  call_failure_ = std::move(error);
}

void MemoryEntries::keep_old_values(bool on) {
  std::lock_guard lock(mutex_);
  keep_old_values_ = on;
}

void MemoryEntries::heal() {
  std::lock_guard lock(mutex_);
  account_failures_.clear();
  calls_until_failure_ = 0;
  keep_old_values_ = false;
}

void MemoryEntries::put(std::string account, std::string text) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(account), std::move(text));
}

std::optional<std::string> MemoryEntries::peek(std::string_view account) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(account);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

std::map<std::string, std::string, std::less<>> MemoryEntries::contents() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<MemoryEntries::Call> MemoryEntries::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void MemoryEntries::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

}  // namespace bramble::keys
