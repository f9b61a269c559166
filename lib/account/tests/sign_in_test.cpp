// E-mail code sign-in and its completion, the session view and sign-out, against the fake user
// pool, the real encrypted store and an in-memory keychain.
#include "support.hpp"

namespace bramble::account::testing {
namespace {

using nlohmann::json;
using cognito_fake::Refusal;

// The account is built by a member initializer, so it runs after AccountTest's constructor has set
// up the store and keychain. Accounts wraps that same object, so command-level calls and direct
// Account calls act on one shared state.
class SignIn : public AccountTest {
 protected:
  std::shared_ptr<Account> account = make_account();
  Accounts accounts{account};

  // value() throws when the session read fails, which fails the test.
  std::string session_json() { return account_session(accounts).value(); }
  // Names of every call the Cognito fake received, in arrival order.
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (const auto& call : cognito.calls()) out.push_back(call.op);
    return out;
  }
};

TEST_F(SignIn, NewAddressSignsUpWithSixDigitsAndWritesThePointersInOrder) {
  // Surrounding spaces are trimmed and the address is lowercased before use, as the reply shows. A
  // new address is signed up, so the code it gets has six digits.
  auto sent = account_start_sign_in(accounts, "  New.User@Example.com ");
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(*sent, R"({"email":"new.user@example.com","digits":6})");
  const auto code = cognito.last_code("new.user@example.com");
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size(), 6u);
  EXPECT_TRUE(kv->writes().empty()) << "starting writes nothing";

  // The code is split by a space, e.g. "123 456", and still accepted, so spaces inside a code are
  // removed before it is checked or sent.
  auto view = account_submit_code(accounts, code->substr(0, 3) + " " + code->substr(3));
  ASSERT_TRUE(view) << view.error().display();
  const std::string sub = *cognito.sub_of("new.user@example.com");
  EXPECT_EQ(*view, R"({"enabled":true,"signed_in":true,"email":"new.user@example.com","sub":")" + sub + "\"}");
  // Sign-up at start, then confirmation carrying the code and a Session, then USER_AUTH with the
  // session the confirmation returned; the last calls check each step.
  EXPECT_EQ(ops(), (std::vector<std::string>{"SignUp", "ConfirmSignUp", "InitiateAuth"}));
  const auto calls = cognito.calls();
  EXPECT_EQ(calls[1].body["ConfirmationCode"], *code);
  EXPECT_TRUE(calls[1].body.contains("Session"));
  EXPECT_EQ(calls[2].body["AuthFlow"], "USER_AUTH");
  EXPECT_TRUE(calls[2].body["Session"].get<std::string>().starts_with("confirmed-session-"));
  // The adopted pair is written before the active pair, and each pair writes sub before email. The
  // refresh token goes to the keychain under the sub.
  EXPECT_EQ(kv->writes(), (std::vector<std::string>{"set account.adopted_sub", "set account.adopted_email",
                                                    "set account.active_sub", "set account.active_email"}));
  EXPECT_EQ(stored(kAdoptedSub), sub);
  EXPECT_EQ(stored(kActiveEmail), "new.user@example.com");
  const auto refresh = entries->peek(sub);
  ASSERT_TRUE(refresh);
  EXPECT_TRUE(refresh->starts_with("refresh-"));
  EXPECT_EQ(session_json(), *view);
  EXPECT_FALSE(account->pending());
  EXPECT_TRUE(cognito.problems().empty());
}

// SignUp is tried even for a known address; on refusal, InitiateAuth starts the EMAIL_OTP flow,
// whose codes have eight digits.
TEST_F(SignIn, ExistingAddressGetsEightDigitsAndAnswersTheChallenge) {
  const std::string sub = cognito.add_user("ann@example.com");
  auto sent = account->start_sign_in("ann@example.com");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->digits, 8u);
  EXPECT_EQ(ops(), (std::vector<std::string>{"SignUp", "InitiateAuth"}));
  const std::string code = *cognito.last_code("ann@example.com");
  ASSERT_EQ(code.size(), 8u);
  ASSERT_TRUE(account->submit_code(code));
  const auto respond = cognito.calls().back();
  EXPECT_EQ(respond.op, "RespondToAuthChallenge");
  EXPECT_EQ(respond.body["ChallengeName"], "EMAIL_OTP");
  EXPECT_EQ(respond.body["ChallengeResponses"]["EMAIL_OTP_CODE"], code);
  EXPECT_EQ(respond.body["ChallengeResponses"]["USERNAME"], "ann@example.com");
  EXPECT_EQ(stored(kActiveSub), sub);
  EXPECT_TRUE(entries->peek(sub));

  // A second sign-in by the same user leaves the adopted pointers alone.
  kv->clear();
  ASSERT_EQ(cognito_fake::sign_in(*account, cognito, "ann@example.com"), "");
  // Only the active pair is rewritten, because the adopted sub already matches.
  EXPECT_EQ(kv->writes(), (std::vector<std::string>{"set account.active_sub", "set account.active_email"}));
}

// SignUp is refused and InitiateAuth fails for an unconfirmed user, so the account asks Cognito to
// resend the six-digit confirmation code.
TEST_F(SignIn, UnconfirmedAddressGetsANewConfirmationCode) {
  cognito.add_user("late@example.com", /*confirmed=*/false);
  auto sent = account->start_sign_in("late@example.com");
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(sent->digits, 6u);
  EXPECT_EQ(ops(), (std::vector<std::string>{"SignUp", "InitiateAuth", "ResendConfirmationCode"}));
  // Confirmed without a session: the user must ask for a sign-in code.
  auto submitted = account->submit_code(*cognito.last_code("late@example.com"));
  // Confirmation succeeded but left no session to continue from, so the user is told to send a new
  // code. resend_code then runs the eight-digit sign-in flow.
  ASSERT_FALSE(submitted);
  EXPECT_EQ(submitted.error().to_json(),
            R"({"code":"new_code_needed","message":"Your email is confirmed. Send a new code to finish signing in."})");
  EXPECT_FALSE(cognito.calls().back().body.contains("Session"));
  auto again = account->resend_code();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->digits, 8u);
  EXPECT_TRUE(account->submit_code(*cognito.last_code("late@example.com")));
}

// With adopted pointers already in the table, a different address is refused locally and Cognito
// gets no call.
TEST_F(SignIn, AnotherAddressOnAnAdoptedComputerIsRefusedBeforeAnyCognitoCall) {
  ASSERT_TRUE(db->kv_set(kAdoptedEmail, "x@y.z"));
  ASSERT_TRUE(db->kv_set(kAdoptedSub, "sub-x"));
  auto refused = account_start_sign_in(accounts, "someone@else.com");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, Code(AppCode::AdoptedByOther));
  EXPECT_EQ(refused.error().message,
            "The chats on this computer belong to x@y.z. Sign in as x@y.z; using more than one account on a computer "
            "is coming later.");
  EXPECT_EQ(cognito.total_calls(), 0u);
  // The adopted address in other letters goes ahead.
  EXPECT_TRUE(account->start_sign_in("X@Y.Z"));
  EXPECT_EQ(cognito.total_calls(), 1u);
  // With no adopted e-mail, the message says "another account" where the address would go.
  EXPECT_EQ(adopted_by_other("").message,
            "The chats on this computer belong to another account. Sign in as another account; using more than one "
            "account on a computer is coming later.");
}

// Cognito returns a sub that differs from the adopted one, so completion must refuse after the
// tokens arrive.
TEST_F(SignIn, CompletionByAnotherUserRevokesAndChangesNothing) {
  // The adopted address signs in, but Cognito now knows it under another sub.
  ASSERT_TRUE(db->kv_set(kAdoptedSub, "the-old-sub"));
  cognito.add_user("ann@example.com");
  // Each call starts afresh and submits the newest code, so both attempts below go through the
  // whole flow.
  auto submitted = [&] {
    EXPECT_TRUE(account->start_sign_in("ann@example.com"));
    return account->submit_code(*cognito.last_code("ann@example.com"));
  };
  // Cleared first, so the later empty-writes check covers both refused attempts.
  kv->clear();
  auto refused = submitted();
  ASSERT_FALSE(refused);
  // The error names the adopted e-mail when one is stored, and "another account" otherwise.
  EXPECT_EQ(refused.error(), adopted_by_other(""));  // no adopted e-mail stored
  ASSERT_TRUE(db->kv_set(kAdoptedEmail, "ann@example.com"));
  refused = submitted();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), adopted_by_other("ann@example.com"));
  // A refused completion writes no pointer, stores no keychain item, sets no live session and
  // revokes every refresh token it was given.
  EXPECT_TRUE(kv->writes().empty());
  EXPECT_TRUE(entries->contents().empty());
  EXPECT_FALSE(account->live_session());
  for (const auto& token : cognito.issued_refresh_tokens()) EXPECT_TRUE(cognito.refresh_token_revoked(token));
  // Pending was cleared by the refusal, so even a well-formed code is turned back to the e-mail
  // step.
  auto next = account->submit_code("12345678");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message, "Enter your email address again to get a code.");
}

TEST_F(SignIn, CodesAreCheckedBeforeCognitoAndPendingIsNeeded) {
  // A hyphen, a letter, only spaces, empty, and non-ASCII full-width digits: all are rejected as a
  // wrong code before pending is looked at.
  for (const char* bad : {"123-456", "12345a", "   ", "", "１２３"}) {
    auto result = account->submit_code(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), wrong_code()) << bad;
  }
  // A code of the right form with nothing pending is a bad_request, not a wrong code; none of
  // these attempts reaches Cognito.
  EXPECT_EQ(account->submit_code("123456").error().to_json(),
            R"({"code":"bad_request","message":"Enter your email address again to get a code."})");
  EXPECT_EQ(account->resend_code().error().message, "Enter your email address again to get a code.");
  EXPECT_EQ(cognito.total_calls(), 0u);
}

TEST_F(SignIn, CognitoRefusalsOfCodes) {
  cognito.add_user("ann@example.com");
  ASSERT_TRUE(account->start_sign_in("ann@example.com"));
  const std::string code = *cognito.last_code("ann@example.com");
  // Keeps the first seven digits and changes the eighth: "12345679" becomes "12345670", and any
  // other final digit is replaced by 9.
  const std::string wrong = code.substr(0, 7) + (code.back() == '9' ? "0" : "9");

  auto mismatch = account->submit_code(wrong);
  EXPECT_EQ(mismatch.error(), wrong_code());
  // A code of another length is still sent.
  EXPECT_EQ(account->submit_code("123").error(), wrong_code());
  // Both the mismatched code and the three-digit code reached RespondToAuthChallenge; length is
  // not checked locally.
  EXPECT_EQ(cognito.count("RespondToAuthChallenge"), 2u);

  cognito.expire_codes("ann@example.com");
  auto expired = account->submit_code(code);
  EXPECT_EQ(expired.error().to_json(), R"({"code":"code_expired","message":"That code has expired. Send a new code."})");

  // A wrong code answered with a fresh challenge: the next submit uses the fresh session.
  ASSERT_TRUE(account->resend_code());
  // From here on the fake answers a wrong code with a new challenge session instead of only
  // refusing it.
  cognito.rechallenge_on_wrong_code(true);
  // std::get throws if the pending mode is not OtpMode, which fails the test.
  const auto first_session = std::get<OtpMode>(account->pending()->mode).session;
  EXPECT_EQ(account->submit_code(wrong).error(), wrong_code());
  const auto fresh = std::get<OtpMode>(account->pending()->mode).session;
  EXPECT_NE(fresh, first_session);
  ASSERT_TRUE(account->submit_code(*cognito.last_code("ann@example.com")));
  // The successful submit used the session from the rechallenge, not the first one.
  EXPECT_EQ(cognito.calls().back().body["Session"], *fresh);
}

TEST_F(SignIn, StartRefusals) {
  // A PreSignUp failure whose text contains signup_closed is shown as signup_closed.
  cognito.refuse_next("SignUp", Refusal{400, "UserLambdaValidationException", "PreSignUp failed with error signup_closed."});
  EXPECT_EQ(account->start_sign_in("new@example.com").error().to_json(),
            R"({"code":"signup_closed","message":"Tidemark is invite-only for now."})");
  cognito.add_user("ann@example.com");
  // A reply asking the client to pick a challenge means e-mail codes are not enabled, which maps
  // to not_configured.
  cognito.reply_next("InitiateAuth", 200, R"({"ChallengeName":"SELECT_CHALLENGE","Session":"s"})");
  EXPECT_EQ(account->start_sign_in("ann@example.com").error().to_json(),
            R"({"code":"not_configured","message":"Signing in with an emailed code isn't switched on for Tidemark yet. Try again later."})");
  cognito.refuse_next("InitiateAuth", Refusal{400, "LimitExceededException", "Attempt limit exceeded"});
  EXPECT_EQ(account->start_sign_in("ann@example.com").error().message,
            "Too many codes were asked for. Wait a few minutes, then send a new code.");
  // A service failure with no message shows the exception name in the text.
  cognito.refuse_next("SignUp", Refusal{500, "InternalErrorException", ""});
  EXPECT_EQ(account->start_sign_in("ann@example.com").error().message,
            "Tidemark's sign-in service failed (InternalErrorException).");
  // None of the four failed starts left a pending sign-in.
  EXPECT_FALSE(account->pending()) << "a failed start leaves nothing pending";
}

// sign_in_error maps a Cognito failure differently by phase; the second argument is false for
// starting and true for submitting. Most names map the same in both phases. UserNotFound and
// NotAuthorized become unauthenticated at start but new_code_needed at submit, and
// InvalidParameter becomes bad_request at start but wrong_code at submit.
TEST(SignInErrors, TableOfCognitoFailures) {
  struct Case {
    CallError error;
    const char* starting;
    const char* submitting;
  };
  const Case cases[] = {
      {CallError::network(), "network", "network"},
      {CallError::unexpected(), "internal", "internal"},
      {CallError::service("CodeMismatchException", true), "signup_closed", "signup_closed"},
      {CallError::service("UserNotFoundException"), "unauthenticated", "new_code_needed"},
      {CallError::service("NotAuthorizedException"), "unauthenticated", "new_code_needed"},
      {CallError::service("TooManyFailedAttemptsException"), "new_code_needed", "new_code_needed"},
      {CallError::service("TooManyRequestsException"), "new_code_needed", "new_code_needed"},
      {CallError::service("InvalidParameterException"), "bad_request", "wrong_code"},
      {CallError::service("CodeDeliveryFailureException"), "internal", "internal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign_in_error(c.error, false).code.wire_name(), c.starting) << c.error.name;
    EXPECT_EQ(sign_in_error(c.error, true).code.wire_name(), c.submitting) << c.error.name;
  }
  EXPECT_EQ(sign_in_error(CallError::service("NotAuthorizedException"), true).message,
            "That code can't be used any more. Send a new code.");
  EXPECT_EQ(sign_in_error(CallError::service("UserNotFoundException"), true).message,
            "That sign-in can't be finished. Send a new code.");
  // email_otp_error reads InvalidParameter as the e-mail code flow not being enabled, unlike
  // sign_in_error.
  EXPECT_EQ(email_otp_error(CallError::service("InvalidParameterException")).code, Code(AppCode::NotConfigured));
  EXPECT_EQ(email_otp_error(CallError::service("UserNotFoundException")).code, Code(ErrorCode::Unauthenticated));
}

TEST_F(SignIn, ConfirmationPathsThatNeedANewCode) {
  // Already confirmed: ConfirmSignUp says NotAuthorizedException.
  ASSERT_TRUE(account->start_sign_in("new@example.com"));
  const std::string code = *cognito.last_code("new@example.com");
  // ConfirmSignUp refusing as already confirmed is treated as success without a session: the user
  // is asked for a new code, and pending moves to OtpMode.
  cognito.refuse_next("ConfirmSignUp", Refusal{400, "NotAuthorizedException", "User cannot be confirmed."});
  EXPECT_EQ(account->submit_code(code).error().message, "Your email is confirmed. Send a new code to finish signing in.");
  EXPECT_TRUE(std::holds_alternative<OtpMode>(account->pending()->mode));

  // The connection fails after a successful confirmation.
  auto slow = make_account(std::nullopt, std::chrono::milliseconds(300));
  ASSERT_TRUE(slow->start_sign_in("other@example.com"));
  cognito.delay_next("InitiateAuth", std::chrono::milliseconds(700));
  auto cut = slow->submit_code(*cognito.last_code("other@example.com"));
  EXPECT_EQ(cut.error(), AccountError::network());
  // After that cut, pending no longer holds a usable session, so any code is answered with
  // new_code_needed until resend_code runs the eight-digit flow.
  EXPECT_EQ(slow->submit_code("12345678").error().to_json(),
            R"({"code":"new_code_needed","message":"Send a new code to finish signing in."})");
  auto resent = slow->resend_code();
  ASSERT_TRUE(resent) << resent.error().display();
  EXPECT_EQ(resent->digits, 8u);
  EXPECT_TRUE(slow->submit_code(*cognito.last_code("other@example.com")));
}

// The id token is built by the fake from the given claims. The refresh token defaults to
// "refresh-x" and can be nullopt to test a reply without one.
Tokens tokens_with(const json& claims, std::optional<std::string> refresh = "refresh-x") {
  return Tokens{"access-x", cognito_fake::id_token_for(claims), std::move(refresh), std::chrono::seconds(3600)};
}

TEST_F(SignIn, CompletionReadsTheIdTokenAndStopsAtTheFirstFailure) {
  // The e-mail comes from the id token and is lowercased.
  auto done = account->complete("pending@example.com", tokens_with({{"sub", "s-1"}, {"email", "Ann@Example.COM"}}));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->email, "ann@example.com");
  EXPECT_EQ(stored(kActiveEmail), "ann@example.com");
  // An empty e-mail claim falls back to the address given to complete.
  auto empty_email = account->complete("pending@example.com", tokens_with({{"sub", "s-1"}, {"email", ""}}));
  EXPECT_EQ(empty_email->email, "pending@example.com");

  kv->clear();
  // Missing refresh token and unreadable id token are both refused before any pointer is written,
  // as the empty log below shows.
  EXPECT_EQ(account->complete("p@e.com", tokens_with({{"sub", "s-1"}}, std::nullopt)).error().message,
            "Tidemark's sign-in service sent no lasting sign-in.");
  EXPECT_EQ(account->complete("p@e.com", Tokens{"a", "garbage", "r", std::chrono::seconds(1)}).error().message,
            "Tidemark's sign-in service sent an unreadable sign-in.");
  EXPECT_TRUE(kv->writes().empty());

  // A keychain write failure: no pointer written, the live session unchanged, pending kept.
  ASSERT_TRUE(account->start_sign_in("ann@example.com"));
  const auto before = account->live_session();
  // Makes the keychain set for s-1 fail, so completion fails at its first storage step.
  entries->fail(keys::MemoryEntries::Op::set, "s-1");
  auto failed = account->complete("ann@example.com", tokens_with({{"sub", "s-1"}, {"email", "ann@example.com"}}, "new"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("The keychain failed: ")) << failed.error().message;
  EXPECT_EQ(failed.error().code, Code(ErrorCode::Internal));
  EXPECT_TRUE(kv->writes().empty());
  // The earlier live session and pending sign-in are both kept after the keychain failure.
  EXPECT_EQ(account->live_session()->access_token, before->access_token);
  EXPECT_TRUE(account->pending());
}

TEST_F(SignIn, SessionAfterRestartNeedsNoNetworkAndSignOutWorksOffline) {
  ASSERT_EQ(cognito_fake::sign_in(*account, cognito, "ann@example.com"), "");
  const std::string sub = *cognito.sub_of("ann@example.com");
  const std::size_t calls = cognito.total_calls();

  // A restart whose Cognito endpoint cannot be reached still answers session from the pointers and
  // the keychain, with no new Cognito call.
  auto restarted = make_account(kUnreachable);  // Cognito cannot be reached from here
  Accounts after{restarted};
  EXPECT_EQ(account_session(after).value(),
            R"({"enabled":true,"signed_in":true,"email":"ann@example.com","sub":")" + sub + "\"}");
  EXPECT_EQ(cognito.total_calls(), calls);

  // Created before the sign-out so it captures the failed revoke line.
  Diagnostics diagnostics;
  ASSERT_TRUE(restarted->start_sign_in("ann@example.com").error() == AccountError::network());
  // Signing out offline still deletes the keychain item and the active pair but keeps the adopted
  // pair. The failed revoke is only logged, with an empty kind.
  EXPECT_EQ(account_sign_out(after).value(), "null");
  EXPECT_FALSE(entries->peek(sub));
  EXPECT_FALSE(stored(kActiveSub));
  EXPECT_FALSE(stored(kActiveEmail));
  EXPECT_EQ(stored(kAdoptedSub), sub);
  EXPECT_EQ(stored(kAdoptedEmail), "ann@example.com");
  EXPECT_EQ(diagnostics.lines(), (std::vector<std::string>{"revoking the refresh token failed kind="}));
  EXPECT_EQ(account_session(after).value(), R"({"enabled":true,"signed_in":false,"email":null,"sub":null})");
  EXPECT_TRUE(emitter->events().empty()) << "the user's own sign-out sends no event";
}

TEST_F(SignIn, SignOutRevokesAndClearsPending) {
  ASSERT_EQ(cognito_fake::sign_in(*account, cognito, "ann@example.com"), "");
  // The last issued refresh token is the one the sign-out must revoke.
  const auto tokens = cognito.issued_refresh_tokens();
  // Leaves a sign-in pending so the test can show that sign-out clears it.
  ASSERT_TRUE(account->start_sign_in("ann@example.com"));
  ASSERT_TRUE(account->sign_out());
  EXPECT_TRUE(cognito.refresh_token_revoked(tokens.back()));
  EXPECT_FALSE(account->live_session());
  EXPECT_EQ(account->submit_code("12345678").error().message, "Enter your email address again to get a code.");
  // Nobody signed in: only the active pointers are deleted.
  kv->clear();
  ASSERT_TRUE(account->sign_out());
  // Delete is logged even for keys that are already absent.
  EXPECT_EQ(kv->writes(), (std::vector<std::string>{"delete account.active_sub", "delete account.active_email"}));
}

TEST_F(SignIn, SessionRepairsAndStorageFailures) {
  // Active pointers with no keychain item: reading the session reports signed out and deletes both
  // pointers.
  ASSERT_TRUE(db->kv_set(kActiveSub, "s-9"));
  ASSERT_TRUE(db->kv_set(kActiveEmail, "gone@example.com"));
  EXPECT_EQ(account->session().value(), SessionView::signed_out());  // no keychain item
  EXPECT_FALSE(stored(kActiveSub));
  EXPECT_FALSE(stored(kActiveEmail));

  ASSERT_TRUE(db->kv_set(kActiveSub, "s-9"));
  entries->put("s-9", "refresh");
  // With the item present but no active e-mail stored, the view reports an empty e-mail.
  EXPECT_EQ(account->session().value(), (SessionView{true, true, "", "s-9"}));  // e-mail missing reads ""

  // Locking the store makes session reads and pointer clearing fail as Internal errors; the
  // message wraps the provider's text.
  store_locked = true;
  auto locked = account->session();
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message, "The store failed: Your chats are locked.");
  EXPECT_EQ(account->clear_pointers().error().code, Code(ErrorCode::Internal));
  store_locked = false;

  // A keychain read failure surfaces with the "The keychain failed: " prefix; heal clears the
  // injected failure.
  entries->fail(keys::MemoryEntries::Op::get, "s-9");
  EXPECT_TRUE(account->session().error().message.starts_with("The keychain failed: "));
  entries->heal();
  // A long refresh token is kept split and read back whole; deleting removes every part.
  const std::string long_token(5000, 'r');
  ASSERT_TRUE(account->keychain_set("s-9", long_token));
  EXPECT_GT(entries->contents().size(), 1u);
  EXPECT_EQ(account->keychain_get("s-9").value(), long_token);
  ASSERT_TRUE(account->keychain_delete("s-9"));
  EXPECT_TRUE(entries->contents().empty());
  EXPECT_EQ(account->keychain_get("s-9").value(), std::nullopt);
  EXPECT_TRUE(account->keychain_delete("s-9"));
}

}  // namespace
}  // namespace bramble::account::testing
