/*
 * Builds the ordered hook list for one turn from ChainInputs. Recipe turns get a fixed three-hook
 * chain and return early. Chat and task-run turns get the full chain, asking the factories in
 * `inputs.others` for the two hooks owned by other components. Hooks are made fresh on each call,
 * but ConnectorTaint shares the given TaintCache.
 */
#include "bramble/hooks/chain.hpp"

#include "bramble/hooks/policy.hpp"

namespace bramble::hooks {

std::vector<std::shared_ptr<core::Hook>> hook_chain(const ChainInputs& inputs) {
  std::vector<std::shared_ptr<core::Hook>> chain;
  if (inputs.kind == TurnKind::recipe) {
    chain.push_back(std::make_shared<FullAccessDeny>());
    chain.push_back(std::make_shared<PathGuard>());
    chain.push_back(std::make_shared<WebEgressRedact>(true));
    return chain;
  }
  if (inputs.kind == TurnKind::task_run && inputs.dashboard_path) {
    std::shared_ptr<core::Hook> scope;
    // An empty factory, or one that returns null, falls back to the local RefreshScope for the
    // same path, so a task run with a dashboard always has a hook in this first slot.
    if (inputs.others.refresh_scope) scope = inputs.others.refresh_scope(*inputs.dashboard_path);
    chain.push_back(scope ? std::move(scope) : std::make_shared<RefreshScope>(*inputs.dashboard_path));
  }
  chain.push_back(std::make_shared<FullAccessDeny>());
  chain.push_back(std::make_shared<PathGuard>());
  chain.push_back(std::make_shared<ApprovalGate>(inputs.strict));
  chain.push_back(std::make_shared<PiiRedact>(true));
  chain.push_back(std::make_shared<WebEgressRedact>(true));
  chain.push_back(std::make_shared<ConnectorTaint>(inputs.store, inputs.taint_cache));
  std::shared_ptr<core::Hook> gate;
  // The same fallback as above: a missing or null browser gate becomes the local BrowserSiteGate,
  // which allows everything.
  if (inputs.others.browser_site_gate) gate = inputs.others.browser_site_gate();
  chain.push_back(gate ? std::move(gate) : std::make_shared<BrowserSiteGate>());
  return chain;
}

}  // namespace bramble::hooks
