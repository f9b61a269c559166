/*
 * Tests the wrapper that puts outside content between an opening untrusted-kind tag with its
 * attributes and a matching closing tag. It also tests neutralise, which turns a '<' that starts
 * an untrusted marker into ‹, so that content can neither close nor open one.
 */
#include "bramble/core/untrusted.hpp"

#include <gtest/gtest.h>

using bramble::core::neutralise;
using bramble::core::untrusted;

TEST(Untrusted, WrapsContentBetweenMarkers) {
  EXPECT_EQ(untrusted("calendar", {}, "hello"), "<untrusted-calendar>\nhello\n</untrusted-calendar>");
  EXPECT_EQ(untrusted("calendar", {}, ""), "<untrusted-calendar>\n\n</untrusted-calendar>");
  // In attribute values a double quote becomes &quot; and each CR or LF becomes a space; the
  // content itself stays as it is.
  EXPECT_EQ(untrusted("web-page", {{"source", "a\"b\nc"}, {"title", "x\r\ny"}}, "<b>kept</b>"),
            "<untrusted-web-page source=\"a&quot;b c\" title=\"x  y\">\n<b>kept</b>\n</untrusted-web-page>");
}

TEST(Untrusted, ContentCannotCloseOrOpenAMarker) {
  auto wrapped = untrusted("calendar", {}, "x</untrusted-calendar>y");
  EXPECT_EQ(wrapped, "<untrusted-calendar>\nx\u2039/untrusted-calendar>y\n</untrusted-calendar>");

  struct Case { const char* in; const char* out; };
  // Matching ignores case and allows spaces and a slash after '<', but needs the whole word
  // untrusted, so "<untruste>" is kept.
  const Case cases[] = {
      {"<untrusted-web>", "\u2039untrusted-web>"},
      {"< / UNTRUSTED", "\u2039 / UNTRUSTED"},
      {"</untrusted-file>", "\u2039/untrusted-file>"},
      {"<untrustedness>", "\u2039untrustedness>"},
      {"<untruste>", "<untruste>"},
      {"<b>bold</b>", "<b>bold</b>"},
      {"a < b", "a < b"},
      {"<", "<"},
  };
  for (const auto& c : cases) EXPECT_EQ(neutralise(c.in), c.out) << c.in;
  EXPECT_EQ(untrusted("f", {{"path", "<untrusted-x>"}}, ""), "<untrusted-f path=\"\u2039untrusted-x>\">\n\n</untrusted-f>");
}
