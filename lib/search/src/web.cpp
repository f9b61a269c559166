/*
 * Holds the layer under the web tools: a switch read from the key-value store, one shared HTTP
 * client, and `Web::call`. `Web::call` posts one Firecrawl request through the router, with its
 * stop source fed both by the caller's stop token and by a `Deadline` thread. Replies are unpacked
 * by firecrawl_data. The tools then shape the data with search_hits, text_field and
 * truncate_chars, mask addresses with mask_url_query, and build the stopped-redirect result with
 * redirect_stopped.
 */
#include "bramble/search/web.hpp"

#include <bramble/core/untrusted.hpp>
#include <bramble/hooks/identifiers.hpp>
#include <bramble/store/store.hpp>
#include <bramble/url/url.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace bramble::search {
namespace {

using nlohmann::json;

// Ends the request through `target` once `timeout` has passed, unless dropped first.
class Deadline {
 public:
  Deadline(std::stop_source target, std::chrono::milliseconds timeout)
      : thread_([this, target, timeout](std::stop_token done) mutable {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          wake.wait_for(lock, done, timeout, [] { return false; });
          // If the Deadline was dropped before the timeout, it returns without touching the
          // request.
          if (done.stop_requested()) return;
          // The flag is set before the stop is requested, so a caller whose request was cut off
          // can already see passed().
          passed_ = true;
          target.request_stop();
        }) {}
  bool passed() const { return passed_; }

 private:
  std::atomic<bool> passed_{false};
  std::jthread thread_;  // last, so that it stops before the flag goes
};

core::Failure failed(std::string_view label, core::Failure cause) {
  return cause.context(std::string(label) + " failed");
}

std::string seconds_text(std::chrono::milliseconds timeout) {
  // Rounds up to whole seconds: 90000 ms gives "90" and 1500 ms gives "2".
  const auto seconds = (timeout.count() + 999) / 1000;
  return std::to_string(seconds);
}

}  // namespace

Switch stored_switch(std::shared_ptr<store::SqliteStore> store) {
  return std::make_shared<const std::function<bool()>>([store = std::move(store)] {
    // With no store, research is off.
    if (!store) return false;
    auto value = store->kv_get(kWebResearchKey);
    return value && *value && **value == "on";
  });
}

const std::shared_ptr<const router_client::HttpClient>& web_http_client() {
  // A function-local static, so it is built once even when several threads reach it at the same
  // time; its read timeout equals kWebRequestTimeout.
  static const auto client = [] {
    router_client::HttpSettings settings;
    settings.connect_timeout = std::chrono::milliseconds(15'000);
    settings.read_timeout = kWebRequestTimeout;
    return std::make_shared<const router_client::HttpClient>(settings);
  }();
  return client;
}

Web::Web(Switch on, std::shared_ptr<core::SessionStore> store, std::shared_ptr<router_client::RouterAccess> access,
         std::chrono::milliseconds timeout, std::shared_ptr<const router_client::HttpClient> client)
    : on_(std::move(on)),
      store_(std::move(store)),
      access_(std::move(access)),
      timeout_(timeout),
      client_(client ? std::move(client) : web_http_client()) {}

// A null Switch or an empty function counts as off.
bool Web::enabled() const { return on_ && *on_ && (*on_)(); }

std::expected<json, core::Failure> Web::call(std::string_view path, const json& body, std::stop_token stop) const {
  const std::string label = "Firecrawl " + std::string(path);
  std::string bytes = body.dump();
  // With no account, the call fails as signed out before any thread starts or any request is made.
  if (!access_) return std::unexpected(router_client::signed_out());

  std::stop_source request_stop;
  // Forwards the caller's stop into the request; the callback runs at once if stop was already
  // requested, and it is removed when call returns.
  std::stop_callback forward(stop, [&request_stop] { request_stop.request_stop(); });
  // Started before the post, so the timeout covers sending, waiting and reading; it is destroyed
  // on return, which ends its thread.
  Deadline deadline(request_stop, timeout_);
  const auto timed_out = [&] {
    return failed(label, core::Failure("timeout", "Firecrawl did not answer within " + seconds_text(timeout_) + " s"));
  };

  const router_client::RouterClient router(access_);
  auto reply = router.post(*client_, "/v1/firecrawl/" + std::string(path), std::move(bytes), "application/json",
                           request_stop.get_token());
  if (!reply) {
    // Failures with no HttpError detail come from the router client itself and are passed on
    // unchanged.
    if (std::any_cast<router_client::HttpError>(&reply.error().detail) == nullptr) {
      return std::unexpected(std::move(reply.error()));  // a refusal or the account's token failure
    }
    // Either the Deadline firing or the HTTP client's own timeout gives the same timeout failure.
    if (deadline.passed() ||
        std::any_cast<router_client::HttpError>(&reply.error().detail)->kind == router_client::HttpErrorKind::Timeout) {
      return std::unexpected(timed_out());
    }
    return std::unexpected(failed(label, reply.error().context("the request to Firecrawl failed")));
  }
  // Reading uses the same token, so the Deadline and the caller can cut the read short too.
  auto text = reply->read_all(request_stop.get_token());
  // A read failure not caused by the Deadline goes on with empty bytes; firecrawl_data then
  // reports "the reply was not JSON" for a 2xx status, or "HTTP error {status}" otherwise.
  if (!text && deadline.passed()) return std::unexpected(timed_out());
  auto data = firecrawl_data(reply->status(), text ? std::string_view(*text) : std::string_view());
  if (!data) return std::unexpected(failed(label, std::move(data.error())));
  return data;
}

std::expected<json, core::Failure> firecrawl_data(std::uint16_t status, std::string_view bytes) {
  const bool good_status = status >= 200 && status <= 299;
  auto reply = json::parse(bytes, nullptr, false);
  if (reply.is_discarded()) {
    return std::unexpected(core::Failure(
        "firecrawl", good_status ? std::string("the reply was not JSON") : "HTTP error " + std::to_string(status)));
  }
  const json* success = reply.is_object() && reply.contains("success") ? &reply["success"] : nullptr;
  // A 2xx reply with "success": false, or with a non-boolean "success", falls to the error path. A
  // good reply with no "data" gives null.
  if (good_status && (!success || (success->is_boolean() && success->get<bool>()))) {
    return reply.is_object() && reply.contains("data") ? reply["data"] : json(nullptr);
  }
  if (reply.is_object() && reply.contains("error") && reply["error"].is_string()) {
    // Example: 200 with {"success":false,"error":"x"} fails with "x"; 500 with {} fails with "HTTP
    // error 500".
    return std::unexpected(core::Failure("firecrawl", reply["error"].get<std::string>()));
  }
  return std::unexpected(core::Failure("firecrawl", "HTTP error " + std::to_string(status)));
}

std::vector<SearchHit> search_hits(const json& list) {
  std::vector<SearchHit> hits;
  if (!list.is_array()) return hits;
  for (const auto& element : list) {
    if (!element.is_object()) continue;
    SearchHit hit;
    std::optional<std::string> title;
    std::optional<std::string> description;
    // Any of these keys marks a scraped document, whose address must come from metadata.sourceURL;
    // otherwise the element is read as a plain hit.
    const bool document = element.contains("markdown") || element.contains("html") || element.contains("rawHtml") ||
                          element.contains("metadata");
    if (document) {
      const json metadata = element.contains("metadata") ? element["metadata"] : json(nullptr);
      if (!metadata.is_object() || !metadata.contains("sourceURL") || !metadata["sourceURL"].is_string()) continue;
      hit.url = metadata["sourceURL"].get<std::string>();
      // Document titles and descriptions go through text_field, while plain hits accept only
      // strings; both fall back to "Untitled" and "".
      if (metadata.contains("title")) title = text_field(metadata["title"]);
      if (metadata.contains("description")) description = text_field(metadata["description"]);
    } else {
      if (!element.contains("url") || !element["url"].is_string()) continue;
      hit.url = element["url"].get<std::string>();
      if (element.contains("title") && element["title"].is_string()) title = element["title"].get<std::string>();
      if (element.contains("description") && element["description"].is_string()) {
        description = element["description"].get<std::string>();
      }
    }
    hit.title = title.value_or("Untitled");
    hit.description = description.value_or("");
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::optional<std::string> text_field(const json& value) {
  if (value.is_null() || (value.is_array() && value.empty())) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string joined;
    for (const auto& item : value) {
      if (!joined.empty()) joined += ", ";
      // String items are used unquoted and others as JSON, so ["a", 1] gives "a, 1".
      joined += item.is_string() ? item.get<std::string>() : item.dump();
    }
    return joined;
  }
  return value.dump();
}

std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) continue;  // a continuation byte
    // The cut happens at the lead byte of character n+1, so the nth character's continuation bytes
    // are kept. For example, "héllo" with n = 2 gives "hé" and true; an empty text gives "" and
    // false.
    if (chars == n) return {std::string(text.substr(0, at)), true};
    ++chars;
  }
  return {std::string(text), false};
}

std::optional<std::string> mask_url_query(std::string_view text) {
  // form_parse decodes the pairs, so masking sees decoded text; form_serialize then re-encodes
  // every pair, untouched ones included.
  auto pairs = url::form_parse(text);
  bool masked = false;
  for (auto& [name, value] : pairs) {
    // Names are masked as well as values.
    for (std::string* part : {&name, &value}) {
      auto redacted = hooks::redact_identifiers(*part);
      if (redacted.replacements.empty()) continue;
      *part = std::move(redacted.text);
      masked = true;
    }
  }
  if (!masked) return std::nullopt;
  return url::form_serialize(pairs);
}

core::ToolResult redirect_stopped(std::string_view sent, std::string_view final_address) {
  const std::string message = std::string(sent) + " redirects to " + std::string(final_address) +
                              ", which did not come from an earlier web result, so its page was not read. To read "
                              "it, call read_web_page with that address: the user is asked first.";
  // The whole message is marked untrusted because it carries the site's address, which is also
  // given raw under "redirected_to".
  return core::ToolResult{
      json{{"error", core::untrusted("web-page", {}, message)}, {"redirected_to", std::string(final_address)}}, {}, false};
}

}  // namespace bramble::search
