#pragma once
// The hook chain of a turn, in the order the loop asks it, and the two hooks of other
// components it includes (a dashboard refresh's RefreshScope and the browser's site gate),
// reached through factories that their owners fill in; until then small stand-ins that allow
// everything and have no opinion on taint take their places.
#include "bramble/hooks/connector_taint.hpp"

#include <bramble/core/interfaces.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bramble::hooks {

enum class TurnKind : unsigned char { chat, task_run, recipe };

// Stand-in for the hook of a dashboard-refreshing task run, made from the dashboard path.
class RefreshScope final : public core::Hook {
 public:
  explicit RefreshScope(std::string dashboard_path) : dashboard_path_(std::move(dashboard_path)) {}
  const std::string& dashboard_path() const { return dashboard_path_; }
  core::HookDecision on(core::HookPoint, const core::HookCtx&, std::stop_token) override {
    return core::HookDecision::allow();
  }

 private:
  std::string dashboard_path_;
};

// Stand-in for the browser's site-approval hook.
class BrowserSiteGate final : public core::Hook {
 public:
  core::HookDecision on(core::HookPoint, const core::HookCtx&, std::stop_token) override {
    return core::HookDecision::allow();
  }
};

struct ChainHooks {
  // The dashboard component's RefreshScope for a path; null: the stand-in.
  std::function<std::shared_ptr<core::Hook>(const std::string& dashboard_path)> refresh_scope;
  // The browser's site gate; null: the stand-in.
  std::function<std::shared_ptr<core::Hook>()> browser_site_gate;
};

struct ChainInputs {
  TurnKind kind = TurnKind::chat;
  bool strict = false;                            // "settings.approval_mode" is "strict"
  std::shared_ptr<core::SessionStore> store;      // the turn's session store (the turn log)
  std::optional<std::string> dashboard_path;      // a task run that refreshes this dashboard
  ChainHooks others;
  std::shared_ptr<TaintCache> taint_cache = TaintCache::shared();
};

// Chat and task run: [RefreshScope (task run with a dashboard)], FullAccessDeny, PathGuard,
// ApprovalGate(strict), PiiRedact, WebEgressRedact, ConnectorTaint(store), BrowserSiteGate.
// Recipe: FullAccessDeny, PathGuard, WebEgressRedact.
std::vector<std::shared_ptr<core::Hook>> hook_chain(const ChainInputs& inputs);

}  // namespace bramble::hooks
