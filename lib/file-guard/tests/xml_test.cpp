#include "bramble/file_guard/xml.hpp"

#include <gtest/gtest.h>

namespace {

using namespace bramble::file_guard;
using xml::XmlEvent;

// The events of a walk written as "S:name", "E:local" and "T:text", or the error message.
std::vector<std::string> events(std::string_view part) {
  std::vector<std::string> out;
  auto walked = xml::walk(part, [&](const XmlEvent& event) -> Result<xml::Flow> {
    if (event.type == XmlEvent::Type::start) out.push_back("S:" + std::string(event.tag->name));
    if (event.type == XmlEvent::Type::end) out.push_back("E:" + std::string(event.text));
    if (event.type == XmlEvent::Type::text) out.push_back("T:" + std::string(event.text));
    return xml::Flow::proceed;
  });
  if (!walked) return {walked.error().message};
  return out;
}

std::string walk_error(std::string_view part) {
  auto walked = xml::walk(part, [](const XmlEvent&) -> Result<xml::Flow> { return xml::Flow::proceed; });
  return walked ? "ok" : walked.error().message;
}

TEST(XmlWalker, DeliversStartsEndsAndTextPiecesInOrder) {
  EXPECT_EQ(events("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><!-- c --><w:p a=\"1\"><w:t>a&amp;b&#65;&#x42;<![CDATA[<x>]]></w:t><e/><?pi x?></w:p>"),
            (std::vector<std::string>{"S:w:p", "S:w:t", "T:a", "T:&", "T:b", "T:A", "T:B", "T:<x>", "E:t", "S:e", "E:e", "E:p"}));
}

TEST(XmlWalker, RefusesWhatAnOfficePartNeverNeeds) {
  const char* malformed = "the document has a malformed XML part";
  const struct {
    std::string part;
    const char* expected;
  } cases[] = {
      {"<a/>", "ok"},
      {"<?xml version='1.0' encoding='utf-8'?><a/>", "ok"},
      {"<?xml version='1.0' encoding='ISO-8859-1'?><a/>", "the document has an XML part that is not UTF-8"},
      {"\xFF\xFE<\0a\0/\0>\0", "the document has an XML part that is not UTF-8"},
      {"<a>\xC3</a>", "the document has an XML part that is not UTF-8"},
      {"<!DOCTYPE a><a/>", "the document has an XML part with a DTD, which can pull in outside files"},
      {"<a>&nbsp;</a>", "the document has an XML part that uses an undeclared entity"},
      {"<a b=\"&nbsp;\"/>", "the document has an XML part that uses an undeclared entity"},
      {"<a/><b/>", malformed},
      {"x<a/>", malformed},
      {"<a/>x", malformed},
      {"<![CDATA[x]]><a/>", malformed},
      {"<a><b></a></b>", malformed},
      {"<a b=\"1\" b=\"2\"/>", malformed},
      {"<a>& b</a>", malformed},
      {"<a>&#0;</a>", malformed},
      {"", malformed},
      {"<?xml version='1.0'?><!-- only a comment -->", malformed},
      {"<a>", malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_error(c.part), c.expected) << c.part;
}

TEST(XmlWalker, LimitsNestingTo256Levels) {
  const auto nested = [](int depth) {
    std::string part;
    for (int i = 0; i < depth; ++i) part += "<a>";
    part += "<leaf/>";
    for (int i = 0; i < depth; ++i) part += "</a>";
    return part;
  };
  EXPECT_EQ(walk_error(nested(256)), "ok");
  EXPECT_EQ(walk_error(nested(257)), "the document nests its XML more than 256 levels deep");
}

TEST(XmlWalker, AVisitorCanStopOrFailTheWalk) {
  int seen = 0;
  auto stopped = xml::walk("<a><b/></a><broken", [&](const XmlEvent&) -> Result<xml::Flow> {
    ++seen;
    return xml::Flow::stop;
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(seen, 1);
  auto failed = xml::walk("<a/>", [](const XmlEvent&) -> Result<xml::Flow> { return refuse("visitor says no"); });
  EXPECT_EQ(failed.error().message, "visitor says no");
}

TEST(XmlWalker, AttributeHelpersNormaliseAndMatchLocalNames) {
  std::optional<std::string> value, id, plain_id;
  auto walked = xml::walk("<x:a w:val=\"a&lt;b	c&#9;\" id=\"plain\" r:id=\"rId7\"/>", [&](const XmlEvent& event) -> Result<xml::Flow> {
    if (event.type == XmlEvent::Type::start) {
      value = xml::attr(*event.tag, "val");
      id = xml::rel_id(*event.tag);
      plain_id = xml::attr(*event.tag, "id");
    }
    return xml::Flow::proceed;
  });
  ASSERT_TRUE(walked);
  EXPECT_EQ(value, "a<b c\t");  // literal tabs become spaces, character references stay
  EXPECT_EQ(id, "rId7");
  EXPECT_EQ(plain_id, "plain");
}

}  // namespace
