#include "bramble/core/json_text.hpp"

#include <gtest/gtest.h>

using bramble::core::json_string;

TEST(JsonString, EscapesMinimally) {
  struct Case { std::string in; std::string out; };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"a/b", R"("a/b")"},
      {"h\xc3\xa9llo \xe2\x9c\x93", "\"h\xc3\xa9llo \xe2\x9c\x93\""},
      {std::string("\0", 1), R"("\u0000")"},
  };
  // Streams the input into the failure message so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(json_string(c.in), c.out) << c.in;
}
