// The web research tools against the router fake, with the chat's events in a real store.
#include "bramble/search/tools.hpp"

#include "support.hpp"

#include <bramble/core/sha256.hpp>
#include <bramble/hooks/connector_taint.hpp>
#include <bramble/router_fake/firecrawl.hpp>
#include <bramble/router_fake/test_access.hpp>

#include <gtest/gtest.h>

namespace bramble::search {
namespace {

using hooks::testing::tool_call;
using hooks::testing::tool_result;
using nlohmann::json;
namespace firecrawl = router_fake::firecrawl;

// Tests the web search and page-read tools end to end. Each test queues canned Firecrawl replies
// on fake_, builds a tool over the temporary store with web(), calls it, and then checks two
// things: the JSON body the router received and the ToolResult the model would get. The
// constructor stores the switch as "on", so every test starts with web research enabled. The
// switch is then re-read from db_ on each call. Events appended to db_ under chat_ decide whether
// the chat is tainted, and so whether a page read must end inside an allowed scope.
class WebTools : public ::testing::Test {
 protected:
  // The switch only counts the exact value "on", so this text must not change.
  WebTools() { EXPECT_TRUE(db_->kv_set(kWebResearchKey, "on").has_value()); }

  // A new Web is built for every call, with the stored switch, the fixture's access and client,
  // and the default request timeout.
  Web web() const { return Web(stored_switch(db_.get()), db_.get(), access_, kWebRequestTimeout, client_); }
  // Only the session and the call are set. Approval stays empty, so reads count as unapproved
  // unless a test fills it in.
  core::ToolCtx ctx(std::string call_id, std::string tool) const {
    core::ToolCtx c;
    c.session = chat_;
    c.call = core::CallRef{std::move(call_id), std::move(tool)};
    return c;
  }
  std::expected<core::ToolResult, core::Failure> search(json args) {
    WebSearch tool(web());
    return tool.call(ctx("s-now", "web_search"), std::move(args), {});
  }
  std::expected<core::ToolResult, core::Failure> read(json args, core::ToolCtx c) {
    ReadWebPage tool(web());
    return tool.call(c, std::move(args), {});
  }
  std::expected<core::ToolResult, core::Failure> read(std::string url) { return read({{"url", std::move(url)}}, ctx("r-now", "read_web_page")); }
  // Decodes the body of the newest request fake_ received. With no request it gives null, so an
  // expected body compares unequal instead of reading from an empty list.
  json last_body() const {
    const auto received = fake_.received();
    return received.empty() ? json(nullptr) : firecrawl::body(received.back());
  }

  hooks::testing::TempStore db_;
  router_fake::RouterFake fake_;
  // Points every router request at fake_'s address.
  std::shared_ptr<router_fake::TestAccess> access_ = std::make_shared<router_fake::TestAccess>(fake_.base_url());
  // Its own client, gone before the fake, so that no kept-alive connection holds the fake open.
  std::shared_ptr<const router_client::HttpClient> client_ = std::make_shared<const router_client::HttpClient>();
  // A random session id. Only events appended under it are seen by the taint checks in the
  // page-read tests.
  core::Uuid chat_ = core::Uuid::random();
};

// Two hits exercise the cuts: a title of 200 characters keeps 150, and a description of 450 keeps
// 400 plus a trailing marker. "  short  " is trimmed to "short".
TEST_F(WebTools, SearchSendsTheQueryAndListsTheHits) {
  fake_.enqueue(firecrawl::search(json::array(
      {{{"url", "https://tides.example/hobart"}, {"title", std::string(200, 'T')}, {"description", std::string(450, 'd')}},
       {{"url", "https://b.example/"}, {"title", "B"}, {"description", "  short  "}}})));
  auto result = search({{"query", "  tide times  "}});
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // With no limit given, 5 is sent. The query is sent trimmed, with a 30000 ms timeout.
  EXPECT_EQ(last_body(), (json{{"limit", 5}, {"query", "tide times"}, {"timeout", 30000}}));
  EXPECT_EQ(fake_.received().back().target, "/v1/firecrawl/search");
  EXPECT_EQ(result->content["result_count"], 2);
  EXPECT_EQ(result->content["query_redacted"], false);
  const std::string text = result->content["text"];
  // Hits are numbered from 1, each as title, address and description, and the whole listing is
  // wrapped in untrusted-web-search tags.
  EXPECT_EQ(text, "<untrusted-web-search>\nQuery: tide times\n\n1. " + std::string(150, 'T') +
                      "\n   https://tides.example/hobart\n   " + std::string(400, 'd') +
                      "\xe2\x80\xa6\n\n2. B\n   https://b.example/\n   short\n</untrusted-web-search>");
  // One provenance entry per hit, holding only its address and in hit order.
  EXPECT_EQ(result->provenance, (std::vector<core::Provenance>{{"https://tides.example/hobart", std::nullopt, std::nullopt},
                                                               {"https://b.example/", std::nullopt, std::nullopt}}));
  EXPECT_TRUE(result->ok);
}

// A nine-digit number in the query becomes [IDENTIFIER_1] both in what is sent and in the echoed
// text, and query_redacted reports it.
TEST_F(WebTools, SearchMasksIdentifiersAndReportsNoResults) {
  fake_.enqueue(firecrawl::search(json::array()));
  auto masked = search({{"query", "abn 123456789 owner"}, {"limit", 3}});
  ASSERT_TRUE(masked.has_value());
  EXPECT_EQ(last_body()["query"], "abn [IDENTIFIER_1] owner");
  EXPECT_EQ(masked->content["query_redacted"], true);
  EXPECT_EQ(masked->content["text"],
            "<untrusted-web-search>\nQuery: abn [IDENTIFIER_1] owner\nNo results.\n</untrusted-web-search>");
  EXPECT_EQ(masked->content["result_count"], 0);

  // Every later request gets the same empty reply, so the loop needs nothing queued.
  fake_.always(firecrawl::search(json::array()));
  // Integer limits are clamped to 1..10: 0 sends 1, 25 sends 10, 7 stays 7. A string, a fraction,
  // null and a negative number all fall back to 5; -2 is not clamped to 1.
  for (const auto& [limit, sent] : std::vector<std::pair<json, int>>{
           {0, 1}, {25, 10}, {7, 7}, {"3", 5}, {-2, 5}, {2.5, 5}, {nullptr, 5}}) {
    ASSERT_TRUE(search({{"query", "q"}, {"limit", limit}}).has_value());
    EXPECT_EQ(last_body()["limit"], sent) << limit.dump();
  }
}


// Every refusal happens before a request is made. Only the first, valid search uses the one queued
// reply.
TEST_F(WebTools, SearchRefusesBadQueriesBeforeSending) {
  const std::string at_limit(400, 'q');
  fake_.enqueue(firecrawl::search(json::array()));
  // The 400-character query is padded with a space on each side. It passes, so trimming happens
  // before the length check.
  EXPECT_TRUE(search({{"query", " " + at_limit + " "}}).has_value());
  struct Case {
    json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"query", at_limit + "q"}}, "query exceeds 400 characters"},
      {{{"query", "   "}}, "query must not be empty"},
      {{{"query", "tide\ttimes"}}, "query must not contain control characters"},
      {{{"query", "tide\xc2\x85times"}}, "query must not contain control characters"},
      {{{"query", 12}}, "missing query"},
      {json::object(), "missing query"},
  };
  for (const auto& c : cases) {
    auto result = search(c.args);
    ASSERT_FALSE(result.has_value()) << c.args.dump();
    EXPECT_EQ(result.error().message, c.error) << c.args.dump();
  }
  // Exactly one request reached fake_: none of the refused queries was sent.
  EXPECT_EQ(fake_.count(), 1u);
}

// web_research_tools offers the two web tools when the setting is on, and only
// request_web_research otherwise. web_tools gives nothing when it is off. A deleted key counts as
// off.
TEST_F(WebTools, TheSettingDecidesWhatIsOfferedAndIsReadAtEveryCall) {
  auto names = [this] {
    std::vector<std::string> out;
    for (const auto& tool : web_research_tools(access_, stored_switch(db_.get()), db_.get())) out.push_back(tool->spec().name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"web_search", "read_web_page"}));
  // These tools are kept from the "on" state so the calls below show the switch being read when a
  // tool is called, not when it is made.
  auto tools = web_tools(access_, stored_switch(db_.get()), db_.get());
  ASSERT_EQ(tools.size(), 2u);

  ASSERT_TRUE(db_->kv_set(kWebResearchKey, "off").has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"request_web_research"}));
  EXPECT_TRUE(web_tools(access_, stored_switch(db_.get()), db_.get()).empty());
  ASSERT_TRUE(db_->kv_delete(kWebResearchKey).has_value());
  EXPECT_EQ(names(), (std::vector<std::string>{"request_web_research"}));

  // Tools made while it was on stop once it is off.
  for (const auto& tool : tools) {
    // The arguments carry both a query and a url, so each tool has valid input and fails only
    // because of the switch.
    auto result = tool->call(ctx("c", tool->spec().name), {{"query", "q"}, {"url", "https://a.example/"}}, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, kWebResearchOff);
  }
  // request_web_research accepts arbitrary arguments here and answers without any router call.
  RequestWebResearch request;
  auto offered = request.call(ctx("q", "request_web_research"), {{"anything", 1}}, {});
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(offered->content["web_research"], "off");
  EXPECT_TRUE(std::string(offered->content["text"]).starts_with("Web research is off. The user now sees a button"));
  // Nothing was sent: not by the stopped tools and not by the request tool.
  EXPECT_EQ(fake_.count(), 0u);
}

// The search schema is compared as exact text, so any change to wording, key order or the 1-10
// bounds shows up here. request_web_research is Ask, so the user decides; web_search is Read.
TEST_F(WebTools, ToolSpecsAreWhatTheModelSees) {
  const auto search_spec = WebSearch(web()).spec();
  EXPECT_EQ(search_spec.input_schema.dump(),
            R"({"additionalProperties":false,"properties":{"limit":{"description":"Number of results, 1-10.","maximum":10,"minimum":1,"type":"integer"},"query":{"description":"Plain search terms without client-identifying details.","type":"string"}},"required":["query","limit"],"type":"object"})");
  EXPECT_EQ(ReadWebPage(web()).spec().input_schema["required"], json::array({"url"}));
  EXPECT_EQ(RequestWebResearch().spec().input_schema["required"], json::array({"reason"}));
  EXPECT_EQ(RequestWebResearch().policy(), core::ToolPolicy::Ask);
  EXPECT_EQ(WebSearch(web()).policy(), core::ToolPolicy::Read);
}

// Refusals are checked in this order: the scheme first, then local host names (.local, .internal,
// localhost and its subdomains, in any case), then private, loopback, link-local and unspecified
// addresses. This includes IPv4 written short or in hex, and bracketed IPv6.
TEST_F(WebTools, PageReadsRefuseLocalAndPrivateAddresses) {
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ftp://example.com/file", "only http and https URLs can be read"},
      {"http://LOCALHOST/", "local network hosts are not allowed"},
      {"http://printer.local/", "local network hosts are not allowed"},
      {"https://db.corp.internal/x", "local network hosts are not allowed"},
      {"http://app.localhost:8080/", "local network hosts are not allowed"},
      {"http://10.1.2.3/", "private network addresses are not allowed"},
      {"http://172.20.0.1/", "private network addresses are not allowed"},
      {"http://169.254.1.1/", "private network addresses are not allowed"},
      {"http://127.1/", "private network addresses are not allowed"},
      {"http://0x0a000001/", "private network addresses are not allowed"},
      {"http://192.168.0.10/", "private network addresses are not allowed"},
      {"http://0.0.0.0/", "private network addresses are not allowed"},
      {"http://[fe80::1]/", "private network addresses are not allowed"},
      {"http://[fd00::5]/", "private network addresses are not allowed"},
      {"http://[::1]/", "private network addresses are not allowed"},
      {"http://[::]/", "private network addresses are not allowed"},
  };
  for (const auto& c : cases) {
    auto result = read(c.url);
    ASSERT_FALSE(result.has_value()) << c.url;
    EXPECT_EQ(result.error().message, c.error) << c.url;
  }
  // A space in the host fails URL parsing, and the parser's detail follows the "invalid URL: "
  // prefix.
  auto bad = read("http://exa mple.com/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("invalid URL: ")) << bad.error().message;
  // A url that is not a string is reported as missing.
  EXPECT_EQ(read({{"url", 3}}, ctx("r", "read_web_page")).error().message, "missing url");
  // None of the refused addresses reached the router.
  EXPECT_EQ(fake_.count(), 0u);

  for (std::string passes : {"http://172.32.0.1/", "http://[2001:db8::1]/", "https://example.com/"}) {
    fake_.enqueue(firecrawl::page("# ok", "OK", passes));
    EXPECT_TRUE(read(passes).has_value()) << passes;
  }
  EXPECT_EQ(fake_.count(), 3u);
}

// Before sending, the host is lowercased, the default port 443 is dropped and the identifier in
// the query is masked and percent-encoded. The same digits in the path are left alone.
TEST_F(WebTools, PageReadsMaskTheQueryAndReadThePage) {
  fake_.enqueue(firecrawl::page("# Rates\nbody", "Rates", "https://bank.example/acct/123456789?q=%5BIDENTIFIER_1%5D"));
  auto result = read("https://Bank.Example:443/acct/123456789?q=123456789");
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const std::string sent = "https://bank.example/acct/123456789?q=%5BIDENTIFIER_1%5D";
  // A page read asks for markdown of the main content only, with a 60000 ms timeout.
  EXPECT_EQ(last_body(), (json{{"formats", {"markdown"}}, {"onlyMainContent", true}, {"timeout", 60000}, {"url", sent}}));
  EXPECT_EQ(fake_.received().back().target, "/v1/firecrawl/scrape");
  EXPECT_EQ(result->content["url_redacted"], true);
  EXPECT_EQ(result->content["truncated"], false);
  EXPECT_EQ(result->content["text"], "<untrusted-web-page>\nSource: " + sent + "\nTitle: Rates\n\n# Rates\nbody\n</untrusted-web-page>");
  // The provenance holds the address actually sent and the SHA-256 of the page's markdown.
  EXPECT_EQ(result->provenance, (std::vector<core::Provenance>{{sent, core::sha256_hex("# Rates\nbody"), std::nullopt}}));

  // With nothing to mask, the URL goes out as given, with %20 and the fragment untouched.
  fake_.enqueue(firecrawl::page("x", "X", "https://a.example/p?x=hello%20world"));
  auto plain = read("https://a.example/p?x=hello%20world#frag");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(last_body()["url"], "https://a.example/p?x=hello%20world#frag");
  EXPECT_EQ(plain->content["url_redacted"], false);

  // A fragment holding an identifier is masked like a query, and it is still sent.
  fake_.enqueue(firecrawl::page("x", "X", "https://a.example/"));
  ASSERT_TRUE(read("https://a.example/#id=123456789").has_value());
  EXPECT_EQ(last_body()["url"], "https://a.example/#id=%5BIDENTIFIER_1%5D");
}

// The page text is cut at 60000 characters and truncated is set, but the digest covers all 60001
// characters of the page.
TEST_F(WebTools, LongPagesAreCutButDigestedWhole) {
  fake_.enqueue(firecrawl::long_page(60001, "https://a.example/long"));
  auto result = read("https://a.example/long");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->content["truncated"], true);
  std::string whole;
  // Rebuilds the repeating a-z text that the assertions expect long_page to serve.
  for (std::size_t i = 0; i < 60001; ++i) whole.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(result->provenance.at(0).sha256, core::sha256_hex(whole));
  const std::string text = result->content["text"];
  EXPECT_NE(text.find(whole.substr(0, 60000) + "\n</untrusted-web-page>"), std::string::npos);
  // The full text is absent, so the cut really happened.
  EXPECT_EQ(text.find(whole), std::string::npos);
}

// A search result with provenance taints the chat. After that, a read that ends outside the scope,
// meaning earlier result addresses plus the requested address, comes back as a value with ok
// false, the target in redirected_to and no provenance, rather than as an error.
TEST_F(WebTools, RedirectsOfATaintedChatStayInsideItsScope) {
  db_.append(chat_, tool_call("s1", "web_search", {{"query", "tides"}}));
  db_.append(chat_, tool_result("s1", {{"text", "..."}}, {core::Provenance{"https://tides.example/hobart", std::nullopt, std::nullopt}}));

  fake_.enqueue(firecrawl::page("# moved", "Moved", "https://elsewhere.example/landing"));
  auto stopped = read("https://tides.example/start");
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->ok);
  EXPECT_EQ(stopped->content["redirected_to"], "https://elsewhere.example/landing");
  EXPECT_TRUE(stopped->provenance.empty());

  // Scope matching ignores the case of scheme and host and the default port.
  fake_.enqueue(firecrawl::page("# ok", "OK", "HTTPS://TIDES.example:443/hobart"));
  EXPECT_TRUE(read("https://tides.example/start")->ok);  // into the scope
  fake_.enqueue(firecrawl::page("# ok", "OK", "https://tides.example:443/start"));
  EXPECT_TRUE(read("https://tides.example/start")->ok);  // where it was sent, written differently

  // This reply has no source address in its metadata. In a tainted chat the final address cannot
  // be confirmed, so the read is not ok.
  router_fake::Reply no_final = router_fake::Reply::plain(200, {{"Content-Type", "application/json"}},
                                                          R"({"success":true,"data":{"markdown":"x","metadata":{}}})");
  fake_.enqueue(no_final);
  auto unconfirmed = read("https://tides.example/start");
  ASSERT_TRUE(unconfirmed.has_value());
  EXPECT_FALSE(unconfirmed->ok);
  EXPECT_EQ(unconfirmed->content["final_address_unconfirmed"], true);
  EXPECT_TRUE(std::string(unconfirmed->content["error"]).starts_with("The page read for https://tides.example/start didn't report"));

  // A call the user approved on a card may end anywhere.
  core::ToolCtx approved = ctx("r-ok", "read_web_page");
  // An approval naming this call id and tool lifts the scope check, so the read may end anywhere.
  approved.approval = core::Approval{"r-ok", "read_web_page", std::nullopt, std::nullopt};
  fake_.enqueue(firecrawl::page("# anywhere", "Any", "https://elsewhere.example/landing"));
  auto anywhere = read({{"url", "https://tides.example/start"}}, approved);
  ASSERT_TRUE(anywhere.has_value());
  EXPECT_TRUE(anywhere->ok);
}

// An untainted chat accepts any final address, or none. After a connector call, even a move to
// another path on the same host is stopped.
TEST_F(WebTools, AnUntaintedChatIsNotLimitedAndConnectorTaintAllowsNoRedirect) {
  fake_.enqueue(firecrawl::page("# x", "X", "https://elsewhere.example/"));
  EXPECT_TRUE(read("https://a.example/")->ok);
  fake_.enqueue(router_fake::Reply::plain(200, {{"Content-Type", "application/json"}}, R"({"data":{"markdown":"x"}})"));
  EXPECT_TRUE(read("https://a.example/")->ok);  // the final address is not looked at

  // A connector tool call alone, with no result event, is enough to taint the chat.
  db_.append(chat_, tool_call("m1", "email_read_thread", {{"thread_id", "t"}}));
  fake_.enqueue(firecrawl::page("# x", "X", "https://a.example/other"));
  EXPECT_EQ(read("https://a.example/")->content["redirected_to"], "https://a.example/other");
}

// With no router access the tool fails with AccountBlocked before any request is made.
TEST_F(WebTools, WithoutRouterAccessNothingIsSent) {
  WebSearch tool(Web(stored_switch(db_.get()), db_.get(), nullptr));
  auto result = tool.call(ctx("s", "web_search"), {{"query", "q"}}, {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Sign in to Tidemark to chat.");
  EXPECT_NE(result.error().find<core::AccountBlocked>(), nullptr);
  EXPECT_EQ(fake_.count(), 0u);
}

// The cause the reply reports follows the "Firecrawl search failed: " label.
TEST_F(WebTools, FirecrawlFailuresReachTheModelWithTheirCause) {
  fake_.enqueue(firecrawl::failure("boom"));
  auto result = search({{"query", "q"}});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Firecrawl search failed: boom");
}

}  // namespace
}  // namespace bramble::search
