/*
 * Checks that error codes round-trip through their strings and that reading a code name needs an
 * exact match. It also pins down which response bodies read_error_body accepts. A body must be one
 * JSON object, with white space allowed after it, holding a single "error" object whose "code" and
 * "message" are strings. Key order, extra keys and duplicated unrelated keys do not matter. The
 * status number must appear in the fallback message.
 */
#include "bramble/account_api/error_code.hpp"

#include <gtest/gtest.h>

namespace bramble::account_api {
namespace {

TEST(ErrorCode, EveryCodeReadsBackFromItsOwnString) {
  // The loop assumes the enum runs without gaps from 0 up to Internal.
  for (int i = 0; i <= static_cast<int>(ErrorCode::Internal); ++i) {
    const auto code = static_cast<ErrorCode>(i);
    EXPECT_EQ(parse_error_code(to_string(code)), code) << to_string(code);
  }
  EXPECT_EQ(to_string(ErrorCode::LimitReached), "limit_reached");
  EXPECT_EQ(to_string(ErrorCode::TooManyReports), "too_many_reports");
  EXPECT_EQ(to_string(ErrorCode::Unknown), "unknown");
}

TEST(ErrorCode, ReadingIsExact) {
  // No trimming or case folding: a space or capital letter on either side, or a dropped
  // underscore, still reads as Unknown.
  for (const char* text : {"LIMIT_REACHED", "Limit_reached", " limit_reached", "limit_reached ",
                           "limitreached", "", "unknown", "no_such_code"}) {
    EXPECT_EQ(parse_error_code(text), ErrorCode::Unknown) << '"' << text << '"';
  }
}

TEST(ErrorBody, ReadsCodeAndMessageWhateverTheKeyOrderAndExtraKeys) {
  struct Case {
    const char* body;
    ErrorCode code;
    const char* message;
  };
  // The third case nests "code" keys under other members, and only the top-level "error" object
  // counts. An unlisted code reads as Unknown but keeps its message. An empty message is valid.
  const Case cases[] = {
      {R"({"error":{"code":"suspended","message":"Your account is suspended."}})",
       ErrorCode::Suspended, "Your account is suspended."},
      {R"({"error":{"message":"m","code":"forbidden"}})", ErrorCode::Forbidden, "m"},
      {R"( {"extra":{"error":{"code":1}},"error":{"code":"internal","more":[{"code":2}],"message":"x"},"list":[1,[2]]} )",
       ErrorCode::Internal, "x"},
      {R"({"error":{"code":"new_snake_code","message":"kept"}})", ErrorCode::Unknown, "kept"},
      {R"({"skip":1,"skip":2,"error":{"code":"not_found","message":""}})", ErrorCode::NotFound, ""},
  };
  for (const auto& c : cases) {
    auto body = read_error_body(c.body);
    ASSERT_TRUE(body.has_value()) << c.body;
    EXPECT_EQ(body->error.code, c.code) << c.body;
    EXPECT_EQ(body->error.message, c.message) << c.body;
  }
}

TEST(ErrorBody, RefusesWhatIsNotExactlyAnErrorBody) {
  // Refused: a missing, null or non-string code or message, an "error" that is not an object, text
  // that is not JSON, a repeated "error" or "code" key, and any text after the object.
  for (const char* body : {
           R"({"error":{"code":"internal"}})",
           R"({"error":{"code":"internal","message":null}})",
           R"({"error":{"code":404,"message":"m"}})",
           R"({"error":{"code":null,"message":"m"}})",
           R"({"error":{"code":["internal"],"message":"m"}})",
           R"({"error":{"code":"internal","message":{"text":"m"}}})",
           R"({"error":null})",
           R"({"error":[]})",
           R"({})",
           "",
           "<html>502 Bad Gateway</html>",
           R"(["error"])",
           R"({"error":{"code":"internal","message":"a"},"error":{"code":"internal","message":"b"}})",
           R"({"error":{"code":"internal","code":"removed","message":"m"}})",
           R"({"error":{"code":"internal","message":"m"}} x)",
           R"({"error":{"code":"internal","message":"m"}}{})",
       }) {
    EXPECT_FALSE(read_error_body(body).has_value()) << body;
  }
  // Trailing white space, including a newline and a tab, is accepted.
  EXPECT_TRUE(read_error_body("{\"error\":{\"code\":\"internal\",\"message\":\"m\"}} \n\t").has_value());
}

TEST(ErrorBody, FallbackMessageNamesTheStatus) {
  EXPECT_EQ(fallback_message(502), "Tidemark's servers returned an error (502).");
}

}  // namespace
}  // namespace bramble::account_api
