#pragma once
// The layer under the web research tools: the web-research switch, the `Web` handle the tools
// share, one Firecrawl request through the account's router (`Web::call`), and the helpers
// that read Firecrawl's replies and guard the addresses sent.
#include <bramble/core/interfaces.hpp>
#include <bramble/router_client/http.hpp>
#include <bramble/router_client/router_client.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bramble::store {
class SqliteStore;
}

namespace bramble::search {

inline constexpr std::string_view kWebResearchKey = "settings.web_research";

// Answers, each time it is asked, whether web research is on.
using Switch = std::shared_ptr<const std::function<bool()>>;

// Reads "settings.web_research" afresh at every question: on only for exactly "on"; a missing
// value, any other value and a failed read are off.
Switch stored_switch(std::shared_ptr<store::SqliteStore> store);

// The process-wide HTTP client of web calls (connect time-out 15 s), made on first use.
const std::shared_ptr<const router_client::HttpClient>& web_http_client();

inline constexpr std::chrono::milliseconds kWebRequestTimeout{90'000};

class Web {
 public:
  // `access` is null when no account can reach the router. `timeout` bounds the whole request
  // (sending, waiting and reading the reply); `client` defaults to web_http_client().
  Web(Switch on, std::shared_ptr<core::SessionStore> store, std::shared_ptr<router_client::RouterAccess> access,
      std::chrono::milliseconds timeout = kWebRequestTimeout,
      std::shared_ptr<const router_client::HttpClient> client = nullptr);

  bool enabled() const;
  const std::shared_ptr<core::SessionStore>& store() const { return store_; }
  const std::shared_ptr<router_client::RouterAccess>& access() const { return access_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  const std::shared_ptr<const router_client::HttpClient>& client() const { return client_; }

  // POSTs `body` to "/v1/firecrawl/{path}" ("search" or "scrape") and gives the "data" of the
  // reply. Refusals, sign-out and token failures are the router client's errors unchanged;
  // everything else fails under "Firecrawl {path} failed". Nothing is retried.
  std::expected<nlohmann::json, core::Failure> call(std::string_view path, const nlohmann::json& body,
                                                    std::stop_token stop = {}) const;

 private:
  Switch on_;
  std::shared_ptr<core::SessionStore> store_;
  std::shared_ptr<router_client::RouterAccess> access_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<const router_client::HttpClient> client_;
};

// Firecrawl's reply: its "data" when the status is 2xx and "success" is absent or true; else
// its "error" text, or "HTTP error {status}".
std::expected<nlohmann::json, core::Failure> firecrawl_data(std::uint16_t status, std::string_view bytes);

struct SearchHit {
  std::string url;
  std::string title;
  std::string description;
  bool operator==(const SearchHit&) const = default;
};
// The hits of a search reply's "web" list (scraped documents and plain hits); elements without
// an address are skipped.
std::vector<SearchHit> search_hits(const nlohmann::json& list);

// A reply field as text: null and [] give nothing, a list its elements joined with ", ", any
// other value its compact JSON.
std::optional<std::string> text_field(const nlohmann::json& value);

// The first `n` Unicode characters and whether anything was left out.
std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t n);

// A URL's query string or fragment with identifiers masked in every form name and value,
// written again in form encoding; none when nothing was masked (the text then stays as it is).
std::optional<std::string> mask_url_query(std::string_view text);

// The result of a page read that the site redirected to an address outside the chat's scope.
core::ToolResult redirect_stopped(std::string_view sent, std::string_view final_address);

}  // namespace bramble::search
