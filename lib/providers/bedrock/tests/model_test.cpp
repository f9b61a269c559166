/*
 * Checks Model::parse: which ids it accepts, the flags it derives from them, the error it gives
 * for the rest, and the request path built from an id.
 */
#include "bramble/bedrock/model.hpp"
#include "bramble/bedrock/provider.hpp"

#include <gtest/gtest.h>

namespace bramble::bedrock {
namespace {

TEST(Model, AllowedIdsAndTheirFlags) {
  struct Case {
    const char* id;
    bool claude;
    bool adaptive;
  };
  // Rows marked claude get large_window, caching and a 200000-token input limit; others get
  // 128000. Adaptive depends on more than the version numbers: sonnet-4-6 is adaptive but
  // haiku-4-6 is not.
  const Case cases[] = {
      {"au.anthropic.claude-sonnet-4-6", true, true},
      {"au.anthropic.claude-sonnet-4-5", true, false},
      {"au.anthropic.claude-opus-4-6", true, true},
      {"au.anthropic.claude-opus-4-5-20251101-v1:0", true, false},
      {"au.anthropic.claude-haiku-4-6", true, false},
      {"au.anthropic.claude-haiku-5-0", true, true},
      {"anthropic.claude-sonnet-5", true, true},
      {"anthropic.claude-sonnet-4", true, false},
      {"anthropic.claude-sonnet-4-123", true, false},
      {"anthropic.claude-sonnet-123-6", true, false},
      {"anthropic.claude-3-5-sonnet-20240620-v1:0", true, false},
      {"au.anthropic.titan-text", false, false},
      {"au.meta.llama3-70b", false, false},
  };
  for (const auto& c : cases) {
    auto model = Model::parse(c.id);
    ASSERT_TRUE(model.has_value()) << c.id;
    EXPECT_EQ(model->id, c.id);
    EXPECT_EQ(model->large_window, c.claude) << c.id;
    EXPECT_EQ(model->caching, c.claude) << c.id;
    EXPECT_EQ(model->adaptive_thinking, c.adaptive) << c.id;
    EXPECT_EQ(model->max_input_tokens(), c.claude ? 200000u : 128000u) << c.id;
  }
}

TEST(Model, RefusedIds) {
  // Ids with another region prefix, an empty segment, a space, a slash or a non-ASCII byte are all
  // refused with the same code.
  for (const char* id : {"us.anthropic.claude-sonnet-4-6", "au.", "anthropic.", "au.anthropic", "", "au.x.",
                         "au..claude", "au.anthropic.claude sonnet", "au.anthropic/claude", "au.anthropic.cl\xC3\xA1ude",
                         "eu.anthropic.claude-sonnet-4-6", "claude-sonnet-4-6"}) {
    auto model = Model::parse(id);
    ASSERT_FALSE(model.has_value()) << id;
    EXPECT_EQ(model.error().code, "model_not_allowed");
  }
  EXPECT_EQ(Model::parse("us.anthropic.claude-sonnet-4-6").error().message,
            "the Bedrock model \"us.anthropic.claude-sonnet-4-6\" is not allowed: Tidemark only uses models served "
            "from Australia, whose ids start with \"au.\" or \"anthropic.\"");
  // quoted wraps the text in double quotes and escapes the quote, the backslash and the newline.
  EXPECT_EQ(quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST(Model, PathEscapesOnlyColons) {
  // Only the colon is percent-encoded, as %3A; dots and dashes pass through.
  EXPECT_EQ(converse_path("anthropic.claude-3-5-sonnet-20240620-v1:0"),
            "/v1/bedrock/converse-stream/anthropic.claude-3-5-sonnet-20240620-v1%3A0");
  EXPECT_EQ(converse_path("au.anthropic.claude-sonnet-4-6"), "/v1/bedrock/converse-stream/au.anthropic.claude-sonnet-4-6");
}

}  // namespace
}  // namespace bramble::bedrock
