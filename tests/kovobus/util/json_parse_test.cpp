#include "kovobus/util/json_parse.h"

#include <gtest/gtest.h>

#include <string>

#include "kovobus/util/json_extract.h"

namespace kovobus::json {
namespace {

std::string Nested(int levels, const std::string& open, const std::string& close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

// `levels` objects, each the member "a" of the one around it.
std::string NestedObjects(int levels) {
  return Nested(levels - 1, "{\"a\":", "}").insert((levels - 1) * 5, "{}");
}

TEST(JsonParseTest, NestingIsBoundedAsInTheFieldExtractor) {
  struct Case {
    const char* name;
    std::string text;  // an object, so that Object::Parse can judge it too
    bool accepted;
  };
  const Case cases[] = {
      {"arrays at the limit", "{\"a\":" + Nested(kMaxDepth - 1, "[", "]") + "}", true},
      {"arrays past the limit", "{\"a\":" + Nested(kMaxDepth, "[", "]") + "}", false},
      {"objects at the limit", NestedObjects(kMaxDepth), true},
      {"objects past the limit", NestedObjects(kMaxDepth + 1), false},
      {"mixed past the limit", "{\"a\":" + Nested(kMaxDepth / 2, "[{\"b\":", "}]") + "}", false},
      {"brackets in strings", "{\"a\":\"" + std::string(100000, '[') + "\"}", true},
      {"escaped quote then brackets",
       "{\"a\":\"\\\"" + std::string(600, '{') + "\",\"b\":" + Nested(10, "[", "]") + "}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NestingWithinBound(c.text), c.accepted);
    // The field extractor, which bus messages go through, draws the same line.
    EXPECT_EQ(Object::Parse(c.text).has_value(), c.accepted);
    if (c.accepted) {
      EXPECT_NO_THROW(ParseBounded<nlohmann::json>(c.text));
      EXPECT_NO_THROW(ParseBounded<nlohmann::ordered_json>(c.text));
    } else {
      EXPECT_THROW(ParseBounded<nlohmann::ordered_json>(c.text),
                   nlohmann::ordered_json::parse_error);
    }
  }
  // Brackets that close nothing do not make room for deeper ones.
  EXPECT_FALSE(NestingWithinBound("]]]]}}" + Nested(kMaxDepth + 1, "[", "]")));
}

TEST(JsonParseTest, TooDeepThrowsEvenWithoutExceptionsForSyntax) {
  const std::string deep = Nested(100000, "[", "]");
  for (bool allow_exceptions : {true, false}) {
    try {
      ParseBounded<nlohmann::json>(deep, allow_exceptions);
      ADD_FAILURE() << "accepted";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_NE(std::string(e.what()).find("JSON nested deeper than 512 levels"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(ParseBounded<nlohmann::json>("[1,", false).is_discarded());
  EXPECT_THROW(ParseBounded<nlohmann::json>("[1,"), nlohmann::json::parse_error);
}

// Many small objects side by side are read in linear time (a parser
// callback made this quadratic: minutes for a few hundred kilobytes).
TEST(JsonParseTest, WideTextIsReadInOnePass) {
  std::string wide = "[";
  for (int i = 0; i < 200000; ++i) wide += i == 0 ? "{}" : ",{}";
  wide += "]";
  EXPECT_EQ(ParseBounded<nlohmann::json>(wide).size(), 200000u);
}

}  // namespace
}  // namespace kovobus::json
