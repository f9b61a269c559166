/*
 * Wraps Firecrawl-shaped JSON bodies in plain RouterFake replies with a JSON content type, and
 * parses recorded request bodies back into JSON.
 */
#include "bramble/router_fake/firecrawl.hpp"

namespace bramble::router_fake::firecrawl {
namespace {

Reply json_reply(int status, const nlohmann::json& body) {
  // RouterFake lifts this Content-Type header out and uses it as the chunked body's content type.
  return Reply::plain(status, {{"Content-Type", "application/json"}}, body.dump());
}

}  // namespace

Reply search(nlohmann::json hits) {
  return json_reply(200, {{"success", true}, {"data", {{"web", std::move(hits)}}}});
}

Reply page(std::string markdown, std::string title, std::string final_url) {
  nlohmann::json metadata = {{"title", std::move(title)}, {"url", final_url}, {"sourceURL", final_url}};
  return json_reply(200, {{"success", true}, {"data", {{"markdown", std::move(markdown)}, {"metadata", std::move(metadata)}}}});
}

Reply long_page(std::size_t chars, std::string final_url) {
  std::string markdown;
  markdown.reserve(chars);
  // The letters cycle by index, so 28 characters give "abcdefghijklmnopqrstuvwxyzab".
  for (std::size_t i = 0; i < chars; ++i) markdown.push_back(static_cast<char>('a' + i % 26));
  return page(std::move(markdown), "Long page", std::move(final_url));
}

Reply failure(std::string error, int status) {
  return json_reply(status, {{"success", false}, {"error", std::move(error)}});
}

// Parses without throwing; a body that is not JSON yields the library's discarded value.
nlohmann::json body(const Received& request) { return nlohmann::json::parse(request.body, nullptr, false); }

}  // namespace bramble::router_fake::firecrawl
