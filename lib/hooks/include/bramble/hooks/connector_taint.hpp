#pragma once
// Connector taint: once a chat has taken in content the user did not type, calls that can send
// data out pause for approval. The taint of a chat is folded from its own event log and cached
// per chat, so each decision reads only the events appended since the last one.
#include <bramble/core/interfaces.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace bramble::hooks {

inline constexpr std::string_view kBrowserTaintReason =
    "This chat has read content you didn't type (a web page, email, files or earlier chats), so each browser action "
    "pauses for your approval: on a signed-in site a click, typing or a choice can send, pay or delete, and a web "
    "address can carry text to the site";
inline constexpr std::string_view kConnectorTaintReason =
    "External email, calendar, browser or connected-app content has entered this session; tools that write or send "
    "data out now pause for your explicit approval";
inline constexpr std::string_view kUnlistedPageReason =
    "This chat has read content you didn't type, and this web address did not come from an earlier result. Firecrawl "
    "will fetch it, so the site sees all of it: ";
inline constexpr std::string_view kMemoryTaintReason =
    "This chat has read content you didn't type (files, web pages, email or earlier chats), so saving to project "
    "memory pauses for your approval: a planted instruction must not carry into future chats";
inline constexpr std::string_view kOutsideTaintReason =
    "This chat has read content you didn't type (files, web pages, attachments or earlier chats); tools that write or "
    "send data out now pause for your explicit approval";

// The folded state of one chat. Flags only turn on, sets only grow, seq only advances.
struct Taint {
  std::set<std::string> links;                          // normalised addresses earlier results showed
  std::map<std::string, std::string> pending_pages;     // call id -> read_web_page / web_search
  std::set<std::string> dashboards;                     // made by this chat's create_dashboard calls
  std::map<std::string, std::string> pending_dashboards;  // call id -> dashboard name
  std::uint64_t seq = 0;                                // last event folded
  bool connector = false;                               // mail, calendar, browser or connector content
  bool outside = false;                                 // any outside content
  bool tainted() const { return connector || outside; }
  bool operator==(const Taint&) const = default;
};

// The per-chat cache every hook, tool and loop of one chat shares. `reset` empties it; the
// store slot calls it whenever the database is replaced (start fresh, restore), since a cached
// fold of the old database would skip the new one's events.
class TaintCache {
 public:
  // The process-wide cache.
  static const std::shared_ptr<TaintCache>& shared();

  struct Entry {
    Taint taint;
    std::uint64_t generation = 0;
  };
  // A copy of the chat's entry (an empty Taint when there is none).
  Entry get(const core::Uuid& session) const;
  // Stores a fold taken from `generation`: dropped when the cache was reset since, and never
  // moves a chat's seq backwards.
  void put(const core::Uuid& session, const Taint& taint, std::uint64_t generation);
  void reset();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::unordered_map<core::Uuid, Taint> chats_;
};

// No scope means redirects are not limited; a set (possibly empty) lists the only addresses a
// page read may end on.
using RedirectScope = std::optional<std::set<std::string>>;

// The chat's taint folded up to (not including) the call `call_id`. A failed store read gives
// the cached state with both flags on and leaves the cache as it was.
Taint fold_taint(core::SessionStore& store, TaintCache& cache, const core::Uuid& session,
                 const std::optional<std::string>& call_id);
// Connector taint: an empty scope; outside taint: the links; untainted: no scope.
RedirectScope redirect_scope(core::SessionStore& store, TaintCache& cache, const core::Uuid& session,
                             const std::optional<std::string>& call_id);

class ConnectorTaint final : public core::Hook {
 public:
  explicit ConnectorTaint(std::shared_ptr<core::SessionStore> store,
                          std::shared_ptr<TaintCache> cache = TaintCache::shared());

  core::HookDecision on(core::HookPoint point, const core::HookCtx& ctx, std::stop_token stop) override;
  // Never "no opinion": the chat's taint.
  std::optional<bool> outside_taint(const core::Uuid& session, const std::optional<std::string>& call_id) const override;

  bool tainted(const core::Uuid& session, const std::optional<std::string>& call_id) const;
  RedirectScope redirect_scope(const core::Uuid& session, const std::optional<std::string>& call_id) const;
  Taint taint(const core::Uuid& session, const std::optional<std::string>& call_id) const;

  // The decision for a named tool with a folded taint.
  static core::HookDecision decide(const Taint& taint, std::string_view tool, const nlohmann::json& args);

 private:
  std::shared_ptr<core::SessionStore> store_;
  std::shared_ptr<TaintCache> cache_;
};

// Every web address in the text, each also with trailing ",.!*:;?_" stripped.
std::set<std::string> page_links(std::string_view text);
// The WHATWG serialisation of an absolute http or https address (surrounding white space
// trimmed); none for anything else.
std::optional<std::string> normalise_url(std::string_view text);
// The text with tab, CR, LF, quotes and backslash escaped and other characters outside
// printable ASCII as \u{hex}, for showing an address on an approval card.
std::string escape_for_display(std::string_view text);

bool is_untrusted_source(std::string_view tool);
bool is_exfil_capable(std::string_view tool);
// Whether a call of this tool leaves the chat untainted (create_dashboard with a recipe and
// update_dashboard_data of a dashboard this chat did not make are decided by the fold).
bool never_taints(std::string_view tool);

}  // namespace bramble::hooks
