// Account-service calls: URLs, request headers, the one resend after a 401, reply decoding and
// error replies, against the service fake (tokens checked against the fake user pool).
#include "support.hpp"

#include "bramble/core/sha256.hpp"

namespace bramble::account::testing {
namespace {

using namespace std::chrono_literals;

// A complete Me reply body, used wherever a call must decode successfully.
constexpr const char* kMe =
    R"({"sub":"s","email":"ann@example.com","account_id":"a","account_kind":"individual","account_name":"Ann",)"
    R"("account_status":"active","role":"admin","status":"active","period":"2026-12",)"
    R"("spend":{"micros":0,"currency":"AUD"},"account_spend":{"micros":0,"currency":"AUD"},"admins":[]})";

// The base is trimmed of whitespace and a trailing slash, and its query is kept after the appended
// path. Each segment is percent-encoded on its own, including '/', '..', space, '?', '#' and '%',
// so "%2F" becomes "%252F".
TEST(ServiceUrls, SegmentsAreAppendedOneByOne) {
  struct Case {
    const char* base;
    std::vector<std::string> segments;
    const char* url;
  };
  const Case cases[] = {
      {"https://api.example.com", {"v1", "me"}, "https://api.example.com/v1/me"},
      {"  https://api.example.com/ \n", {"v1", "me"}, "https://api.example.com/v1/me"},
      {"https://api.example.com/api/", {"v1", "me"}, "https://api.example.com/api/v1/me"},
      {"https://api.example.com/api?x=1", {"v1"}, "https://api.example.com/api/v1?x=1"},
      {"https://api.example.com", {"v1", "org", "invites", "a/b@example.com"},
       "https://api.example.com/v1/org/invites/a%2Fb@example.com"},
      {"https://api.example.com", {"v1", "..", "x"}, "https://api.example.com/v1/%2E%2E/x"},
      {"https://api.example.com", {"v1", "a b?c#d%2F\\e"}, "https://api.example.com/v1/a%20b%3Fc%23d%252F%5Ce"},
  };
  CognitoFake cognito;
  for (const auto& c : cases) {
    // URL building needs neither a keychain nor a store, so both are null here.
    auto account = Account::create(config_for(cognito, c.base), nullptr, nullptr);
    EXPECT_EQ(account->url(c.segments).value(), c.url) << c.base;
  }
  // Text that is not an http(s) URL, and empty text, make url() fail with not_configured.
  for (const char* bad : {"not a url", "", "mailto:ann@example.com"}) {
    auto account = Account::create(config_for(cognito, bad), nullptr, nullptr);
    EXPECT_EQ(account->url({"v1"}).error(), AccountError::not_configured()) << bad;
  }
}

// Before each test the fixture signs in. Afterwards the service fake accepts only bearer tokens
// the user pool issued and has not revoked.
class ServiceCalls : public AccountTest {
 protected:
  void SetUp() override {
    service.check_tokens([this](std::string_view token) { return cognito.access_token_valid(token); });
    ASSERT_EQ(cognito_fake::sign_in(*account, cognito, "ann@example.com"), "");
  }
  template <class Reply = account_api::Me>
  std::expected<Reply, AccountError> call(std::string method, std::vector<std::string> segments, Body body = Body::none()) {
    return account->call<Reply>(method, segments, body);
  }
  std::shared_ptr<Account> account = make_account();
};

// A bodiless GET carries the SHA-256 of the empty body and no content type; a POST body is sent as
// compact JSON, and its hash is taken over those exact bytes.
TEST_F(ServiceCalls, RequestsCarryIdentityHashAndBearer) {
  service.enqueue(ServiceReply{200, {}, kMe});
  auto me = call("GET", {"v1", "me"});
  ASSERT_TRUE(me) << me.error().display();
  EXPECT_EQ(me->email, "ann@example.com");
  service.enqueue(ServiceReply{200, {}, R"({"email":"b@example.com","invited_by":"ann@example.com",)"
                                        R"("created_at":"2026-12-01T00:00:00Z","expires_at":"2026-12-08T00:00:00Z"})"});
  ASSERT_TRUE(call<account_api::Invite>("POST", {"v1", "org", "invites"}, Body::of(account_api::InviteRequest{"b@example.com"})));

  const auto received = service.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].target, "/v1/me");
  EXPECT_EQ(received[0].header("x-amz-content-sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_FALSE(received[0].header("Content-Type"));
  EXPECT_EQ(received[0].header("x-tide-mark-client"), router_client::client_identity());
  EXPECT_EQ(received[0].token(), account->live_session()->access_token);
  EXPECT_EQ(received[1].body, R"({"email":"b@example.com"})");
  EXPECT_EQ(received[1].header("Content-Type"), "application/json");
  EXPECT_EQ(received[1].header("x-amz-content-sha256"), core::sha256_hex(received[1].body));

  // A bodiless POST and DELETE send no content type either.
  service.enqueue(ServiceReply{200, {}, kMe});
  ASSERT_TRUE(call("POST", {"v1", "me", "leave"}));
  service.enqueue(ServiceReply{204, {}, ""});
  // The '/' inside the member segment must reach the server encoded, as the target check below
  // shows.
  ASSERT_TRUE(call<NoReply>("DELETE", {"v1", "org", "members", "a/b"}));
  const auto later = service.received();
  EXPECT_EQ(later[2].method, "POST");
  EXPECT_FALSE(later[2].header("Content-Type"));
  EXPECT_EQ(later[3].method, "DELETE");
  EXPECT_EQ(later[3].target, "/v1/org/members/a%2Fb");
}

// The first request gets 401, the account renews once with the refresh token, and the resend
// carries a different token. No account-state event is emitted for this.
TEST_F(ServiceCalls, OneResendAfterARefusedToken) {
  cognito.revoke_access_tokens();  // the live token is refused; a renewed one is accepted
  service.enqueue(ServiceReply{200, {}, kMe});
  auto me = call("GET", {"v1", "me"});
  ASSERT_TRUE(me) << me.error().display();
  const auto received = service.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[0].token(), received[1].token());
  EXPECT_EQ(cognito.count_flow("REFRESH_TOKEN_AUTH"), 1u);
  EXPECT_TRUE(emitter->events().empty());
}

// Each token is refused, so the original request plus the single resend make two requests. The
// account is then signed out, its active sub is removed and one signed_out event is emitted.
TEST_F(ServiceCalls, TwoRefusalsSignTheUserOut) {
  service.check_tokens([](std::string_view) { return false; });
  auto refused = call("GET", {"v1", "me"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code(ErrorCode::Unauthenticated));
  EXPECT_EQ(service.count(), 2u);
  EXPECT_FALSE(stored(kActiveSub));
  EXPECT_EQ(emitter->events(), (std::vector<std::string>{R"(account-state {"state":"signed_out"})"}));
  // Signed out now: no request at all.
  EXPECT_EQ(call("GET", {"v1", "me"}).error(), AccountError::signed_out());
  EXPECT_EQ(service.count(), 2u);
}

// Error bodies pass their known code and message through, and an unknown code becomes "unknown"
// with its message kept. Empty or non-JSON bodies are mapped by HTTP status, and a 200 or 204 that
// cannot decode as Me is an unreadable reply.
TEST_F(ServiceCalls, ErrorRepliesAndUnreadableReplies) {
  struct Case {
    ServiceReply reply;
    std::string json;
  };
  const Case cases[] = {
      {{403, {}, R"({"error":{"code":"suspended","message":"This account is suspended."}})"},
       R"({"code":"suspended","message":"This account is suspended."})"},
      {{500, {}, "<html><body>Oops</body></html>", "text/html"},
       R"({"code":"internal","message":"Tidemark's servers returned an error (500)."})"},
      {{429, {}, ""}, R"({"code":"too_many_streams","message":"Tidemark's servers returned an error (429)."})"},
      {{404, {}, "{}"}, R"({"code":"not_found","message":"Tidemark's servers returned an error (404)."})"},
      {{409, {}, R"({"error":{"code":"brand_new_code","message":"Something new."}})"},
       R"({"code":"unknown","message":"Something new."})"},
      {{200, {}, "{}"}, R"({"code":"internal","message":"Tidemark's servers sent a reply this version can't read."})"},
      {{204, {}, ""}, R"({"code":"internal","message":"Tidemark's servers sent a reply this version can't read."})"},
  };
  for (const auto& c : cases) {
    service.enqueue(c.reply);
    auto result = call("GET", {"v1", "me"});
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error().to_json(), c.json);
  }
  // Of all the cases, only the suspended code changes the account state.
  EXPECT_EQ(emitter->events(), (std::vector<std::string>{R"(account-state {"state":"suspended"})"}));

  // Calls without a reply value take an empty body or null, nothing else.
  for (const char* body : {"", "null", " null "}) {
    service.enqueue(ServiceReply{200, {}, body});
    EXPECT_TRUE(call<NoReply>("DELETE", {"v1", "org", "invites", "x@y.z"})) << body;
  }
  service.enqueue(ServiceReply{200, {}, "{}"});
  EXPECT_EQ(call<NoReply>("DELETE", {"v1", "org", "invites", "x@y.z"}).error(), AccountError::unreadable_reply());
}

// The service URL points at port 1 on loopback, and the call must fail with the network error
// rather than an unreadable reply or a sign-out.
TEST_F(ServiceCalls, AServiceThatCannotBeReached) {
  auto elsewhere = Account::create(config_for(cognito, "http://127.0.0.1:1"), keychain, kv,
                                   AccountOptions{clock.function(), 2s});
  EXPECT_EQ(elsewhere->call<account_api::Me>("GET", {"v1", "me"}, Body::none()).error(), AccountError::network());
}

}  // namespace
}  // namespace bramble::account::testing
