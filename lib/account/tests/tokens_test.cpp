// Access tokens: the renewal margin on an injected clock, single-flight renewal, forced
// sign-outs with their notice and event, and the account as the router client's RouterAccess.
#include "support.hpp"

#include "bramble/core/model.hpp"
#include "bramble/router_fake/router_fake.hpp"
#include "bramble/store/notices.hpp"

#include <cstdlib>
#include <sstream>
#include <thread>

namespace bramble::account::testing {
namespace {

using namespace std::chrono_literals;

// The token lifetime is set before SetUp signs in, so the first access token lasts 1000 s on the
// fixture's manual clock. SetUp records the sub and that first token for every test.
class Tokens_ : public AccountTest {
 protected:
  void SetUp() override {
    cognito.set_token_lifetime(1000s);
    ASSERT_EQ(cognito_fake::sign_in(*account, cognito, "ann@example.com"), "");
    sub = *cognito.sub_of("ann@example.com");
    first_token = account->live_session()->access_token;
  }
  // Counts only InitiateAuth calls using the refresh-token flow, so sign-in calls are excluded.
  std::size_t refreshes() const { return cognito.count_flow("REFRESH_TOKEN_AUTH"); }
  // A missing notice list, or one that cannot be parsed, reads as empty.
  std::vector<store::notices::AppNotice> notices() {
    auto text = stored(store::notices::kKey);
    if (!text) return {};
    return store::notices::parse_list(*text).value_or(std::vector<store::notices::AppNotice>{});
  }
  // The shape every forced sign-out must leave: keychain item and active pair gone, adopted pair
  // kept, no live session on the given account or the fixture's own, one signed_out notice and
  // exactly one signed_out event.
  void expect_signed_out_everywhere(const Account* which = nullptr) {
    EXPECT_FALSE(entries->peek(sub));
    EXPECT_FALSE(stored(kActiveSub));
    EXPECT_FALSE(stored(kActiveEmail));
    EXPECT_EQ(stored(kAdoptedSub), sub) << "the adopted pointers stay";
    EXPECT_FALSE((which ? which : account.get())->live_session());
    const auto list = notices();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].kind, store::notices::AppNoticeKind::signed_out);
    EXPECT_EQ(emitter->events(), (std::vector<std::string>{R"(account-state {"state":"signed_out"})"}));
  }

  std::shared_ptr<Account> account = make_account();
  std::string sub;
  std::string first_token;
};

TEST_F(Tokens_, TheMarginIsThreeHundredSeconds) {
  clock.advance(699s);  // expires in 301 s
  EXPECT_EQ(account->access_token().value(), first_token);
  EXPECT_EQ(refreshes(), 0u);
  // Renewal happens when 300 s or less remain: 1000 − 700 = 300, so this call renews while the one
  // at 301 s did not.
  clock.advance(1s);  // expires in exactly 300 s
  auto renewed = account->access_token();
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, first_token);
  EXPECT_EQ(refreshes(), 1u);
  // The renewal sends the refresh token stored in the keychain.
  EXPECT_EQ(cognito.calls().back().body["AuthParameters"]["REFRESH_TOKEN"], *entries->peek(sub));
  EXPECT_EQ(account->access_token().value(), *renewed);  // good again for 1000 s
  EXPECT_EQ(refreshes(), 1u);
}

TEST_F(Tokens_, TenConcurrentRequestsOnAStaleSessionRenewOnce) {
  // 100 s left, inside the margin. The 200 ms delay keeps the first renewal in flight while the
  // other threads ask, so they must wait for it rather than start their own.
  clock.advance(900s);
  cognito.delay_next("InitiateAuth", 200ms);
  std::vector<std::string> tokens(10);
  std::vector<std::thread> threads;
  for (auto& slot : tokens) {
    // Each thread writes only its own slot; "failed" marks an error.
    threads.emplace_back([&] { slot = account->access_token().value_or("failed"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(refreshes(), 1u);
  for (const auto& token : tokens) EXPECT_EQ(token, tokens.front());
  EXPECT_NE(tokens.front(), first_token);
  EXPECT_NE(tokens.front(), "failed");
}

TEST_F(Tokens_, ARejectedRefreshTokenSignsOutWithNoticeAndEvent) {
  Diagnostics diagnostics;
  // The fake now rejects refresh tokens, so the next renewal is refused.
  cognito.expire_refresh_tokens();
  clock.advance(900s);
  auto refused = account->access_token();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_json(),
            R"({"code":"unauthenticated","message":"Your Tidemark sign-in has ended. Sign in again."})");
  expect_signed_out_everywhere();
  // A refused refresh token is dropped without a revoke call.
  EXPECT_EQ(cognito.count("RevokeToken"), 0u) << "a rejected token is not revoked";
  EXPECT_EQ(diagnostics.lines(),
            (std::vector<std::string>{"the refresh token was rejected; signing out kind=NotAuthorizedException"}));
  // Afterwards the router sees a signed-out account.
  auto blocked = account->router_access()->access_token({});
  ASSERT_FALSE(blocked);
  const auto* detail = blocked.error().find<core::AccountBlocked>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->code, "unauthenticated");
  EXPECT_EQ(detail->message, "Sign in to Tidemark.");
}

TEST_F(Tokens_, RenewalAfterRestartReadsThePointers) {
  auto restarted = make_account();
  // A new account starts with no live session; its first access_token call renews from the stored
  // pointers and keychain item.
  EXPECT_FALSE(restarted->live_session());
  auto token = restarted->access_token();
  ASSERT_TRUE(token) << token.error().display();
  EXPECT_EQ(refreshes(), 1u);
  const auto live = restarted->live_session();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->email, "ann@example.com");
  EXPECT_EQ(live->sub, sub);
  // The renewed session expires 1000 s after the current manual time.
  EXPECT_EQ(live->expires_at, clock.now() + 1000s);
  const std::size_t calls = cognito.total_calls();
  // With a live session already present, reading the view makes no Cognito call.
  EXPECT_EQ(restarted->session().value(), (SessionView{true, true, "ann@example.com", sub}));
  EXPECT_EQ(cognito.total_calls(), calls);
}

TEST_F(Tokens_, RenewalRepliesAndWhatTheyChange) {
  const std::string refresh = *entries->peek(sub);
  clock.advance(900s);
  ASSERT_TRUE(account->access_token());
  // A reply without a new refresh token leaves the keychain item as it was.
  EXPECT_EQ(entries->peek(sub), refresh) << "no new refresh token, the item stays";

  // While rotation is on, the new refresh token replaces the stored one.
  cognito.rotate_refresh_tokens(true);
  clock.advance(900s);
  ASSERT_TRUE(account->access_token());
  EXPECT_NE(entries->peek(sub), refresh);
  cognito.rotate_refresh_tokens(false);

  // An id token that cannot be read still renews.
  for (const char* id_token : {"no-dot", "a.***.c", "a.W10.c"}) {
    clock.advance(900s);
    cognito.reply_next("InitiateAuth", 200,
                       std::string(R"({"AuthenticationResult":{"AccessToken":"plain-token","ExpiresIn":1000,"IdToken":")") +
                           id_token + "\"}}");
    EXPECT_EQ(account->access_token().value(), "plain-token") << id_token;
  }

  // Tokens for another sub change nothing; the next request tries again.
  cognito.refresh_as_sub("someone-else");
  clock.advance(900s);
  const std::string kept_refresh = *entries->peek(sub);
  EXPECT_EQ(account->access_token().error().message, "Tidemark's sign-in service returned a different account.");
  EXPECT_EQ(account->live_session()->access_token, "plain-token");
  EXPECT_EQ(entries->peek(sub), kept_refresh);
  cognito.refresh_as_sub(std::nullopt);
  EXPECT_TRUE(account->access_token());

  clock.advance(900s);
  cognito.refuse_next("InitiateAuth", cognito_fake::Refusal{400, "InternalErrorException", ""});
  EXPECT_EQ(account->access_token().error().message, "Tidemark's sign-in service failed (InternalErrorException).");
  // A challenge in place of tokens is an unexpected reply. None of these failures signs out, so no
  // event is emitted.
  cognito.reply_next("InitiateAuth", 200, R"({"ChallengeName":"EMAIL_OTP","Session":"s"})");
  EXPECT_EQ(account->access_token().error().message, "Tidemark's sign-in service sent an unexpected reply.");
  EXPECT_TRUE(emitter->events().empty());
}

TEST_F(Tokens_, NoNetworkKeepsTheStaleSession) {
  // This first call renews after the "restart" and gives the slow account a live session.
  auto slow = make_account(std::nullopt, 300ms);
  ASSERT_TRUE(slow->access_token());  // renewal after "restart"
  const auto before = slow->live_session();
  clock.advance(900s);
  // The 700 ms delay outlasts the 300 ms timeout, so this renewal fails as a network error.
  cognito.delay_next("InitiateAuth", 700ms);
  EXPECT_EQ(slow->access_token().error(), AccountError::network());
  EXPECT_EQ(slow->live_session()->access_token, before->access_token);
  // The stale session is kept, and the next call, with no delay, renews; the keychain item is
  // never touched.
  EXPECT_TRUE(slow->access_token());
  EXPECT_TRUE(entries->peek(sub));
}

TEST_F(Tokens_, RefusalsReportedByTheRouterOrService) {
  auto access = account->router_access();
  // Expiring a token that is not the current one leaves the current token in use.
  account->expire("some-other-token");
  EXPECT_EQ(account->access_token().value(), first_token);

  // A first refusal of the current token only drops it: the next request renews, and no event is
  // sent.
  access->token_refused(first_token, /*again=*/false, {});
  EXPECT_TRUE(emitter->events().empty());
  auto renewed = access->access_token({});
  ASSERT_TRUE(renewed);
  EXPECT_NE(*renewed, first_token);
  EXPECT_EQ(refreshes(), 1u);

  const auto refresh = *entries->peek(sub);
  // A refusal of the renewed token with again set revokes the refresh token and forces a full
  // sign-out.
  access->token_refused(*renewed, /*again=*/true, {});
  EXPECT_TRUE(cognito.refresh_token_revoked(refresh));
  expect_signed_out_everywhere();
}

TEST_F(Tokens_, AccountCodesReachTheListenerOnly) {
  auto access = account->router_access();
  // Forbidden and NotFound send no event; Suspended, Removed and LimitReached each send one. None
  // of them touches the stored pointers.
  access->account_code(ErrorCode::Forbidden);
  account->notify_code(ErrorCode::NotFound);
  EXPECT_TRUE(emitter->events().empty());
  access->account_code(ErrorCode::Suspended);
  account->notify_code(ErrorCode::Removed);
  account->notify_code(ErrorCode::LimitReached);
  EXPECT_EQ(emitter->events(), (std::vector<std::string>{R"(account-state {"state":"suspended"})",
                                                         R"(account-state {"state":"removed"})",
                                                         R"(account-state {"state":"limit_reached"})"}));
  EXPECT_EQ(stored(kActiveSub), sub);
  EXPECT_EQ(account->base_url(), service.base_url());
}

TEST_F(Tokens_, AMissingKeychainItemEndsTheSignIn) {
  auto restarted = make_account();
  entries->heal();
  // The keychain item is removed behind the account's back, before it has any live session.
  ASSERT_TRUE(keychain->remove(sub));
  // A missing item ends the sign-in: the active pointer is deleted and one signed_out event is
  // sent. A second call finds nothing stored and sends no second event.
  EXPECT_EQ(restarted->access_token().error(), AccountError::signed_out());
  EXPECT_FALSE(stored(kActiveSub));
  EXPECT_EQ(emitter->events(), (std::vector<std::string>{R"(account-state {"state":"signed_out"})"}));
  EXPECT_EQ(restarted->access_token().error(), AccountError::signed_out());
  EXPECT_EQ(emitter->events().size(), 1u) << "nothing stored: no second event";
}

TEST_F(Tokens_, ANoticeThatCannotBeStoredDoesNotStopTheSignOut) {
  // The store fails only for the notice list.
  class NoNotices final : public Kv {
   public:
    // Only reads of the notice list fail; every other key, and every write, passes through.
    explicit NoNotices(std::shared_ptr<Kv> inner) : inner_(std::move(inner)) {}
    std::expected<std::optional<std::string>, core::Failure> get(std::string_view key) override {
      if (key == store::notices::kKey) return std::unexpected(core::Failure("locked", "the store is locked"));
      return inner_->get(key);
    }
    std::expected<void, core::Failure> set(std::string_view key, std::string_view value) override {
      return inner_->set(key, value);
    }
    std::expected<void, core::Failure> remove(std::string_view key) override { return inner_->remove(key); }

   private:
    std::shared_ptr<Kv> inner_;
  };
  // Shares the fixture's keychain and recorded kv but has no state listener, so the check is on
  // storage only.
  auto other = Account::create(config_for(cognito, service.base_url()), keychain, std::make_shared<NoNotices>(kv),
                               AccountOptions{clock.function(), 5s});
  ASSERT_TRUE(other->access_token());
  // The forced sign-out completes even though the notice list cannot be read, and no notice is
  // stored.
  ASSERT_TRUE(other->refused_after_refresh());
  EXPECT_FALSE(entries->peek(sub));
  EXPECT_FALSE(stored(kActiveSub));
  EXPECT_TRUE(notices().empty());
}

TEST_F(Tokens_, ASignOutThatFailsSendsNoEventAndRecordsNoNotice) {
  // Makes the keychain delete fail for this sub, so the forced sign-out fails at that step. The
  // pointers, the notice list and the events stay unchanged.
  entries->fail(keys::MemoryEntries::Op::remove, sub);
  auto failed = account->refused_after_refresh();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("The keychain failed: "));
  EXPECT_EQ(stored(kActiveSub), sub);
  EXPECT_TRUE(notices().empty());
  EXPECT_TRUE(emitter->events().empty());
}

// The account behind the real router client, against the router fake.
TEST_F(Tokens_, TheRouterClientUsesTheAccountsTokensAndSignsOutOnASecondRefusal) {
  router_fake::RouterFake router;
  // The account's API base URL is the router fake, so the router client posts there with the
  // account's tokens.
  AccountConfig config = config_for(cognito, router.base_url() + " ");
  auto routed = Account::create(config, keychain, kv, AccountOptions{clock.function(), 5s});
  routed->on_state([this](const StateEvent& e) { (void)emitter->emit(kAccountStateEvent, e.to_json()); });
  router_client::RouterClient client(routed->router_access());
  router_client::HttpClient http;

  router.enqueue(router_fake::Reply::plain(200, {}, "ok"));
  // The request carries the live session's access token.
  auto fine = client.post(http, "/v1/bedrock/converse-stream/m", "{}", "application/json");
  ASSERT_TRUE(fine) << fine.error().chain_text();
  EXPECT_EQ(router.received().back().token(), routed->live_session()->access_token);
  EXPECT_TRUE(router.problems().empty());

  // Two refusals in a row: the client renews and resends once, then the second refusal signs the
  // account out and the call fails with AccountBlocked.
  router.enqueue(router_fake::Reply::refusal(401, "unauthenticated", "Token expired."));
  router.enqueue(router_fake::Reply::refusal(401, "unauthenticated", "Token expired."));
  auto refused = client.post(http, "/v1/bedrock/converse-stream/m", "{}", "application/json");
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().find<core::AccountBlocked>(), nullptr);
  const auto received = router.received();
  // Three requests reached the router: the first post, and the refused request plus its resend.
  ASSERT_EQ(received.size(), 3u);
  EXPECT_NE(received[1].token(), received[2].token()) << "the resend carries a renewed token";
  expect_signed_out_everywhere(routed.get());
}

TEST(AccountsStartWithConfig, StateEventsGoToTheEmitter) {
  CognitoFake cognito;
  ServiceFake service;
  // Accounts::start reads its config from this variable, which is unset right after start so no
  // later test sees it.
  setenv("TIDE_MARK_ACCOUNT_CONFIG", cognito.account_config(service.base_url()).c_str(), 1);
  TempDir dir;
  auto db = store::SqliteStore::open(dir.path() / "chats.db", database_key()).value();
  auto emitter = std::make_shared<RecordingEmitter>();
  std::ostringstream errors;
  auto accounts = Accounts::start(
      std::make_shared<StoreKv>([db]() -> std::expected<std::shared_ptr<store::SqliteStore>, std::string> { return db; }),
      std::make_shared<EntriesKeychain>(std::make_shared<keys::MemoryEntries>()), emitter, errors);
  unsetenv("TIDE_MARK_ACCOUNT_CONFIG");
  ASSERT_TRUE(accounts.account());
  // A start with a valid config writes nothing to the error stream and begins signed out.
  EXPECT_EQ(errors.str(), "");
  EXPECT_EQ(account_session(accounts).value(), R"({"enabled":true,"signed_in":false,"email":null,"sub":null})");
  accounts.account()->notify_code(ErrorCode::Suspended);
  EXPECT_EQ(emitter->events(), (std::vector<std::string>{R"(account-state {"state":"suspended"})"}));
}

}  // namespace
}  // namespace bramble::account::testing
