// The Cognito client against the fake user pool: request form, error names, reply decoding.
#include "support.hpp"

namespace bramble::account::testing {
namespace {

using nlohmann::json;

class CognitoClient : public ::testing::Test {
 protected:
  // The fake serves on loopback, and its endpoint and client id configure the client under test.
  CognitoFake fake;
  // A 400 ms overall limit, so a reply delayed by 900 ms fails as a network error.
  std::shared_ptr<Http> http = std::make_shared<Http>(std::chrono::milliseconds(400));
  Cognito cognito{fake.endpoint(), std::string(cognito_fake::kClientId), http};
};

TEST_F(CognitoClient, SendsTheJsonProtocolWithTheClientIdAndSortedCompactBody) {
  fake.add_user("ann@example.com");
  auto session = cognito.start_email_otp("ann@example.com");
  ASSERT_TRUE(session) << static_cast<int>(session.error().kind) << session.error().name;
  // The fake records a problem for each request rule it finds broken.
  EXPECT_TRUE(fake.problems().empty()) << fake.problems().front();
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "InitiateAuth");
  // Compared as parsed JSON values, so only the content of the body is checked here.
  EXPECT_EQ(calls[0].body, json::parse(R"({"AuthFlow":"USER_AUTH","AuthParameters":{"PREFERRED_CHALLENGE":"EMAIL_OTP",)"
                                       R"("USERNAME":"ann@example.com"},"ClientId":"fake-app-client"})"));
  // A ClientId already in the body is replaced.
  auto reply = cognito.call<json>("ResendConfirmationCode", {{"Username", "ann@example.com"}, {"ClientId", "other"}});
  EXPECT_TRUE(reply);
  EXPECT_TRUE(fake.problems().empty());
}

TEST_F(CognitoClient, ErrorNamesFromTypeOrHeader) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string name;
    bool signup_closed;
  };
  // The cases fix how the error name is found: the part of __type after '#' and before ':', else
  // the x-amzn-ErrorType header up to ':', else Http followed by the status; a header with a
  // non-ASCII byte is ignored. The signup_closed flag follows the text of message, or of Message
  // when message is not a string.
  const Case cases[] = {
      {"namespaced type", 400, R"({"__type":"com.amazonaws.cognito#UserNotFoundException","message":"User does not exist."})",
       {}, "UserNotFoundException", false},
      {"header with a colon", 400, "{}", {{"x-amzn-ErrorType", "UserNotFoundException:http://internal.amazon.com/"}},
       "UserNotFoundException", false},
      {"not JSON, no header", 503, "<html>busy</html>", {}, "Http503", false},
      {"signup_closed anywhere", 400, R"({"__type":"UserLambdaValidationException","message":"PreSignUp failed: signup_closed."})",
       {}, "UserLambdaValidationException", true},
      {"capital Message", 400, R"({"__type":"X","Message":"signup_closed"})", {}, "X", true},
      {"capital Message ignored when message is text", 400, R"({"__type":"X","message":"no","Message":"signup_closed"})",
       {}, "X", false},
      {"capital Message read when message is not text", 400, R"({"__type":"X","message":5,"Message":"signup_closed"})",
       {}, "X", true},
      {"header with a high byte", 400, "{}", {{"x-amzn-ErrorType", "Bad\xC3\xA9Name"}}, "Http400", false},
      {"type wins over header", 400, R"({"__type":"A#B:c"})", {{"x-amzn-ErrorType", "Other"}}, "B", false},
  };
  for (const auto& c : cases) {
    // reply_next affects one call only, so each case sets it again.
    fake.reply_next("SignUp", c.status, c.body, c.headers);
    auto reply = cognito.call<SessionReply>("SignUp", {{"Username", "x@y.z"}});
    ASSERT_FALSE(reply) << c.what;
    EXPECT_EQ(reply.error(), CallError::service(c.name, c.signup_closed)) << c.what << ": " << reply.error().name;
  }
}

TEST_F(CognitoClient, ReplyDecoding) {
  // An empty 2xx body is a success where only success matters.
  fake.reply_next("RevokeToken", 200, "");
  EXPECT_TRUE(cognito.revoke("r"));
  fake.reply_next("ResendConfirmationCode", 200, "");
  EXPECT_TRUE(cognito.resend_confirmation_code("x@y.z"));
  fake.reply_next("RevokeToken", 200, "not json");
  EXPECT_EQ(cognito.revoke("r").error(), CallError::unexpected());

  const auto initiate = [&](std::string body) {
    fake.reply_next("InitiateAuth", 200, std::move(body));
    return cognito.call<InitiateAuthReply>("InitiateAuth", json::object());
  };
  // An AuthenticationResult without ExpiresIn or with a negative one, or a non-string Session, is
  // refused as unexpected.
  EXPECT_EQ(initiate(R"({"AuthenticationResult":{"AccessToken":"a","IdToken":"i"}})").error(), CallError::unexpected());
  EXPECT_EQ(initiate(R"({"AuthenticationResult":{"AccessToken":"a","IdToken":"i","ExpiresIn":-1}})").error(),
            CallError::unexpected());
  EXPECT_EQ(initiate(R"({"Session":7})").error(), CallError::unexpected());
  // JSON null reads as absent for optional members.
  auto absent = initiate(R"({"AuthenticationResult":null,"Session":null,"ChallengeName":"X"})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->authentication_result);
  EXPECT_FALSE(absent->session);
  auto full = initiate(R"({"AuthenticationResult":{"AccessToken":"a","IdToken":"i","RefreshToken":null,"ExpiresIn":3600}})");
  ASSERT_TRUE(full && full->authentication_result);
  EXPECT_EQ(Tokens::from(*full->authentication_result).expires_in, std::chrono::seconds(3600));
  EXPECT_FALSE(full->authentication_result->refresh_token);

  // The e-mail code start wants exactly an EMAIL_OTP challenge with a session.
  for (const char* body : {R"({"ChallengeName":"EMAIL_OTP"})", R"({"ChallengeName":"email_otp","Session":"s"})",
                           R"({"ChallengeName":"SMS_OTP","Session":"s"})",
                           R"({"AuthenticationResult":{"AccessToken":"a","IdToken":"i","ExpiresIn":1}})"}) {
    fake.reply_next("InitiateAuth", 200, body);
    EXPECT_EQ(cognito.start_email_otp("x@y.z").error(), CallError::unexpected()) << body;
  }
}

TEST_F(CognitoClient, NetworkFailures) {
  fake.delay_next("RevokeToken", std::chrono::milliseconds(900));
  EXPECT_EQ(cognito.revoke("r").error(), CallError::network());  // past the overall time-out
  // An unreachable address and a text that is not a URL both come back as network errors, not
  // internal ones.
  Cognito nowhere(kUnreachable, "c", http);
  EXPECT_EQ(nowhere.revoke("r").error(), CallError::network());
  Cognito not_a_url("::not a url::", "c", http);
  EXPECT_EQ(not_a_url.revoke("r").error(), CallError::network());
}

}  // namespace
}  // namespace bramble::account::testing
