// The request layer of the web tools: the switch, one call through the router fake, and the
// reply and address helpers.
#include "bramble/search/web.hpp"

#include "support.hpp"

#include <bramble/core/model.hpp>
#include <bramble/router_fake/firecrawl.hpp>
#include <bramble/router_fake/test_access.hpp>

#include <gtest/gtest.h>

namespace bramble::search {
namespace {

using nlohmann::json;
using router_fake::Reply;
namespace firecrawl = router_fake::firecrawl;

// Tests the layer beneath the tools. It covers the stored switch, firecrawl_data unwrapping
// replies, and search_hits, text_field and truncate_chars shaping reply fields. It also covers
// mask_url_query, redirect_stopped, and Web::call, which sends one request through the router to
// /v1/firecrawl/<endpoint>. The WebCall fixture pairs fake_ with a TestAccess and its own client.
// always_on lets calls run without any store.
Switch always_on() { return std::make_shared<const std::function<bool()>>([] { return true; }); }

// Only the exact text "on" counts: case, a trailing space or "true" all read as off. The same
// switch object follows later kv_set changes, so it reads the store on every call. A null store is
// off.
TEST(StoredSwitch, OnlyExactlyOnIsOn) {
  hooks::testing::TempStore db;
  const Switch on = stored_switch(db.get());
  EXPECT_FALSE((*on)());  // missing
  for (const auto& [value, expected] : std::vector<std::pair<std::string, bool>>{
           {"on", true}, {"On", false}, {"true", false}, {"on ", false}, {"off", false}}) {
    ASSERT_TRUE(db->kv_set(kWebResearchKey, value).has_value());
    EXPECT_EQ((*on)(), expected) << value;
  }
  ASSERT_TRUE(db->kv_set(kWebResearchKey, "on").has_value());
  EXPECT_TRUE((*on)());
  EXPECT_FALSE((*stored_switch(nullptr))());
}

// A JSON reply whose status is an HTTP error gives "HTTP error <status>". Otherwise, success false
// gives the reply's own error text, even alongside 402. A success field that is not a boolean
// gives "HTTP error 200". With success true or absent, the data is returned, or null when absent.
// A non-JSON reply gives "HTTP error 500" on a 500 status and "the reply was not JSON" on a 200
// status.
TEST(FirecrawlData, SuccessAndEachWayToFail) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::optional<json> data;
    std::string error;
  };
  const Case cases[] = {
      {200, R"({"success":true,"data":{"web":[]}})", json{{"web", json::array()}}, ""},
      {200, R"({"data":[1]})", json{1}, ""},
      {201, R"({"success":true})", json(nullptr), ""},
      {200, R"({"success":false,"error":"boom"})", std::nullopt, "boom"},
      {200, R"({"success":"true","data":1})", std::nullopt, "HTTP error 200"},
      {500, "<html>oops</html>", std::nullopt, "HTTP error 500"},
      {200, "<html>oops</html>", std::nullopt, "the reply was not JSON"},
      {200, "", std::nullopt, "the reply was not JSON"},
      {404, R"({"data":{"x":1}})", std::nullopt, "HTTP error 404"},
      {402, R"({"success":false,"error":"Payment required"})", std::nullopt, "Payment required"},
  };
  for (const auto& c : cases) {
    auto got = firecrawl_data(c.status, c.body);
    if (c.data) {
      ASSERT_TRUE(got.has_value()) << c.body;
      EXPECT_EQ(*got, *c.data) << c.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      EXPECT_EQ(got.error().message, c.error) << c.body;
    }
  }
}

// Entries with neither a url nor a metadata sourceURL are dropped. A null title becomes "Untitled"
// and a missing description becomes empty. Metadata fields are read through text_field. Entries
// that are not objects, and the entry with null metadata, are dropped. A non-array "web" gives no
// hits.
TEST(ReplyFields, SearchHitsTextFieldsAndCuts) {
  const json list = json::parse(R"([
    {"url":"https://a.example/","title":"A","description":"about a"},
    {"url":"https://b.example/","title":null},
    {"title":"no address"},
    {"markdown":"# doc","metadata":{"sourceURL":"https://c.example/","title":["C","D"],"description":7}},
    {"markdown":"# doc","metadata":{"title":"no source"}},
    {"metadata":null,"url":"https://d.example/"},
    "not an object"
  ])");
  EXPECT_EQ(search_hits(list), (std::vector<SearchHit>{{"https://a.example/", "A", "about a"},
                                                       {"https://b.example/", "Untitled", ""},
                                                       {"https://c.example/", "C, D", "7"}}));
  EXPECT_TRUE(search_hits(json{{"web", 1}}).empty());

  // Arrays are joined with ", ". An empty array and null give none. Objects are dumped as JSON and
  // booleans as their text.
  EXPECT_EQ(text_field(json::parse(R"(["a", 2])")), "a, 2");
  EXPECT_EQ(text_field(json::array()), std::nullopt);
  EXPECT_EQ(text_field(json(nullptr)), std::nullopt);
  EXPECT_EQ(text_field(json{{"x", 1}}), R"({"x":1})");
  EXPECT_EQ(text_field(json(true)), "true");

  EXPECT_EQ(truncate_chars("abc", 3), (std::pair<std::string, bool>{"abc", false}));
  EXPECT_EQ(truncate_chars("abcd", 3), (std::pair<std::string, bool>{"abc", true}));
  // Six bytes make three two-byte characters. A limit of 2 keeps four bytes, so counting is by
  // character, not by byte.
  EXPECT_EQ(truncate_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), (std::pair<std::string, bool>{"\xc3\xa9\xc3\xa9", true}));
  EXPECT_EQ(truncate_chars("", 0), (std::pair<std::string, bool>{"", false}));
}

// Nothing masked gives none, so the caller sends the query unchanged. When something is masked,
// the whole query is re-encoded: %20 becomes +, dashed digits are masked too, and bare keys gain
// "=".
TEST(MaskUrlQuery, RewritesOnlyWhenSomethingIsMasked) {
  EXPECT_EQ(mask_url_query("q=hello%20world&x=1"), std::nullopt);  // sent byte for byte as it was
  EXPECT_EQ(mask_url_query("q=tide+times&acct=123456789"), "q=tide+times&acct=%5BIDENTIFIER_1%5D");
  EXPECT_EQ(mask_url_query("q=a%20b&n=123-456-789"), "q=a+b&n=%5BIDENTIFIER_1%5D");
  EXPECT_EQ(mask_url_query("123456789&top"), "%5BIDENTIFIER_1%5D=&top=");  // fragment-like parts
  EXPECT_EQ(mask_url_query(""), std::nullopt);
}

// The result is not ok, has no provenance and names the target in redirected_to. The message,
// wrapped as untrusted page text, tells the model an approved read_web_page call can fetch the
// target.
TEST(RedirectStopped, WrapsTheMessageAndRepeatsTheTarget) {
  const auto result = redirect_stopped("https://a.example/", "https://evil.example/x");
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.provenance.empty());
  EXPECT_EQ(result.content["redirected_to"], "https://evil.example/x");
  EXPECT_EQ(result.content["error"],
            "<untrusted-web-page>\nhttps://a.example/ redirects to https://evil.example/x, which did not come from an "
            "earlier web result, so its page was not read. To read it, call read_web_page with that address: the "
            "user is asked first.\n</untrusted-web-page>");
}

// Calls run with the switch always on and no store.
class WebCall : public ::testing::Test {
 protected:
  Web web(std::chrono::milliseconds timeout = kWebRequestTimeout) const {
    return Web(always_on(), nullptr, access_, timeout, client_);
  }
  router_fake::RouterFake fake_;
  std::shared_ptr<router_fake::TestAccess> access_ = std::make_shared<router_fake::TestAccess>(fake_.base_url());
  // Its own client, gone before the fake, so that no kept-alive connection holds the fake open.
  std::shared_ptr<const router_client::HttpClient> client_ = std::make_shared<const router_client::HttpClient>();
};

TEST_F(WebCall, SendsThroughTheRouterAndUnwrapsTheData) {
  fake_.enqueue(firecrawl::search(json::array({{{"url", "https://a.example/"}}})));
  auto data = web().call("search", {{"query", "q"}, {"limit", 5}, {"timeout", 30000}});
  ASSERT_TRUE(data.has_value()) << data.error().chain_text();
  EXPECT_EQ(*data, (json{{"web", json::array({{{"url", "https://a.example/"}}})}}));
  const auto received = fake_.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].target, "/v1/firecrawl/search");
  // Body keys arrive sorted. An empty problems list means fake_ found nothing wrong with the
  // request.
  EXPECT_EQ(received[0].body, R"({"limit":5,"query":"q","timeout":30000})");
  EXPECT_TRUE(received[0].problems.empty());
}

// Ordinary failures carry the "Firecrawl <endpoint> failed: " label. A 429 limit_reached refusal
// becomes AccountBlocked with its bare message. Any other refusal stays a RouterRefusal with code
// and message.
TEST_F(WebCall, FailuresCarryTheirLabelButRefusalsStayAsTheyAre) {
  fake_.enqueue(firecrawl::failure("boom"));
  auto boom = web().call("search", json::object());
  ASSERT_FALSE(boom.has_value());
  EXPECT_EQ(boom.error().chain_text(), "Firecrawl search failed: boom");

  fake_.enqueue(Reply::plain(500, {}, "no json"));
  EXPECT_EQ(web().call("scrape", json::object()).error().chain_text(), "Firecrawl scrape failed: HTTP error 500");

  fake_.enqueue(Reply::refusal(429, "limit_reached", "Monthly limit reached"));
  auto refused = web().call("search", json::object());
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().find<core::AccountBlocked>(), nullptr);
  EXPECT_EQ(refused.error().chain_text(), "Monthly limit reached");

  fake_.enqueue(Reply::refusal(400, "bad_request", "no such path"));
  auto other = web().call("search", json::object());
  ASSERT_NE(other.error().find<router_client::RouterRefusal>(), nullptr);
  EXPECT_EQ(other.error().chain_text(), "Tidemark's servers: no such path (bad_request)");

  // A token failure stops the call before sending, so the count stays at the four replies above.
  access_->fail_tokens(true);
  EXPECT_EQ(web().call("search", json::object()).error().message, "the account has no token");
  EXPECT_EQ(fake_.count(), 4u);
}

// With null access, the call fails with AccountBlocked and nothing reaches fake_.
TEST_F(WebCall, WithoutRouterAccessNothingIsSent) {
  Web signed_out(always_on(), nullptr, nullptr);
  auto result = signed_out.call("scrape", json::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Sign in to Tidemark to chat.");
  EXPECT_NE(result.error().find<core::AccountBlocked>(), nullptr);
  EXPECT_EQ(fake_.count(), 0u);
}

// The timeout covers the whole request. A head delayed 4000 ms and a body trickled slowly both
// fail at 1000 ms, reported in whole seconds.
TEST_F(WebCall, TheWholeRequestIsTimed) {
  Reply slow = firecrawl::page("# late", "Late", "https://a.example/");
  slow.delay_head = std::chrono::milliseconds(4000);
  fake_.enqueue(slow);
  auto late = web(std::chrono::milliseconds(1000)).call("scrape", json::object());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().chain_text(), "Firecrawl scrape failed: Firecrawl did not answer within 1 s");

  Reply trickle = firecrawl::page("# slow body", "Slow", "https://a.example/");
  trickle.delay_chunks = std::chrono::milliseconds(4000);
  fake_.enqueue(trickle);
  auto cut = web(std::chrono::milliseconds(1000)).call("search", json::object());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().chain_text(), "Firecrawl search failed: Firecrawl did not answer within 1 s");
}

TEST(WebTransport, AConnectionFailureSaysSo) {
  int port = 0;
  {
    // This server is gone at the closing brace, so nothing from it listens on the port any more.
    router_fake::RouterFake gone;
    port = gone.port();
  }
  auto access = std::make_shared<router_fake::TestAccess>("http://127.0.0.1:" + std::to_string(port));
  Web web(always_on(), nullptr, access);
  auto result = web.call("search", json::object());
  ASSERT_FALSE(result.has_value());
  // Only the prefix is fixed; the transport's own detail follows it.
  EXPECT_TRUE(result.error().chain_text().starts_with("Firecrawl search failed: the request to Firecrawl failed: "))
      << result.error().chain_text();
}

}  // namespace
}  // namespace bramble::search
