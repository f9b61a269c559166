/*
 * Tool-call and model-call hooks that each return a decision for one hook point. PathGuard denies
 * path arguments that leave the project. ApprovalGate asks for approval on mcp. tools, on
 * replacements and, in strict mode, on document-creating tools. FullAccessDeny refuses a
 * full_access permission level, and two redactors mask identifiers in model payloads and in a
 * tool's outgoing fields. Every hook allows at the points it doesn't handle.
 */
#include "bramble/hooks/policy.hpp"

#include "bramble/hooks/identifiers.hpp"

#include <bramble/connector_manifest/manifest.hpp>

#include <algorithm>
#include <array>
#include <filesystem>

namespace bramble::hooks {
namespace {

using core::HookDecision;
using core::HookPoint;

const std::string* text_argument(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Rooted or absolute paths escape, and so does any path with a ".." component, even one like
// "a/../b" that would resolve back inside.
bool escapes_project(const std::string& text) {
  const std::filesystem::path path(text);
  if (path.is_absolute() || path.has_root_directory()) return true;
  return std::ranges::any_of(path, [](const std::filesystem::path& part) { return part == ".."; });
}

constexpr std::array<std::string_view, 6> kNewDocumentTools{"edit_docx",   "create_pdf",  "run_python",
                                                            "create_docx", "create_html", "create_dashboard"};

}  // namespace

HookDecision PathGuard::on(HookPoint point, const core::HookCtx& ctx, std::stop_token) {
  if (point != HookPoint::pre_tool_call) return HookDecision::allow();
  // Keys are checked in this order, and the first offending one names itself in the denial;
  // non-string values are ignored.
  for (std::string_view key : {"path", "filename", "from", "to"}) {
    const auto* text = text_argument(ctx.payload, key);
    if (text && escapes_project(*text)) {
      return HookDecision::deny(std::string(key) + " must be a relative path inside the project");
    }
  }
  return HookDecision::allow();
}

HookDecision ApprovalGate::on(HookPoint point, const core::HookCtx& ctx, std::stop_token) {
  if (point != HookPoint::pre_tool_call) return HookDecision::allow();
  const std::string_view tool = ctx.tool ? std::string_view(*ctx.tool) : std::string_view();
  // Only a boolean true counts; the string "true" or the number 1 does not.
  const bool replace = ctx.payload.is_object() && ctx.payload.contains("replace") && ctx.payload["replace"].is_boolean() &&
                       ctx.payload["replace"].get<bool>();
  // Checked before the strict list, so a replacing create_docx gets the explicit reason even in
  // strict mode. A missing tool name is the empty string and passes unless replace is set.
  if (tool.starts_with("mcp.") || replace) return HookDecision::require_approval(std::string(kExplicitApproval));
  if (strict_ && std::ranges::find(kNewDocumentTools, tool) != kNewDocumentTools.end()) {
    return HookDecision::require_approval(std::string(kStrictApproval));
  }
  return HookDecision::allow();
}

HookDecision FullAccessDeny::on(HookPoint point, const core::HookCtx& ctx, std::stop_token) {
  if (point != HookPoint::pre_tool_call) return HookDecision::allow();
  const auto* level = text_argument(ctx.payload, "permission_level");
  if (level && *level == "full_access") return HookDecision::deny(std::string(kFullAccessDisabled));
  return HookDecision::allow();
}

HookDecision PiiRedact::on(HookPoint point, const core::HookCtx& ctx, std::stop_token) {
  if (point != HookPoint::pre_model_call || !enabled_) return HookDecision::allow();
  // Works on a copy and returns it only when something was masked, so an unchanged payload is
  // simply allowed.
  nlohmann::json copy = ctx.payload;
  CallNames names;
  // Names are gathered from the whole payload first, so a result can be matched to its call
  // wherever that call sits in the tree.
  call_names(copy, names);
  bool changed = false;
  redact_json(copy, names, std::nullopt, changed);
  return changed ? HookDecision::rewrite(std::move(copy)) : HookDecision::allow();
}

// Two tools have fixed fields; all others take theirs from the connector manifest, and a tool with
// no listed fields is never rewritten.
std::vector<std::string_view> egress_fields(std::string_view tool) {
  if (tool == "email_search") return {"text", "subject", "from", "to", "folder"};
  if (tool == "web_search") return {"query"};
  const auto fields = connector_manifest::egress_fields(tool);
  return {fields.begin(), fields.end()};
}

HookDecision WebEgressRedact::on(HookPoint point, const core::HookCtx& ctx, std::stop_token) {
  if (point != HookPoint::pre_tool_call || !enabled_ || !ctx.payload.is_object()) return HookDecision::allow();
  const std::string_view tool = ctx.tool ? std::string_view(*ctx.tool) : std::string_view();
  nlohmann::json copy = ctx.payload;
  bool changed = false;
  // Only top-level string arguments are masked, each in its own call, so placeholder numbers
  // restart at 1 in every field.
  for (std::string_view field : egress_fields(tool)) {
    const auto* text = text_argument(copy, field);
    if (!text) continue;
    auto masked = redact_identifiers(*text);
    if (masked.replacements.empty()) continue;
    copy[std::string(field)] = std::move(masked.text);
    changed = true;
  }
  return changed ? HookDecision::rewrite(std::move(copy)) : HookDecision::allow();
}

}  // namespace bramble::hooks
