/*
 * Default behaviour of the Tool and Hook interfaces, plus helpers over lists of them. By default a
 * tool resolves to nothing, needs no approval, refuses to narrow and uses the default outcome
 * check. ToolCtx::approved lets an action proceed only with an approval that matches the current
 * call.
 */
#include "bramble/core/interfaces.hpp"

namespace bramble::core {

std::expected<std::optional<nlohmann::json>, Failure> Tool::resolve(const ToolCtx&, const nlohmann::json&, std::stop_token) {
  return std::optional<nlohmann::json>{};
}

bool Tool::needs_approval(const ToolCtx&, const nlohmann::json&) const { return false; }

std::expected<nlohmann::json, Failure> Tool::narrow(const nlohmann::json&, const nlohmann::json&) const {
  return std::unexpected(Failure("cannot_narrow", std::string(kNoPartsToLeaveOut)));
}

std::string Tool::outcome_check() const { return std::string(kDefaultOutcomeCheck); }

std::expected<Approval, Failure> ToolCtx::approved(std::string_view action) const {
  if (!approval)
    return std::unexpected(Failure("not_approved", std::string(action) +
                                                       " needs the user's approval on a card, and this call has none, so "
                                                       "nothing was done. Call the tool again to ask them."));
  // The approval counts only when a call is present and both the id and the tool match it. A card
  // granted for another call is refused with its own message.
  if (call && call->id == approval->id && call->tool == approval->tool) return *approval;
  return std::unexpected(Failure("not_approved", std::string(action) +
                                                     " needs the user's approval on a card for this call, and the card it "
                                                     "carries was for another call, so nothing was done. Call the tool "
                                                     "again to ask them."));
}

std::optional<bool> Hook::outside_taint(const Uuid&, const std::optional<std::string>&) const { return std::nullopt; }

// Any hook answering true wins at once, and null hooks are skipped. If no hook answers at all, the
// result is true. Answers nullopt then false give false, and all nullopt gives true.
bool combined_outside_taint(std::span<const std::shared_ptr<Hook>> hooks, const Uuid& session,
                            const std::optional<std::string>& call_id) {
  bool answered = false;
  for (const auto& hook : hooks) {
    if (!hook) continue;
    if (auto answer = hook->outside_taint(session, call_id)) {
      if (*answer) return true;
      answered = true;
    }
  }
  return !answered;
}

// Returns the first tool whose spec name matches, skipping null entries, or nullptr when there is
// none.
std::shared_ptr<Tool> find_tool(std::span<const std::shared_ptr<Tool>> tools, std::string_view name) {
  for (const auto& tool : tools)
    if (tool && tool->spec().name == name) return tool;
  return nullptr;
}

}  // namespace bramble::core
