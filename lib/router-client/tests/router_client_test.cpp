/*
 * Checks RouterClient's header parsing, URL joining and identity on their own. It then posts
 * through a RouterFake with a TestAccess to see how replies, refusals, token retries and account
 * codes come back. The fixture builds the fake first so the access can take its base URL, and
 * every post goes to an encoded path the fake accepts.
 */
#include "bramble/router_client/router_client.hpp"

#include "bramble/router_fake/router_fake.hpp"
#include "bramble/router_fake/test_access.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

namespace bramble::router_client {
namespace {

using router_fake::Reply;
using router_fake::RouterFake;

using router_fake::TestAccess;

struct RouterPost : ::testing::Test {
  RouterFake fake;
  // The trailing slash shows that joining it with a path that starts with a slash does not double
  // the slash, since the fake sees the target starting "/v1/".
  std::shared_ptr<TestAccess> access = std::make_shared<TestAccess>(fake.base_url() + "/");
  RouterClient router{access};
  HttpClient http{HttpSettings{.connect_timeout = std::chrono::milliseconds(2000),
                               .read_timeout = std::chrono::milliseconds(5000)}};

  std::expected<HttpReply, core::Failure> post(std::string body = R"({"a":1})") {
    // The colon is percent-encoded because the fake rejects a raw ":" in the target; a later test
    // checks that it arrives unchanged.
    return router.post(http, "/v1/bedrock/converse-stream/m%3A0", std::move(body), "application/json");
  }
};

TEST(RouterHeaders, RequestIdIsTrimmedAndChecked) {
  // Exactly 64 characters pass, and one more fails.
  const std::string id64(64, 'a');
  struct Case {
    std::string value;
    std::optional<std::string> id;
  };
  // Outer blanks are trimmed. An underscore, an empty or blank value, non-ASCII bytes and a
  // control byte each give no id.
  const Case cases[] = {
      {"  req-1A  ", "req-1A"}, {id64, id64},         {id64 + "a", std::nullopt}, {"req_1", std::nullopt},
      {"", std::nullopt},       {"   ", std::nullopt}, {"r\xC3\xA9q", std::nullopt}, {"a\x01" "b", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_id({{"X-Tide-Mark-Request-Id", c.value}}), c.id) << c.value;
  }
  EXPECT_EQ(request_id({}), std::nullopt);
  // With two request id headers, the first one is used.
  EXPECT_EQ(request_id({{"x-tide-mark-request-id", "first"}, {"x-tide-mark-request-id", "second"}}), "first");
}

TEST(RouterHeaders, ErrorCodeIsTrimmedThenReadExactly) {
  // The code is trimmed but matched case-sensitively. An unknown or empty code reads as Unknown,
  // while a control byte or a missing header gives no code at all.
  EXPECT_EQ(router_code({{"x-tide-mark-error", " limit_reached "}}), ErrorCode::LimitReached);
  EXPECT_EQ(router_code({{"x-tide-mark-error", "LIMIT_REACHED"}}), ErrorCode::Unknown);
  EXPECT_EQ(router_code({{"x-tide-mark-error", ""}}), ErrorCode::Unknown);
  EXPECT_EQ(router_code({{"x-tide-mark-error", "removed\x7f"}}), std::nullopt);
  EXPECT_EQ(router_code({{"x-other", "removed"}}), std::nullopt);
}

TEST(RouterHeaders, UrlJoiningAndHost) {
  auto client_for = [](std::string base) { return RouterClient(std::make_shared<TestAccess>(std::move(base))); };
  // Extra slashes at the end of the base collapse, and a base path is kept in front of the joined
  // path.
  EXPECT_EQ(client_for("https://api.example.com//").url("/v1/x"), "https://api.example.com/v1/x");
  EXPECT_EQ(client_for("https://api.example.com/base").url("/v1/x"), "https://api.example.com/base/v1/x");
  // The host drops the scheme and the port; an unparseable or empty base gives an empty host.
  EXPECT_EQ(client_for("https://api.example.com:8443/p").host(), "api.example.com");
  EXPECT_EQ(client_for("not a url").host(), "");
  EXPECT_EQ(client_for("").host(), "");
}

TEST(RouterHeaders, IdentityNamesVersionSystemAndArchitecture) {
  EXPECT_TRUE(std::regex_match(client_identity(), std::regex(R"(\d+\.\d+\.\d+ [a-z]+-[a-z0-9_]+)"))) << client_identity();
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_TRUE(client_identity().ends_with(" linux-x86_64")) << client_identity();
#endif
  HttpRequest request;
  identify(request);
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].name, "x-tide-mark-client");
  EXPECT_EQ(request.headers[0].value, client_identity());
}

TEST(RouterHeaders, RefusalDisplayAndSignedOut) {
  const RouterRefusal refusal{ErrorCode::TooManyStreams, "Too many replies at once.", "r-1"};
  EXPECT_EQ(refusal.display(), "Tidemark's servers: Too many replies at once. (too_many_streams)");
  const auto failure = signed_out();
  const auto* blocked = failure.find<core::AccountBlocked>();
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(*blocked, (core::AccountBlocked{"unauthenticated", "Sign in to Tidemark to chat.", std::nullopt}));
  // The standard SHA-256 test vector for "abc", written as lower-case hex.
  EXPECT_EQ(body_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST_F(RouterPost, SendsEveryHeaderTheRouterChecksAndReturnsTheReply) {
  // With the exact identity expected, any other client header would make the fake refuse with a
  // 400.
  fake.expect_client(client_identity());
  fake.enqueue(Reply::plain(200, {}, "fine"));
  auto reply = post(R"({"x":"\u00e9"})");
  ASSERT_TRUE(reply.has_value()) << reply.error().chain_text();
  EXPECT_EQ(reply->status(), 200);
  EXPECT_EQ(reply->read_all().value(), "fine");
  // The id comes from the header the fake adds to its first reply.
  EXPECT_EQ(request_id(reply->headers()), "req-1");
  const auto received = fake.received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_TRUE(received[0].problems.empty()) << received[0].problems[0];
  EXPECT_EQ(received[0].target, "/v1/bedrock/converse-stream/m%3A0");
  EXPECT_EQ(received[0].token(), "token-1");
  EXPECT_EQ(received[0].body, R"({"x":"\u00e9"})");
}

TEST_F(RouterPost, AStatusWithoutErrorHeaderIsAReplyNotAnError) {
  fake.enqueue(Reply::plain(500, {}, "upstream broke"));
  auto reply = post();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status(), 500);
  // Without x-tide-mark-error the status alone is not a refusal, so no token is reported refused.
  EXPECT_TRUE(access->refused().empty());
}

TEST_F(RouterPost, TwoUnauthenticatedRefusalsGiveTwoSendsThenAccountBlocked) {
  fake.enqueue(Reply::refusal(401, "unauthenticated", "first refusal"));
  fake.enqueue(Reply::refusal(401, "unauthenticated", "Sign in again."));
  // Two refusals use up the retry, so fake.count() staying at 2 proves this reply is never sent.
  fake.enqueue(Reply::plain(200));  // must never be asked for
  auto reply = post();
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(fake.count(), 2u);
  EXPECT_EQ(access->tokens_handed(), 2);
  // The second flag is false on the first refusal and true on the repeated one.
  EXPECT_EQ(access->refused(), (std::vector<std::pair<std::string, bool>>{{"token-1", false}, {"token-2", true}}));
  // An unauthenticated refusal goes to token_refused, not to account_code.
  EXPECT_TRUE(access->codes().empty());
  const auto* blocked = reply.error().find<core::AccountBlocked>();
  ASSERT_NE(blocked, nullptr);
  // The message and request id come from the second refusal.
  EXPECT_EQ(*blocked, (core::AccountBlocked{"unauthenticated", "Sign in again.", "req-2"}));
  EXPECT_EQ(fake.received()[1].token(), "token-2");
}

TEST_F(RouterPost, OneUnauthenticatedRefusalIsAnsweredWithAFreshToken) {
  fake.enqueue(Reply::refusal(401, "unauthenticated", "expired"));
  fake.enqueue(Reply::plain(200, {}, "second"));
  auto reply = post();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->read_all().value(), "second");
  EXPECT_EQ(access->refused(), (std::vector<std::pair<std::string, bool>>{{"token-1", false}}));
}

TEST_F(RouterPost, AccountCodesBlockAndReachTheAccountOtherCodesAreRefusals) {
  // The header keeps its blanks, so the client's trimming is exercised.
  fake.enqueue(Reply::refusal(402, " limit_reached ", "The monthly limit is used up."));
  auto limited = post();
  ASSERT_FALSE(limited.has_value());
  const auto* blocked = limited.error().find<core::AccountBlocked>();
  ASSERT_NE(blocked, nullptr);
  EXPECT_EQ(blocked->code, "limit_reached");
  EXPECT_EQ(blocked->message, "The monthly limit is used up.");
  EXPECT_EQ(blocked->request_id, "req-1");
  // A recognised account code is both reported to the access and returned as AccountBlocked.
  EXPECT_EQ(access->codes(), std::vector<ErrorCode>{ErrorCode::LimitReached});

  // The wrong case reads as Unknown, which becomes a plain RouterRefusal and reaches no account.
  fake.enqueue(Reply::refusal(402, "LIMIT_REACHED", "Shouting."));
  auto unknown = post();
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().find<core::AccountBlocked>(), nullptr);
  const auto* refusal = unknown.error().find<RouterRefusal>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->code, ErrorCode::Unknown);
  EXPECT_EQ(unknown.error().message, "Tidemark's servers: Shouting. (unknown)");
  EXPECT_EQ(access->codes().size(), 1u);
}

TEST_F(RouterPost, ARefusalWithoutErrorBodyUsesTheFallbackMessage) {
  // An HTML body gives the client no error message, so it falls back to one that names the status.
  router_fake::Reply reply = Reply::plain(502, {{"x-tide-mark-error", "upstream_error"}}, "<html>Bad Gateway</html>");
  fake.enqueue(reply);
  auto result = post();
  ASSERT_FALSE(result.has_value());
  const auto* refusal = result.error().find<RouterRefusal>();
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->message, "Tidemark's servers returned an error (502).");
  EXPECT_EQ(refusal->code, ErrorCode::UpstreamError);
}

TEST_F(RouterPost, AFailingTokenSendsNothing) {
  access->fail_tokens(true);
  auto result = post();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, "no_token");
  // No request reaches the fake when no token can be had.
  EXPECT_EQ(fake.count(), 0u);
}

TEST_F(RouterPost, ATransportFailureCarriesTheHttpError) {
  // Port 1 on the loopback serves as an address where the connect fails.
  auto closed = std::make_shared<TestAccess>("http://127.0.0.1:1");
  auto result = RouterClient(closed).post(http, "/v1/x", "{}", "application/json");
  ASSERT_FALSE(result.has_value());
  const auto* error = result.error().find<HttpError>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, HttpErrorKind::Connect);
  // The failure is coded "network" and still carries the HttpError with its kind.
  EXPECT_EQ(result.error().code, "network");
}

}  // namespace
}  // namespace bramble::router_client
