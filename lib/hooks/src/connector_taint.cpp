/*
 * Decides whether a tool call must pause for approval, based on what the chat has already taken
 * in. fold_taint replays the session's stored events after the cached seq through fold_call and
 * fold_result, then writes the result back to a TaintCache. The cache tags each fold with a
 * generation so a fold from a replaced database is dropped. ConnectorTaint reads the folded Taint
 * before each tool call and hands it to decide, which applies the browser, connector, page-link,
 * memory and exfiltration rules in a fixed order.
 */
#include "bramble/hooks/connector_taint.hpp"

#include "bramble/hooks/identifiers.hpp"
#include "bramble/hooks/text.hpp"

#include <bramble/connector_manifest/manifest.hpp>
#include <bramble/core/projection.hpp>
#include <bramble/url/url.hpp>

#include <algorithm>
#include <array>
#include <cstdio>

namespace bramble::hooks {
namespace {

using core::Event;
using core::HookDecision;
using nlohmann::json;

// Returns null when the value is not an object, the key is absent or the member is not a string,
// so each rule that uses it simply does not fire.
const std::string* text_member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// The tools named by a dashboard recipe's steps; a recipe that does not read has none.
std::vector<std::string> recipe_steps(std::string_view recipe) {
  std::vector<std::string> steps;
  // Parsing without exceptions yields a discarded value on bad JSON, which is not an array, so
  // malformed recipe text gives no steps. Steps that are not objects, or that lack a text "tool",
  // are skipped.
  auto parsed = json::parse(recipe, nullptr, false);
  if (!parsed.is_array()) return steps;
  for (const auto& step : parsed)
    if (const auto* tool = text_member(step, "tool")) steps.push_back(*tool);
  return steps;
}

// These lists are matched by exact name; the predicates at the end of the file widen them with
// name prefixes and the connector manifest.
constexpr std::array<std::string_view, 8> kUntrustedSources{
    "email_search",         "email_read_thread",    "gmail_read_thread",      "calendar_list_events",
    "gmail_search_threads", "email_save_attachments", "gmail_save_attachments", "calendar_find_free_time"};
constexpr std::array<std::string_view, 14> kExfilCapable{
    "edit_docx",  "web_search",  "run_python",   "rename_file",   "delete_file",       "read_web_page",
    "email_send", "email_draft", "browser_open", "browser_type",  "browser_click",     "browser_select",
    "email_send_reply", "email_draft_reply"};
constexpr std::array<std::string_view, 6> kNeverTaint{"rename_file", "delete_file", "request_web_research",
                                                      "remember",    "ask_user",    "task_list"};
constexpr std::array<std::string_view, 4> kBrowserActions{"browser_open", "browser_type", "browser_click",
                                                          "browser_select"};

template <class Names>
bool listed(const Names& names, std::string_view tool) {
  return std::ranges::find(names, tool) != names.end();
}

void fold_call(Taint& taint, const Event::ToolCall& call) {
  const std::string& tool = call.name;
  std::optional<std::vector<std::string>> recipe;
  // Any non-blank recipe makes `recipe` engaged, even when its text parses to no steps. This later
  // forces outside taint despite the create_ prefix.
  if (tool == "create_dashboard") {
    if (const auto* text = text_member(call.args, "recipe"); text && !blank(*text)) recipe = recipe_steps(*text);
  }
  if (is_untrusted_source(tool) ||
      (recipe && std::ranges::any_of(*recipe, [](const std::string& step) { return is_untrusted_source(step); }))) {
    taint.connector = true;
  }
  // For example, create_dashboard without a recipe is exempt through never_taints. With recipe
  // "[]" it still sets outside.
  bool taints = recipe.has_value() || !never_taints(tool);
  // Refreshing a dashboard this chat made does not taint; any other name, or no name, does. Names
  // enter `dashboards` only from a successful create_dashboard result.
  if (tool == "update_dashboard_data") {
    const auto* name = text_member(call.args, "name");
    if (name && taint.dashboards.contains(*name)) taints = false;
  }
  if (taints) taint.outside = true;
  // Calls are keyed by id so fold_result can tell which tool produced a result; a repeated id
  // keeps the latest call.
  if (tool == "read_web_page" || tool == "web_search") taint.pending_pages.insert_or_assign(call.id, tool);
  if (tool == "create_dashboard") {
    if (const auto* name = text_member(call.args, "name")) taint.pending_dashboards.insert_or_assign(call.id, *name);
  }
}

void fold_result(Taint& taint, const Event::ToolResult& result) {
  std::optional<std::string> page_tool;
  // Pending entries are removed before the ok check, so a failed call's id does not linger. Only
  // successful results add links or dashboards.
  if (auto it = taint.pending_pages.find(result.id); it != taint.pending_pages.end()) {
    page_tool = std::move(it->second);
    taint.pending_pages.erase(it);
  }
  std::optional<std::string> dashboard;
  if (auto it = taint.pending_dashboards.find(result.id); it != taint.pending_dashboards.end()) {
    dashboard = std::move(it->second);
    taint.pending_dashboards.erase(it);
  }
  if (!result.ok) return;
  // A page read contributes the addresses in its text; a search contributes its source paths. Only
  // addresses that normalise are kept, so decide compares serialised forms.
  if (page_tool == "read_web_page") {
    if (const auto* text = text_member(result.content, "text")) {
      for (const auto& link : page_links(*text))
        if (auto normal = normalise_url(link)) taint.links.insert(std::move(*normal));
    }
  } else if (page_tool == "web_search") {
    for (const auto& source : result.provenance)
      if (auto normal = normalise_url(source.path)) taint.links.insert(std::move(*normal));
  }
  if (dashboard) taint.dashboards.insert(std::move(*dashboard));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The cache.

const std::shared_ptr<TaintCache>& TaintCache::shared() {
  // A function-local static, so it is created once, on the first call, even under concurrent
  // callers.
  static const auto cache = std::make_shared<TaintCache>();
  return cache;
}

TaintCache::Entry TaintCache::get(const core::Uuid& session) const {
  std::lock_guard lock(mutex_);
  auto it = chats_.find(session);
  // The generation is returned with the copy so the caller's later put is rejected if reset runs
  // in between.
  return Entry{it == chats_.end() ? Taint{} : it->second, generation_};
}

void TaintCache::put(const core::Uuid& session, const Taint& taint, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  if (generation != generation_) return;  // folded from a database that has since been replaced
  auto [it, inserted] = chats_.try_emplace(session, taint);
  // A fold at seq 8 does not overwrite one cached at seq 10. An equal seq replaces it, as when two
  // threads fold the same events.
  if (!inserted && it->second.seq <= taint.seq) it->second = taint;
}

void TaintCache::reset() {
  std::lock_guard lock(mutex_);
  // Bumping the generation makes folds already in progress land nowhere, and clearing the map
  // makes the next fold start from seq 1.
  ++generation_;
  chats_.clear();
}

std::size_t TaintCache::size() const {
  std::lock_guard lock(mutex_);
  return chats_.size();
}

// ---------------------------------------------------------------------------------------------
// Folding and deciding.

Taint fold_taint(core::SessionStore& store, TaintCache& cache, const core::Uuid& session,
                 const std::optional<std::string>& call_id) {
  auto [taint, generation] = cache.get(session);  // the lock is not held across the read
  // Only records after the cached seq are read: with seq 5 cached, reading starts at 6.
  auto records = store.read(session, static_cast<std::int64_t>(taint.seq + 1));
  // A failed read turns both flags on and skips put, so the closed state is never cached.
  if (!records) {
    taint.connector = true;
    taint.outside = true;
    return taint;
  }
  for (const auto& record : *records) {
    // Skips any record the store returns at or before the cached seq, and records with a
    // non-positive seq.
    if (record.seq <= 0 || static_cast<std::uint64_t>(record.seq) <= taint.seq) continue;
    const Event& event = record.event;
    if (const auto* message = event.get_if<Event::UserMessage>()) {
      // An image attached to a user message counts as outside content.
      if (std::ranges::any_of(message->attachments, [](const core::FileRef& file) { return core::is_image_path(file.path); })) {
        taint.outside = true;
      }
    } else if (const auto* skill = event.get_if<Event::SkillInvoked>()) {
      if (!skill->trusted) taint.outside = true;
    } else if (const auto* call = event.get_if<Event::ToolCall>()) {
      if (call_id && call->id == *call_id) break;  // the call being decided is never counted
      fold_call(taint, *call);
    } else if (const auto* result = event.get_if<Event::ToolResult>()) {
      fold_result(taint, *result);
    } else if (event.is<Event::OutsideContentLoaded>()) {
      taint.outside = true;
    }
    // seq advances per record. A break at the call being decided therefore caches the seq just
    // before that call, and the next fold reads the call again.
    taint.seq = static_cast<std::uint64_t>(record.seq);
  }
  cache.put(session, taint, generation);
  return taint;
}

RedirectScope redirect_scope(core::SessionStore& store, TaintCache& cache, const core::Uuid& session,
                             const std::optional<std::string>& call_id) {
  const Taint taint = fold_taint(store, cache, session, call_id);
  // Under connector taint no redirect target is allowed. Under outside taint alone, a redirect may
  // end only on addresses that earlier results showed.
  if (taint.connector) return std::set<std::string>{};
  if (taint.outside) return taint.links;
  return std::nullopt;
}

ConnectorTaint::ConnectorTaint(std::shared_ptr<core::SessionStore> store, std::shared_ptr<TaintCache> cache)
    : store_(std::move(store)), cache_(cache ? std::move(cache) : TaintCache::shared()) {}

Taint ConnectorTaint::taint(const core::Uuid& session, const std::optional<std::string>& call_id) const {
  if (!store_) {  // nothing to read counts as a failed read
    Taint closed;
    closed.connector = closed.outside = true;
    return closed;
  }
  return fold_taint(*store_, *cache_, session, call_id);
}

bool ConnectorTaint::tainted(const core::Uuid& session, const std::optional<std::string>& call_id) const {
  return taint(session, call_id).tainted();
}

std::optional<bool> ConnectorTaint::outside_taint(const core::Uuid& session,
                                                  const std::optional<std::string>& call_id) const {
  return tainted(session, call_id);
}

RedirectScope ConnectorTaint::redirect_scope(const core::Uuid& session, const std::optional<std::string>& call_id) const {
  // Without a store the scope is the most limited one, matching the closed taint above.
  if (!store_) return std::set<std::string>{};
  return hooks::redirect_scope(*store_, *cache_, session, call_id);
}

HookDecision ConnectorTaint::decide(const Taint& taint, std::string_view tool, const json& args) {
  // The first matching rule decides. Browser actions pause under either flag. read_web_page is
  // exfil-capable, so under connector taint it pauses at the next check, and the link list only
  // matters under outside taint alone.
  if (!taint.tainted()) return HookDecision::allow();
  if (listed(kBrowserActions, tool)) return HookDecision::require_approval(std::string(kBrowserTaintReason));
  if (taint.connector && is_exfil_capable(tool)) return HookDecision::require_approval(std::string(kConnectorTaintReason));
  if (tool == "read_web_page") {
    const auto* url = text_member(args, "url");
    const std::string_view given = url ? std::string_view(*url) : std::string_view();
    const auto normal = normalise_url(given);
    if (normal && taint.links.contains(*normal)) return HookDecision::allow();
    // The card shows the normalised address, or the raw text escaped when it is not http(s). A
    // missing url gives an empty text, which never normalises, so the call always pauses.
    return HookDecision::require_approval(std::string(kUnlistedPageReason) + (normal ? *normal : escape_for_display(given)));
  }
  // remember is not in kExfilCapable, so it needs its own check here.
  if (tool == "remember") return HookDecision::require_approval(std::string(kMemoryTaintReason));
  if (is_exfil_capable(tool)) return HookDecision::require_approval(std::string(kOutsideTaintReason));
  return HookDecision::allow();
}

HookDecision ConnectorTaint::on(core::HookPoint point, const core::HookCtx& ctx, std::stop_token) {
  // Only pre-tool-call points with a tool name are judged. The call id keeps the call itself out
  // of the fold.
  if (point != core::HookPoint::pre_tool_call || !ctx.tool) return HookDecision::allow();
  return decide(taint(ctx.session, ctx.call_id), *ctx.tool, ctx.payload);
}

// ---------------------------------------------------------------------------------------------
// Addresses and tool classes.

std::set<std::string> page_links(std::string_view text) {
  std::set<std::string> links;
  for (const Match& match : urls_in_text(text)) {
    std::string_view link = text.substr(match.begin, match.end - match.begin);
    links.emplace(link);
    while (!link.empty() && std::string_view(",.!*:;?_").find(link.back()) != std::string_view::npos) {
      link.remove_suffix(1);
    }
    links.emplace(link);
  }
  return links;
}

std::optional<std::string> normalise_url(std::string_view text) {
  // White space is trimmed before parsing; any scheme other than http or https gives none.
  auto parsed = url::parse(trim_unicode_space(text));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  return parsed->serialize();
}

std::string escape_for_display(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    // decode_char reads a malformed byte as U+FFFD of length 1, so the loop always advances.
    auto [cp, length] = decode_char(text, at);
    at += length;
    switch (cp) {
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '"': out += "\\\""; continue;
      case '\'': out += "\\'"; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp <= 0x7e) {
      out.push_back(static_cast<char>(cp));
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
      out += buffer;
    }
  }
  return out;
}

bool is_untrusted_source(std::string_view tool) {
  // Every "browser_" tool counts as an untrusted source, so any browser call sets connector taint
  // in fold_call.
  return listed(kUntrustedSources, tool) || tool.starts_with("browser_") || connector_manifest::is_untrusted_source(tool);
}

bool is_exfil_capable(std::string_view tool) {
  // Every "create_" tool also counts as able to send data out, so it pauses under connector or
  // outside taint.
  return listed(kExfilCapable, tool) || tool.starts_with("create_") || connector_manifest::is_exfil_capable(tool);
}

// The create_ prefix exempts a call from outside taint on its own; fold_call overrides this for a
// create_dashboard that carries a recipe.
bool never_taints(std::string_view tool) { return listed(kNeverTaint, tool) || tool.starts_with("create_"); }

}  // namespace bramble::hooks
