/*
 * Stands in for the router client's account access in tests. Each token request hands out a fresh
 * numbered token, or fails when the test asks it to. It keeps thread-safe logs of refused tokens
 * and reported account codes, which tests read back through getters that return copies.
 */
#pragma once
// A signed-in account as the router client sees it: numbered tokens ("token-1", "token-2", ...)
// and a record of what the router client reported back.
#include "bramble/router_client/router_client.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace bramble::router_fake {

class TestAccess final : public router_client::RouterAccess {
 public:
  explicit TestAccess(std::string base) : base_(std::move(base)) {}

  std::string base_url() const override { return base_; }

  std::expected<std::string, core::Failure> access_token(std::stop_token) override {
    std::lock_guard lock(mutex_);
    // While failing, no token is counted, so the numbering picks up where it stopped.
    if (fail_tokens_) return std::unexpected(core::Failure("no_token", "the account has no token"));
    // The pre-increment makes the first token "token-1" and the second "token-2".
    return "token-" + std::to_string(++tokens_handed_);
  }

  void token_refused(const std::string& token, bool again, std::stop_token) override {
    std::lock_guard lock(mutex_);
    refused_.emplace_back(token, again);
  }

  void account_code(account_api::ErrorCode code) override {
    std::lock_guard lock(mutex_);
    codes_.push_back(code);
  }

  void fail_tokens(bool fail) {
    std::lock_guard lock(mutex_);
    fail_tokens_ = fail;
  }
  int tokens_handed() const {
    std::lock_guard lock(mutex_);
    return tokens_handed_;
  }
  std::vector<std::pair<std::string, bool>> refused() const {
    std::lock_guard lock(mutex_);
    return refused_;
  }
  std::vector<account_api::ErrorCode> codes() const {
    std::lock_guard lock(mutex_);
    return codes_;
  }

 private:
  std::string base_;
  // Mutable so the const getters can lock it; the members below are read and written only under
  // it.
  mutable std::mutex mutex_;
  bool fail_tokens_ = false;
  int tokens_handed_ = 0;
  std::vector<std::pair<std::string, bool>> refused_;
  std::vector<account_api::ErrorCode> codes_;
};

}  // namespace bramble::router_fake
