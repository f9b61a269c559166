#pragma once
// The simple policy hooks of a turn's chain. Each is immutable, shared between threads, never
// waits and never fails: a missing or non-text argument simply does not trigger its rule.
#include <bramble/core/interfaces.hpp>

#include <string_view>

namespace bramble::hooks {

inline constexpr std::string_view kExplicitApproval = "This action needs explicit user approval";
inline constexpr std::string_view kStrictApproval = "Strict approval mode pauses every new document for your sign-off";
inline constexpr std::string_view kFullAccessDisabled = "full_access is disabled in the MVP";

// Refuses a call whose "path", "filename", "from" or "to" (the first in that order that is
// bad) is absolute or climbs with "..": "{key} must be a relative path inside the project".
class PathGuard final : public core::Hook {
 public:
  core::HookDecision on(core::HookPoint point, const core::HookCtx& ctx, std::stop_token stop) override;
};

// Remote tool-server tools ("mcp." names) and calls with "replace": true always need approval;
// with `strict`, so do the tools that make new documents.
class ApprovalGate final : public core::Hook {
 public:
  explicit ApprovalGate(bool strict) : strict_(strict) {}
  bool strict() const { return strict_; }
  core::HookDecision on(core::HookPoint point, const core::HookCtx& ctx, std::stop_token stop) override;

 private:
  bool strict_;
};

// Refuses "permission_level": "full_access".
class FullAccessDeny final : public core::Hook {
 public:
  core::HookDecision on(core::HookPoint point, const core::HookCtx& ctx, std::stop_token stop) override;
};

// Masks identifiers in the model request before each model call, keeping the tools' reference
// keys (paths, ids) as they are.
class PiiRedact final : public core::Hook {
 public:
  explicit PiiRedact(bool enabled = true) : enabled_(enabled) {}
  core::HookDecision on(core::HookPoint point, const core::HookCtx& ctx, std::stop_token stop) override;

 private:
  bool enabled_;
};

// Masks identifiers in the arguments of a tool call that carry text off the machine (a web
// query, a mail search, a connector's egress fields); each field's placeholders count from 1.
class WebEgressRedact final : public core::Hook {
 public:
  explicit WebEgressRedact(bool enabled = true) : enabled_(enabled) {}
  core::HookDecision on(core::HookPoint point, const core::HookCtx& ctx, std::stop_token stop) override;

 private:
  bool enabled_;
};

// The argument names whose text leaves the machine for this tool.
std::vector<std::string_view> egress_fields(std::string_view tool);

}  // namespace bramble::hooks
