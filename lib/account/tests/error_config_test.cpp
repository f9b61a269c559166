// Account errors, the configuration and its environment override, the holder's start-up
// without accounts, and the pure helpers of sign-in (addresses, id tokens, monthly limits).
#include "support.hpp"

#include <cstdlib>
#include <sstream>

namespace bramble::account::testing {
namespace {

// Covers escaped quotes and newlines with non-ASCII left as is, the display form with the wire
// name in parentheses, and transport choosing between network and an unreadable reply.
TEST(AccountErrorForms, JsonAndDisplay) {
  EXPECT_EQ(AccountError::not_configured().to_json(),
            R"({"code":"not_configured","message":"Tidemark accounts aren't set up in this build."})");
  EXPECT_EQ(AccountError(ErrorCode::BadRequest, "say \"hi\"\nnow ü").to_json(),
            "{\"code\":\"bad_request\",\"message\":\"say \\\"hi\\\"\\nnow ü\"}");
  EXPECT_EQ(AccountError(ErrorCode::Unknown, "x").to_json(), R"({"code":"unknown","message":"x"})");
  EXPECT_TRUE(AccountError::network().display().ends_with(" (network)"));
  EXPECT_EQ(AccountError::signed_out().display(), "Sign in to Tidemark. (unauthenticated)");
  EXPECT_EQ(AccountError::transport(false), AccountError::network());
  EXPECT_EQ(AccountError::transport(true).to_json(),
            R"({"code":"internal","message":"Tidemark's servers sent a reply this version can't read."})");
  // Inside a general error the display form is the message.
  EXPECT_EQ(AccountError::network().to_failure().message, AccountError::network().display());
  EXPECT_NE(AccountError::network().to_failure().find<AccountError>(), nullptr);
}

// A complete configuration with a non-blank region and no cognito_endpoint.
constexpr const char* kFull =
    R"({"region":"ap-southeast-2","user_pool_id":"ap-southeast-2_x","client_id":"c","api_base_url":"https://api.example.com"})";

TEST(AccountConfiguration, SourcesAndCompleteness) {
  // The built-in text is used as built, so this test needs the build-time values to be complete
  // and to use https.
  const std::string builtin(builtin_config_text());
  auto from_builtin = from_sources(std::nullopt, builtin);
  ASSERT_TRUE(from_builtin && *from_builtin);
  EXPECT_FALSE((*from_builtin)->cognito_endpoint);
  EXPECT_TRUE((*from_builtin)->api_base_url.starts_with("https://"));
  // Blank environment text, tabs and newlines included, gives the same result as no variable.
  for (const char* blank : {"", "   ", "\t\n"}) {
    auto outcome = from_sources(std::string_view(blank), builtin);
    ASSERT_TRUE(outcome && *outcome) << '"' << blank << '"';
    EXPECT_EQ(**outcome, **from_builtin);
  }

  struct Case {
    const char* env;
    bool complete;
  };
  // complete false means success with an empty optional, not an error: {} lacks every field, an
  // endpoint of spaces cannot stand in for a blank region, and a user pool id of one space is
  // blank. Unknown keys with any value are ignored.
  const Case cases[] = {
      {"{}", false},
      {kFull, true},
      {R"({"region":"","user_pool_id":"p","client_id":"c","api_base_url":"https://a.example","cognito_endpoint":"http://127.0.0.1:9/"})", true},
      {R"({"region":"","user_pool_id":"p","client_id":"c","api_base_url":"https://a.example","cognito_endpoint":"  "})", false},
      {R"({"region":"r","user_pool_id":"p","client_id":"c","api_base_url":"https://a.example","cognito_endpoint":null})", true},
      {R"({"region":"r","user_pool_id":" ","client_id":"c","api_base_url":"https://a.example"})", false},
      {R"({"region":"r","user_pool_id":"p","client_id":"c","api_base_url":"https://a.example","other":[1,{"x":1}]})", true},
  };
  for (const auto& c : cases) {
    auto outcome = from_sources(std::string_view(c.env), builtin);
    ASSERT_TRUE(outcome) << c.env << ": " << outcome.error().message;
    EXPECT_EQ(outcome->has_value(), c.complete) << c.env;
  }
  // Nothing is trimmed, and a null endpoint is absent.
  auto spaced = from_sources(
      std::string_view(R"({"region":" r ","user_pool_id":"p","client_id":" c","api_base_url":"https://a.example ","cognito_endpoint":null})"),
      builtin);
  ASSERT_TRUE(spaced && *spaced);
  EXPECT_EQ((*spaced)->region, " r ");
  EXPECT_EQ((*spaced)->client_id, " c");
  EXPECT_FALSE((*spaced)->cognito_endpoint);
}

TEST(AccountConfiguration, BadValuesFailWithTheVariableNamed) {
  // Invalid JSON, a non-string text, a duplicate key, an array, trailing text and a non-string
  // endpoint all fail with the same prefix.
  for (const char* env : {"not json", R"({"region":1})", R"({"region":"a","region":"b"})", "[]", R"({} x)",
                          R"({"cognito_endpoint":7})"}) {
    auto outcome = from_sources(std::string_view(env), builtin_config_text());
    ASSERT_FALSE(outcome) << env;
    EXPECT_TRUE(outcome.error().message.starts_with("TIDE_MARK_ACCOUNT_CONFIG is not valid JSON: ")) << outcome.error().message;
  }
}

TEST(AccountConfiguration, PlainHttpOnlyForThisComputer) {
  // Builds a configuration with a blank region, so cognito_endpoint is what makes it complete.
  auto with = [](const std::string& api, const std::string& endpoint) {
    return R"({"region":"","user_pool_id":"p","client_id":"c","api_base_url":")" + api +
           R"(","cognito_endpoint":")" + endpoint + "\"}";
  };
  // Any 127.x.x.x address, localhost and [::1] may use http, and https is allowed everywhere.
  const std::pair<std::string, std::string> allowed[] = {
      {"http://127.0.0.1:8080", "http://127.9.9.9:1/"},
      {"http://localhost:3000", "http://[::1]:4000/"},
      {"https://api.example.com", "https://cognito.example.com/"},
  };
  for (const auto& [api, endpoint] : allowed) {
    auto outcome = from_sources(with(api, endpoint), builtin_config_text());
    EXPECT_TRUE(outcome && *outcome) << api << " " << endpoint;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"http://api.example.com", "http://127.0.0.1:1/"},
      {"https://api.example.com", "http://10.0.0.5/"},
      {"http://128.0.0.1", "https://c.example/"},
      {"HTTP://LOCALHOST.example.com", "https://c.example/"},
  };
  for (const auto& [api, endpoint] : refused) {
    auto outcome = from_sources(with(api, endpoint), builtin_config_text());
    ASSERT_FALSE(outcome) << api << " " << endpoint;
    EXPECT_NE(outcome.error().message.find("plain http"), std::string::npos);
  }
}

// Sets the configuration variable for one scope with POSIX setenv and removes it at the end, so
// cases do not leak into each other.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::string& value) { setenv("TIDE_MARK_ACCOUNT_CONFIG", value.c_str(), 1); }
  ~ScopedEnv() { unsetenv("TIDE_MARK_ACCOUNT_CONFIG"); }
};

TEST(AccountsStart, WithoutAccountsTheCommandsSayNotConfigured) {
  const std::string off = R"({"enabled":false,"signed_in":false,"email":null,"sub":null})";
  struct Case {
    const char* env;
    bool line;
  };
  // line says whether start writes exactly one line to errors: bad JSON and a remote http address
  // do, while an incomplete configuration stays silent.
  for (const Case c : {Case{"not json at all", true}, Case{"{}", false},
                       Case{R"({"region":"r","user_pool_id":"p","client_id":"c","api_base_url":"http://evil.example"})", true}}) {
    ScopedEnv env(c.env);
    std::ostringstream errors;
    auto accounts = Accounts::start(std::shared_ptr<Kv>(), std::shared_ptr<Keychain>(), nullptr, errors);
    EXPECT_FALSE(accounts.account());
    const std::string written = errors.str();
    if (c.line) {
      EXPECT_TRUE(written.starts_with("Tidemark accounts are off: ")) << written;
      EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
      EXPECT_TRUE(written.ends_with("\n"));
    } else {
      EXPECT_EQ(written, "");
    }
    // Without a configuration the session still answers, as off and signed out, while every
    // command fails with not_configured.
    EXPECT_EQ(account_session(accounts).value(), off) << c.env;
    for (auto result : {account_sign_out(accounts), account_start_sign_in(accounts, "a@b.c"),
                        account_resend_code(accounts), account_submit_code(accounts, "123456")}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), AccountError::not_configured());
    }
  }
}

TEST(EmailAddresses, NormalisedOrRefused) {
  // Unicode white space is trimmed and only ASCII letters are lower-cased.
  EXPECT_EQ(normalise_email("  Ann.Lee@Example.COM \t").value(), "ann.lee@example.com");
  EXPECT_EQ(normalise_email("\u00a0Zoë@Exämple.com\u3000").value(), "zoë@exämple.com");  // non-ASCII kept as is
  // 242 letters plus @example.com make 254 bytes, which passes; one more letter gives 255, which
  // is refused.
  const std::string local(254 - std::string("@example.com").size(), 'a');
  EXPECT_TRUE(normalise_email(local + "@example.com"));
  EXPECT_FALSE(normalise_email(local + "a@example.com"));
  // Refused: no @, an empty local part, a domain without a dot, two @, a domain that starts or
  // ends with a dot, white space or control characters inside, and blank text, each with the same
  // bad_request error.
  for (const char* bad : {"ann.example.com", "@example.com", "ann@example", "ann@a@example.com", "ann@.example.com",
                          "ann@example.com.", "an n@example.com", "ann\t@example.com", "ann\x01@example.com",
                          "ann\u0085x@example.com", "", "   "}) {
    auto result = normalise_email(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().to_json(), R"({"code":"bad_request","message":"Enter a valid email address."})");
  }
}

TEST(IdTokens, ClaimsOfThePayloadOnly) {
  using cognito_fake::base64url;
  // Only the payload is decoded; the header and signature parts are not checked.
  const std::string payload = base64url(R"({"sub":"s-1","email":"A@B.C","other":1})");
  auto claims = IdClaims::from_id_token("h." + payload + ".sig");
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->sub, "s-1");
  EXPECT_EQ(claims->email, "A@B.C");
  // Padding, no signature part, and a missing email read the same way.
  const std::string padded = base64url(R"({"sub":"s-2"})");
  // Trailing = padding and a token of only two parts still read.
  EXPECT_EQ(IdClaims::from_id_token("h." + padded + "==").value().sub, "s-2");
  EXPECT_EQ(IdClaims::from_id_token("h." + padded).value().email, "");
  // Refused: no dot, a payload that is not base64url, a non-object, an empty or non-string sub, a
  // null email, text after the object, and a one-character payload.
  const std::vector<std::string> bad_tokens = {
       std::string("no-dot-at-all"), "h.***.s", "h." + base64url("[1]") + ".s", "h." + base64url(R"({"sub":""})"),
        "h." + base64url(R"({"sub":"s","email":null})"), "h." + base64url(R"({"sub":5})"),
        "h." + base64url(R"({"sub":"s"} x)"), "h.a.s"};
  for (const auto& bad : bad_tokens) {
    EXPECT_FALSE(IdClaims::from_id_token(bad)) << bad;
  }
}

TEST(MonthlyLimit, ArgumentStates) {
  using nlohmann::json;
  const std::string refused = R"({"code":"bad_request","message":"A monthly limit must be a whole number of micros."})";
  // An object without the key, and even a non-object, leave the limit unchanged; an explicit null
  // clears it.
  EXPECT_TRUE(std::holds_alternative<account_api::LimitUnchanged>(monthly_limit(json::object()).value()));
  EXPECT_TRUE(std::holds_alternative<account_api::LimitUnchanged>(monthly_limit(json::array()).value()));
  EXPECT_TRUE(std::holds_alternative<account_api::LimitCleared>(
      monthly_limit(json::parse(R"({"monthlyLimitMicros":null})")).value()));
  // Every integer that fits a signed 64-bit value is taken and round-trips, zero and negatives
  // included.
  for (const char* given : {"0", "-5", "9223372036854775807", "-9223372036854775808"}) {
    auto limit = monthly_limit(json::parse(std::string(R"({"monthlyLimitMicros":)") + given + "}"));
    ASSERT_TRUE(limit) << given;
    EXPECT_EQ(std::to_string(std::get<account_api::Money>(*limit).micros), given);
  }
  // 9223372036854775808 is one past the largest signed 64-bit value; it and fractions, exponents,
  // strings, booleans, arrays and objects are all refused with the same message.
  for (const char* given : {"9223372036854775808", "1.5", "1e6", "\"100\"", "true", "[]", "{}"}) {
    auto limit = monthly_limit(json::parse(std::string(R"({"monthlyLimitMicros":)") + given + "}"));
    ASSERT_FALSE(limit) << given;
    EXPECT_EQ(limit.error(), refused);
  }
}

}  // namespace
}  // namespace bramble::account::testing
