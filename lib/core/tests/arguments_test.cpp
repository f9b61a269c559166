/*
 * Checks the JSON-schema subset that tool arguments are validated against. check_schema returns
 * nothing when the value fits, or else a message naming the problem at its path, dotted for object
 * members and bracketed for array indexes, under the root name passed in; check_arguments wraps
 * that message in a sentence telling the model that nothing was done. Schema keywords of the wrong
 * type are ignored rather than reported.
 */
#include "bramble/core/arguments.hpp"

#include <gtest/gtest.h>

using bramble::core::check_arguments;
using bramble::core::check_schema;
using nlohmann::json;

TEST(ArgumentChecks, MissingArgumentGivesTheSentenceForTheModel) {
  auto schema = json::parse(R"({"type":"object","required":["query"],"properties":{"query":{"type":"string"}}})");
  EXPECT_EQ(check_arguments(schema, json::object()),
            "Invalid arguments: arguments is missing query. Nothing was done; call the tool again with arguments that "
            "fit its schema.");
  // A fitting value gives an empty optional, which reads as false.
  EXPECT_FALSE(check_arguments(schema, json{{"query", "x"}}));
}

TEST(ArgumentChecks, ProblemsNameTheirPath) {
  auto schema = json::parse(R"({
    "type":"object","additionalProperties":false,
    "properties":{
      "opts":{"type":"object","additionalProperties":false,"properties":{"a":{}}},
      "rows":{"type":"array","items":{"type":"string","minLength":2}},
      "n":{"type":"number","maximum":10},
      "k":{"type":"integer"},
      "x":{"type":["string","null"]},
      "mode":{"enum":["fast","slow"]},
      "name":{"type":"string","maxLength":4},
      "pick":{"anyOf":[{"type":"string"},{"type":"boolean"}]},
      "list":{"type":"array","minItems":1,"maxItems":2},
      "ratio":{"type":"number","minimum":0.5}
    }})");
  struct Case { const char* args; const char* problem; };
  // Paths nest: opts.foo for a member inside a member, and rows[1] for the second array item. A k
  // of 3.5 fails "integer", yet 3.0 is among the fitting values below, so integer means a
  // whole-valued number of any JSON number type.
  const Case cases[] = {
      {R"({"foo":1})", "foo is not an argument of this tool"},
      {R"({"opts":{"foo":1}})", "opts.foo is not an argument of this tool"},
      {R"({"rows":["ab","c"]})", "rows[1] needs at least 2 characters"},
      {R"({"k":3.5})", "k must be integer"},
      {R"({"n":10.5})", "n must be at most 10"},
      {R"({"x":5})", "x must be string or null"},
      {R"({"mode":"medium"})", "mode must be one of [\"fast\",\"slow\"]"},
      {R"({"name":"abcde"})", "name takes at most 4 characters"},
      {R"({"pick":3})", "pick matches none of the shapes allowed"},
      {R"({"list":[]})", "list needs at least 1 items"},
      {R"({"list":[1,2,3]})", "list takes at most 2 items"},
      {R"({"ratio":0.25})", "ratio must be at least 0.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_schema(schema, json::parse(c.args), "arguments"), std::optional<std::string>(c.problem)) << c.args;
  }
  // The third value has four two-byte characters, eight bytes in all, and fits maxLength 4, so
  // string lengths are counted in characters, not bytes. The empty schema for a accepts an array.
  const char* fitting[] = {R"({"k":3.0})", R"({"x":null})", "{\"name\":\"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\"}",
                           R"({"pick":true,"opts":{"a":[1]}})"};
  for (const char* args : fitting) EXPECT_FALSE(check_schema(schema, json::parse(args), "arguments")) << args;
}

TEST(ArgumentChecks, MalformedSchemasAreSkippedNotFailed) {
  EXPECT_FALSE(check_schema(json::parse(R"({"minLength":"two","properties":5,"required":"q"})"), json::object(), "arguments"));
  // A type keyword that is not a string or a list still fails the value, with no type names after
  // "must be ".
  EXPECT_EQ(check_schema(json::parse(R"({"type":7})"), json(1), "arguments"), "arguments must be ");
  // An empty anyOf can match nothing, so every value fails it.
  EXPECT_EQ(check_schema(json::parse(R"({"anyOf":[]})"), json(1), "arguments"), "arguments matches none of the shapes allowed");
  EXPECT_EQ(check_schema(json::parse(R"({"type":"object"})"), json::array(), "arguments"), "arguments must be object");
}
