/*
 * Tests Object, which checks a JSON text against strict syntax and keeps each top-level member as
 * a RawValue viewing the original text. Parse reports the first bad character with its byte
 * offset. Get finds only top-level keys, matching them after their escapes are decoded.
 * ForEachElement and ForEachMember walk one level of a raw array or object and stop at the first
 * callback error.
 */
#include "kovobus/util/json_extract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovobus::json {
namespace {

TEST(JsonExtractTest, RejectsMalformedText) {
  // Offsets count bytes from 0 at the opening brace, and a control byte is reported in hex rather
  // than as a character.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"a":01})", "invalid JSON: unexpected character '1' at offset 6"},
      {R"({"a":1.})", "invalid JSON: unexpected character '}' at offset 7"},
      {R"({"a":.5})", "invalid JSON: unexpected character '.' at offset 5"},
      {R"({"a":-})", "invalid JSON: unexpected character '}' at offset 6"},
      {R"({"a":1e})", "invalid JSON: unexpected character '}' at offset 7"},
      {R"({"a":+1})", "invalid JSON: unexpected character '+' at offset 5"},
      {R"({"a":NaN})", "invalid JSON: unexpected character 'N' at offset 5"},
      {R"({"a":tru})", "invalid JSON: unexpected character '}' at offset 8"},
      {R"({"a":nul)", "invalid JSON: unexpected end of input"},
      {R"({"a":1,})", "invalid JSON: unexpected character '}' at offset 7"},
      {R"({"a":[1,]})", "invalid JSON: unexpected character ']' at offset 8"},
      {R"({"a" 1})", "invalid JSON: unexpected character '1' at offset 5"},
      {R"({a:1})", "invalid JSON: unexpected character 'a' at offset 1"},
      {R"({"a":[1}})", "invalid JSON: unexpected character '}' at offset 7"},
      {"{\"a\":\x01}", "invalid JSON: unexpected byte 0x01 at offset 5"},
      {R"("text")", "invalid JSON: not an object"},
      {"  ", "invalid JSON: unexpected end of input"},
  };
  for (const auto& [text, error] : cases) {
    Result<Object> o = Object::Parse(text);
    ASSERT_FALSE(o) << text;
    EXPECT_EQ(o.error().Text(), error) << text;
  }
}

TEST(JsonExtractTest, GetsTopLevelMembersOnly) {
  Result<Object> o = Object::Parse(
      " {\"x\":{\"inner\":1}, \"a\\u0062\" : [ 1 , \"]\\\"}\" ] ,\"n\":null, \"e\":{}}\n");
  ASSERT_TRUE(o) << o.error().Text();
  // text() gives the value exactly as written, inner spacing included.
  EXPECT_EQ(o->Get("ab")->text(), R"([ 1 , "]\"}" ])");
  EXPECT_EQ(o->Get("x")->kind(), Kind::kObject);
  EXPECT_EQ(o->Get("e")->text(), "{}");
  // A nested key is not reachable from the top level.
  EXPECT_FALSE(o->Get("inner"));
  EXPECT_EQ(o->Get("inner").error().Text(), "key not found");
  EXPECT_TRUE(o->HasValue("x"));
  // HasValue is false both for a member whose value is null and for a missing one.
  EXPECT_FALSE(o->HasValue("n"));
  EXPECT_FALSE(o->HasValue("missing"));
}

TEST(JsonExtractTest, WalksNestedValuesWithoutConfusion) {
  // Brackets, braces and commas inside strings, including after an escaped quote, must not be read
  // as structure.
  Result<Object> o = Object::Parse(R"({"arr":["a]\"", {"x":"}],"}, [[], {}], -1.5e2, true, null],)"
                                   R"( "obj":{"k\"1":[1,{"z":"]"}], "k2" : "v" }})");
  ASSERT_TRUE(o) << o.error().Text();
  std::vector<std::string> elements;
  ASSERT_TRUE(o->Get("arr")->ForEachElement([&](RawValue v) -> Result<void> {
    elements.emplace_back(v.text());
    return {};
  }));
  EXPECT_EQ(elements, (std::vector<std::string>{R"("a]\"")", R"({"x":"}],"})", "[[], {}]", "-1.5e2",
                                                "true", "null"}));
  std::vector<std::string> members;
  ASSERT_TRUE(o->Get("obj")->ForEachMember([&](std::string key, RawValue v) -> Result<void> {
    members.push_back(key + "=" + std::string(v.text()));
    return {};
  }));
  // Member keys come back with their escapes decoded, and values as raw text.
  EXPECT_EQ(members, (std::vector<std::string>{R"(k"1=[1,{"z":"]"}])", R"(k2="v")"}));

  // The first error of the callback ends the walk.
  int seen = 0;
  Result<void> r = o->Get("arr")->ForEachElement([&](RawValue) -> Result<void> {
    // Failing on the second element stops the walk, and that same error is what ForEachElement
    // returns.
    if (++seen == 2) return Fail(Error("stop"));
    return {};
  });
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(r.error().Text(), "stop");
}

TEST(JsonExtractTest, ErrorExcerptsAreShortAndKeepCharacters) {
  // The error excerpt keeps the opening quote and 38 letters, then cuts before the character
  // written as two bytes rather than inside it, and adds an ellipsis.
  std::string long_text = "\"" + std::string(38, 'a') + "\xc3\xa9" + std::string(100, 'b') + "\"";
  const std::string doc = "{\"s\":" + long_text + "}";  // must outlive the views into it
  Result<Object> o = Object::Parse(doc);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Get("s")->Float().error().Text(),
            "value is not a number: \"" + std::string(38, 'a') + "...");
}

}  // namespace
}  // namespace kovobus::json
