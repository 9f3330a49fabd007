/*
 * Feeds JSON payloads to NewMessageFromBytes and checks the KovoMessage it builds, the error it
 * returns and the log lines it writes on the way. Payload wraps a val_t and a raw val in a fixed
 * envelope. Three parameterised tables cover values read by type, array elements skipped with a
 * warning, and payloads refused outright. The plain tests cover header keys, size and nesting
 * limits, UTF-8 and raw object values. Log lines are compared exactly, so level, wording and order
 * all matter.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "kovobus/message.h"
#include "support/log_capture.h"

namespace kovobus {
namespace {

using testing_support::LogCapture;

std::string Payload(std::string_view val_t, std::string_view val) {
  // val goes in unquoted, so callers pass JSON text. With val_t "string" the text before val is 50
  // bytes long, so the value starts at offset 50 in the error offsets checked below.
  return fmt::format(R"({{"type":"cmd.x","serv":"s","val_t":"{}","val":{}}})", val_t, val);
}

struct ValueCase {
  std::string val_t;
  std::string val;
  Value want;
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.val_t << ' ' << c.val; }
};

// Test names of value cases: the value type and the case's place in the table.
template <typename Case>
std::string ByValueType(const ::testing::TestParamInfo<Case>& info) {
  // For example, the first "int" case, fifth in AllTypes, is named int_4. The index keeps names
  // unique when one value type has several cases.
  return info.param.val_t + "_" + std::to_string(info.index);
}

class ParseValueTest : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ParseValueTest, ReadsValueOfItsType) {
  const ValueCase& c = GetParam();
  // Capturing down to debug means any line at all fails the check below: a value of the right type
  // is read without logging.
  LogCapture logs(log::Level::kDebug);
  Result<KovoMessagePtr> msg = NewMessageFromBytes(Payload(c.val_t, c.val));
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ((*msg)->ValueType, c.val_t);
  EXPECT_EQ((*msg)->Value, c.want);
  EXPECT_EQ((*msg)->ValueObj, "");
  // gtest builds the message only when the check fails, that is when the list is not empty, so
  // front() is never called on an empty list.
  EXPECT_TRUE(logs.Lines().empty()) << logs.Lines().front();
}

// The top element of an int_array case, taken from PlatformInt itself so the case holds whatever
// its width.
const std::string kPlatformIntMax = std::to_string(std::numeric_limits<PlatformInt>::max());

// "int" reads the full 64-bit range and turns "-0" into 0. "float" accepts integers and exponents.
// A "null" value type ignores whatever val holds, and "bin" keeps its string as given. In a
// str_map a repeated key keeps the later value, unlike the top-level keys tested further down.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, ParseValueTest,
    ::testing::Values(
        ValueCase{"string", R"("a\"b\\ \u00e9\n\/")", std::string("a\"b\\ \xc3\xa9\n/")},
        ValueCase{"string", R"("")", std::string()},
        ValueCase{"string", R"("\b\f\n\r\t\"")", std::string("\b\f\n\r\t\"")},
        ValueCase{"bin", R"("AAEC/w==")", std::string("AAEC/w==")},
        ValueCase{"int", "9223372036854775807", std::int64_t{9223372036854775807}},
        ValueCase{"int", "-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        ValueCase{"int", "-0", std::int64_t{0}}, ValueCase{"float", "1.5", 1.5},
        ValueCase{"float", "3", 3.0}, ValueCase{"float", "-2.5E3", -2500.0},
        ValueCase{"bool", "true", true}, ValueCase{"bool", "false", false},
        ValueCase{"null", "12", Value()},
        ValueCase{"str_array", R"(["a", "b\u0041"])", std::vector<std::string>{"a", "bA"}},
        ValueCase{"str_array", "[ ]", std::vector<std::string>{}},
        ValueCase{"int_array", "[1,-2, " + kPlatformIntMax + "]",
                  std::vector<PlatformInt>{1, -2, std::numeric_limits<PlatformInt>::max()}},
        ValueCase{"float_array", "[1.5, 2, -1e-3]", std::vector<double>{1.5, 2, -0.001}},
        ValueCase{"bool_array", "[true,false]", std::vector<bool>{true, false}},
        ValueCase{"str_map", R"({"b":"2","a":"1"})", StrMap{{"a", "1"}, {"b", "2"}}},
        ValueCase{"str_map", R"({"a":"1","a":"2"})", StrMap{{"a", "2"}}},
        ValueCase{"int_map", R"({"x":7,"y":-1})", IntMap{{"x", 7}, {"y", -1}}},
        ValueCase{"float_map", R"({"p1":230.5,"p2":0})", FloatMap{{"p1", 230.5}, {"p2", 0}}},
        ValueCase{"bool_map", R"({"on":true,"off":false})", BoolMap{{"on", true}, {"off", false}}},
        ValueCase{"bool_map", "{}", BoolMap{}}),
    ByValueType<ValueCase>);

TEST(ParseTest, NullMessageWithOnlyTheRequiredKeys) {
  Result<KovoMessagePtr> msg = NewMessageFromBytes(R"({"type":"cmd.x","serv":"s","val_t":"null"})");
  ASSERT_TRUE(msg) << msg.error().Text();
  const KovoMessage& m = **msg;
  EXPECT_EQ(m.Interface, "cmd.x");
  EXPECT_EQ(m.Service, "s");
  EXPECT_EQ(m.Value, Value());
  EXPECT_EQ(m.UID, "");
  EXPECT_EQ(m.CorrelationID, "");
  EXPECT_TRUE(m.Properties.empty());
  EXPECT_TRUE(m.Tags.empty());
  EXPECT_FALSE(m.Storage.has_value());
}

TEST(ParseTest, ReadsEveryHeaderKey) {
  // A null inside tags or props becomes an empty string rather than an error. Storage keys other
  // than strategy and sub_value, such as "other", are ignored.
  Result<KovoMessagePtr> msg = NewMessageFromBytes(R"({
    "type": "cmd.meter.get_report", "serv": "meter_elec", "val_t": "string", "val": "W",
    "tags": ["t1", null], "props": {"unit": "W", "none": null},
    "storage": {"strategy": "aggregate", "sub_value": "x", "other": 5},
    "ver": "1", "corid": "c-1", "resp_to": "pt:j1/mt:rsp/rt:app/rn:ui/ad:1", "src": "ui",
    "ctime": "2024-05-01T12:30:45.12+02:00", "uid": "u-1", "topic": "t"})");
  ASSERT_TRUE(msg) << msg.error().Text();
  const KovoMessage& m = **msg;
  EXPECT_EQ(m.Tags, (Tags{"t1", ""}));
  EXPECT_EQ(m.Properties, (Props{{"unit", "W"}, {"none", ""}}));
  ASSERT_TRUE(m.Storage.has_value());
  EXPECT_EQ(m.Storage->Strategy, "aggregate");
  EXPECT_EQ(m.Storage->SubValue, "x");
  EXPECT_EQ(m.Version, "1");
  EXPECT_EQ(m.CorrelationID, "c-1");
  EXPECT_EQ(m.ResponseToTopic, "pt:j1/mt:rsp/rt:app/rn:ui/ad:1");
  EXPECT_EQ(m.Source, "ui");
  EXPECT_EQ(m.CreationTime, "2024-05-01T12:30:45.12+02:00");
  EXPECT_EQ(m.UID, "u-1");
  EXPECT_EQ(m.Topic, "t");
}

TEST(ParseTest, NullPropsTagsAndStorageLeaveThemEmpty) {
  Result<KovoMessagePtr> msg = NewMessageFromBytes(
      R"({"type":"cmd.x","serv":"s","val_t":"null","props":null,"tags":null,"storage":null})");
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_TRUE((*msg)->Properties.empty());
  EXPECT_TRUE((*msg)->Tags.empty());
  EXPECT_FALSE((*msg)->Storage.has_value());
}

// Optional header keys that cannot be read are only logged, at trace level,
// under the names the hub's tools know.
TEST(ParseTest, MissingHeaderKeysAreTracedAndLeftEmpty) {
  // Trace level is needed to see these lines at all. The expected list fixes the wording and the
  // order in which the keys are read. Only a missing serv rises to a warning, and the log names
  // "coreid" and "resp_t" differ from the JSON keys corid and resp_to.
  LogCapture logs(log::Level::kTrace);
  Result<KovoMessagePtr> msg =
      NewMessageFromBytes(R"({"type":"cmd.x","val_t":"null","uid":5,"corid":null})");
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ((*msg)->Service, "");
  EXPECT_EQ((*msg)->UID, "");
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "warning [kovobus] Parse cmd.x serv err: key not found",
                              "trace [kovobus] Parse cmd.x uid err: value is not a string: 5",
                              "trace [kovobus] Parse cmd.x coreid err: value is not a string: null",
                              "trace [kovobus] Parse cmd.x ctime err: key not found",
                              "trace [kovobus] Parse cmd.x resp_t err: key not found",
                              "trace [kovobus] Parse cmd.x src err: key not found",
                              "trace [kovobus] Parse cmd.x topic err: key not found",
                              "trace [kovobus] Parse cmd.x ver err: key not found",
                          }));
}

TEST(ParseTest, FirstOfDuplicateTopLevelKeysWins) {
  // At the top level the first occurrence of a key wins, both for type and for val.
  Result<KovoMessagePtr> msg = NewMessageFromBytes(
      R"({"type":"cmd.a","serv":"s","val_t":"int","val":1,"type":"cmd.b","val":2})");
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ((*msg)->Interface, "cmd.a");
  EXPECT_EQ((*msg)->Value, Value(std::int64_t{1}));
}

// Array elements that cannot be read are logged and skipped.
struct SkipCase {
  std::string val_t;
  std::string val;
  Value want;
  std::vector<std::string> logs;
  friend void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.val_t << ' ' << c.val; }
};

class ParseArraySkipTest : public ::testing::TestWithParam<SkipCase> {};

TEST_P(ParseArraySkipTest, SkipsUnreadableElements) {
  const SkipCase& c = GetParam();
  LogCapture logs(log::Level::kDebug);
  Result<KovoMessagePtr> msg = NewMessageFromBytes(Payload(c.val_t, c.val));
  ASSERT_TRUE(msg) << msg.error().Text();
  EXPECT_EQ((*msg)->Value, c.want);
  EXPECT_EQ(logs.Lines(), c.logs);
}

// One past the platform integer's range, whatever its width.
const std::string kPlatformIntTooBig =
    std::to_string(static_cast<unsigned long long>(std::numeric_limits<PlatformInt>::max()) + 1);

// One element is skipped for each way it can fail: a wrong JSON type, a fraction where an integer
// is wanted, or a number outside the target type. Examples of the last are one past the
// PlatformInt maximum, or 1e999 for a double. The remaining elements keep their order.
INSTANTIATE_TEST_SUITE_P(
    Arrays, ParseArraySkipTest,
    ::testing::Values(
        SkipCase{"int_array",
                 R"([1, "x", 3, 1.5, )" + kPlatformIntTooBig + "]",
                 std::vector<PlatformInt>{1, 3},
                 {R"(warning [kovobus] Parse cmd.x VTypeIntArray err: value is not a number: "x")",
                  "warning [kovobus] Parse cmd.x VTypeIntArray err: value is not an integer: 1.5",
                  "warning [kovobus] Parse cmd.x VTypeIntArray err: value out of range: " +
                      kPlatformIntTooBig}},
        SkipCase{
            "str_array",
            R"(["a", 2, {"b": 1}, "c"])",
            std::vector<std::string>{"a", "c"},
            {"warning [kovobus] Parse cmd.x VTypeStrArray err: value is not a string: 2",
             R"(warning [kovobus] Parse cmd.x VTypeStrArray err: value is not a string: {"b": 1})"}},
        SkipCase{"float_array",
                 "[1, true, null, 1e999]",
                 std::vector<double>{1},
                 {"warning [kovobus] Parse cmd.x VTypeFloatArray err: value is not a number: true",
                  "warning [kovobus] Parse cmd.x VTypeFloatArray err: value is not a number: null",
                  "warning [kovobus] Parse cmd.x VTypeFloatArray err: value out of range: 1e999"}},
        SkipCase{
            "bool_array",
            R"([true, 1, "false", false])",
            std::vector<bool>{true, false},
            {"warning [kovobus] Parse cmd.x VTypeBoolArray err: value is not a boolean: 1",
             R"(warning [kovobus] Parse cmd.x VTypeBoolArray err: value is not a boolean: "false")"}}),
    ByValueType<SkipCase>);

// Every failure gives an error and no envelope, with the lines logged on the way.
struct FailCase {
  std::string name;
  std::string payload;
  std::string error;
  std::vector<std::string> logs;
  friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
};

class ParseFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(ParseFailTest, FailsWithoutEnvelope) {
  const FailCase& c = GetParam();
  LogCapture logs(log::Level::kDebug);
  Result<KovoMessagePtr> msg = NewMessageFromBytes(c.payload);
  // On an unexpected success the message shows the envelope serialised back. It is only evaluated
  // when the assertion fails, so *msg is never read on an error.
  ASSERT_FALSE(msg) << "parsed: " << *(*msg)->SerializeToJson();
  // Offsets count from 0. In TrailingBytes the object spans offsets 0 to 30 and a space follows,
  // so the stray "{" is at 32. In InvalidUtf8 the byte after "s" is at 25.
  EXPECT_EQ(msg.error().Text(), c.error);
  EXPECT_EQ(logs.Lines(), c.logs);
}

// Nested(3) gives "[[[]]]". In TooDeep the envelope is level 1 and the first "[" sits at offset
// 39. So level 513, the first one too deep, is at 39 + 511 = 550, the offset the error names.
std::string Nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A JSON syntax error and a missing or non-string type all surface as the "Parse type err"
// warning. A missing, unknown or empty val_t gives "Unknown value type", logged only when the key
// is absent. A bad val gives "val=<val_t> err:" and the reader's text, logged only for bin and map
// members. A map stops at its first bad member, so "c":3 is never reported, unlike array elements,
// which are skipped. Bad props, tags or storage fail without any log line.
INSTANTIATE_TEST_SUITE_P(
    BadInput, ParseFailTest,
    ::testing::Values(
        FailCase{"MissingType",
                 R"({"serv":"s","val_t":"null"})",
                 "key not found",
                 {"warning [kovobus] Parse type err: key not found"}},
        FailCase{"TypeNotString",
                 R"({"type":7,"val_t":"null"})",
                 "value is not a string: 7",
                 {"warning [kovobus] Parse type err: value is not a string: 7"}},
        FailCase{"Empty",
                 "",
                 "invalid JSON: unexpected end of input",
                 {"warning [kovobus] Parse type err: invalid JSON: unexpected end of input"}},
        FailCase{"Truncated",
                 R"({"type":"cmd.x","serv":"s","val_t":"string","val":"ab)",
                 "invalid JSON: unexpected end of input",
                 {"warning [kovobus] Parse type err: invalid JSON: unexpected end of input"}},
        FailCase{"NotAnObject",
                 R"(["type"])",
                 "invalid JSON: not an object",
                 {"warning [kovobus] Parse type err: invalid JSON: not an object"}},
        FailCase{"TrailingBytes",
                 R"({"type":"cmd.x","val_t":"null"} {})",
                 "invalid JSON: unexpected data after the object at offset 32",
                 {"warning [kovobus] Parse type err: invalid JSON: unexpected data after the "
                  "object at offset 32"}},
        FailCase{"InvalidUtf8",
                 "{\"type\":\"cmd.x\",\"serv\":\"s\xff\",\"val_t\":\"null\"}",
                 "invalid JSON: invalid UTF-8 at offset 25",
                 {"warning [kovobus] Parse type err: invalid JSON: invalid UTF-8 at offset 25"}},
        FailCase{"TooDeep",
                 R"({"type":"cmd.x","val_t":"object","val":)" + Nested(600) + "}",
                 "invalid JSON: nesting deeper than 512 levels at offset 550",
                 {"warning [kovobus] Parse type err: invalid JSON: nesting deeper than 512 levels "
                  "at offset 550"}},
        FailCase{"MissingValueType",
                 R"({"type":"cmd.x","serv":"s","val":1})",
                 "Unknown value type",
                 {"warning [kovobus] Parse cmd.x val_t err: key not found"}},
        FailCase{"UnknownValueType", Payload("decimal", "1"), "Unknown value type", {}},
        FailCase{"EmptyValueType", Payload("", "1"), "Unknown value type", {}},
        FailCase{"MissingValue",
                 R"({"type":"cmd.x","serv":"s","val_t":"string"})",
                 "val=string err: key not found",
                 {}},
        FailCase{"StringNotString",
                 Payload("string", "1"),
                 "val=string err: value is not a string: 1",
                 {}},
        FailCase{"BinNotString",
                 Payload("bin", "[1]"),
                 "val=bin err: value is not a string: [1]",
                 {"warning [kovobus] GetString cmd.x val err: value is not a string: [1]"}},
        FailCase{"IntAsString",
                 Payload("int", R"("5")"),
                 R"(val=int err: value is not a number: "5")",
                 {}},
        FailCase{"IntWithFraction",
                 Payload("int", "1.0"),
                 "val=int err: value is not an integer: 1.0",
                 {}},
        FailCase{"IntOverflow",
                 Payload("int", "9223372036854775808"),
                 "val=int err: value out of range: 9223372036854775808",
                 {}},
        FailCase{"FloatOverflow",
                 Payload("float", "1e400"),
                 "val=float err: value out of range: 1e400",
                 {}},
        FailCase{"FloatNull",
                 Payload("float", "null"),
                 "val=float err: value is not a number: null",
                 {}},
        FailCase{"BoolAsString",
                 Payload("bool", R"("true")"),
                 R"(val=bool err: value is not a boolean: "true")",
                 {}},
        FailCase{
            "BoolAsNumber", Payload("bool", "1"), "val=bool err: value is not a boolean: 1", {}},
        FailCase{"ObjectMissing",
                 R"({"type":"cmd.x","serv":"s","val_t":"object"})",
                 "val=object err: key not found",
                 {}},
        FailCase{"ArrayNotArray",
                 Payload("str_array", R"({"a":"b"})"),
                 R"(val=str_array err: value is not an array: {"a":"b"})",
                 {}},
        FailCase{"ArrayNull",
                 Payload("int_array", "null"),
                 "val=int_array err: value is not an array: null",
                 {}},
        FailCase{"MapNotObject",
                 Payload("str_map", R"(["a"])"),
                 R"(val=str_map err: value is not an object: ["a"])",
                 {}},
        FailCase{"StrMapMember",
                 Payload("str_map", R"({"a":"1","b":2,"c":3})"),
                 "val=str_map err: value is not a string: 2",
                 {"warning [kovobus] Parse cmd.x VTypeStrMap err: value is not a string: 2"}},
        FailCase{"IntMapMember",
                 Payload("int_map", R"({"a":1,"b":"x"})"),
                 R"(val=int_map err: value is not a number: "x")",
                 {R"(warning [kovobus] Parse cmd.x VTypeIntMap err: value is not a number: "x")"}},
        FailCase{"FloatMapMember",
                 Payload("float_map", R"({"a":false})"),
                 "val=float_map err: value is not a number: false",
                 {"warning [kovobus] Parse cmd.x VTypeFloatMap err: value is not a number: false"}},
        FailCase{"BoolMapMember",
                 Payload("bool_map", R"({"a":0})"),
                 "val=bool_map err: value is not a boolean: 0",
                 {"warning [kovobus] Parse cmd.x VTypeBoolMap err: value is not a boolean: 0"}},
        // The value of a credential message is never quoted in the error or the log.
        FailCase{
            "CredentialValueOfWrongType",
            R"({"type":"cmd.config.set_access_token","val_t":"int","val":"eyJhbGciOiJIUzI1NiJ9.tok"})",
            "val=int err: value is not a number: <redacted>",
            {"warning [kovobus] Parse cmd.config.set_access_token serv err: key not found"}},
        FailCase{
            "CredentialMapMemberOfWrongType",
            R"({"type":"cmd.auth.set_tokens","serv":"s","val_t":"bool_map","val":{"access_token":"eyJhbGciOiJIUzI1NiJ9.tok"}})",
            "val=bool_map err: value is not a boolean: <redacted>",
            {"warning [kovobus] Parse cmd.auth.set_tokens VTypeBoolMap err: value is not a "
             "boolean: <redacted>"}},
        FailCase{"PropsMemberNotString",
                 R"({"type":"cmd.x","serv":"s","val_t":"null","props":{"a":1}})",
                 R"(key="a" err: value is not a string: 1)",
                 {}},
        FailCase{"PropsNotObject",
                 R"({"type":"cmd.x","serv":"s","val_t":"null","props":[]})",
                 "value is not an object: []",
                 {}},
        FailCase{"TagsElementNotString",
                 R"({"type":"cmd.x","serv":"s","val_t":"null","tags":["a",1]})",
                 "value is not a string: 1",
                 {}},
        FailCase{"StorageNotObject",
                 R"({"type":"cmd.x","serv":"s","val_t":"null","storage":"skip"})",
                 R"(value is not an object: "skip")",
                 {}},
        FailCase{"StorageStrategyNotString",
                 R"({"type":"cmd.x","serv":"s","val_t":"null","storage":{"strategy":1}})",
                 R"(key="strategy" err: value is not a string: 1)",
                 {}}),
    [](const auto& info) { return info.param.name; });

TEST(ParseTest, ValueErrorKeepsItsCause) {
  LogCapture logs;
  Result<KovoMessagePtr> msg = NewMessageFromBytes(Payload("int_map", R"({"a":"x"})"));
  ASSERT_FALSE(msg);
  ASSERT_NE(msg.error().Cause(), nullptr);
  // The outer error adds the "val=int_map" context, while Cause() keeps the reader's own text
  // without it.
  EXPECT_EQ(msg.error().Cause()->Text(), R"(value is not a number: "x")");
}

// Large but well-formed payloads parse; only nesting is bounded.
TEST(ParseTest, HugeValuesParse) {
  std::string big(1 << 20, 'x');
  Result<KovoMessagePtr> s = NewMessageFromBytes(Payload("string", '"' + big + '"'));
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->Value, Value(big));

  std::string many = "[0";
  for (int i = 1; i < 100000; ++i) many += "," + std::to_string(i);
  many += "]";
  Result<KovoMessagePtr> a = NewMessageFromBytes(Payload("int_array", many));
  ASSERT_TRUE(a) << a.error().Text();
  const auto& ints = std::get<std::vector<PlatformInt>>((*a)->Value);
  ASSERT_EQ(ints.size(), 100000u);
  EXPECT_EQ(ints.back(), 99999);

  // The deepest nesting accepted: the envelope itself is the first level.
  Result<KovoMessagePtr> deep = NewMessageFromBytes(Payload("object", Nested(511)));
  // 511 brackets plus the envelope make 512 levels, exactly the limit named in the TooDeep error.
  // The text is kept unchanged as ValueObj.
  ASSERT_TRUE(deep) << deep.error().Text();
  EXPECT_EQ((*deep)->ValueObj, Nested(511));
}

TEST(ParseTest, Utf8AndEscapes) {
  struct Case {
    std::string val;  // JSON string literal
    Result<std::string> want;
  };
  const Case cases[] = {
      {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},  // a lone surrogate becomes U+FFFD
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xc0\xaf\"", Fail(Error("invalid JSON: invalid UTF-8 at offset 51"))},      // overlong
      {"\"\xed\xa0\x80\"", Fail(Error("invalid JSON: invalid UTF-8 at offset 51"))},  // surrogate
      {"\"\xf4\x90\x80\x80\"", Fail(Error("invalid JSON: invalid UTF-8 at offset 51"))},
      {"\"\xe2\x82\"", Fail(Error("invalid JSON: invalid UTF-8 at offset 51"))},  // cut short
      {"\"a\tb\"", Fail(Error("invalid JSON: control byte in string at offset 52"))},
      {R"("\x")", Fail(Error("invalid JSON: invalid escape at offset 52"))},
      {R"("\u12G4")", Fail(Error(R"(invalid JSON: invalid \u escape at offset 55)"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.val);
    LogCapture quiet(log::Level::kPanic);
    Result<KovoMessagePtr> msg = NewMessageFromBytes(Payload("string", c.val));
    // Success and failure must match first, because c.want.error() is only valid on a failed
    // Result.
    ASSERT_EQ(msg.has_value(), c.want.has_value());
    if (msg) {
      EXPECT_EQ((*msg)->Value, Value(*c.want));
    } else {
      EXPECT_EQ(msg.error().Text(), c.want.error().Text());
    }
  }
}

TEST(ParseTest, ObjectKeepsItsRawBytes) {
  const std::string obj = R"({ "name" : "x\u0041", "list": [1, 2.50, {"k": null}] })";
  Result<KovoMessagePtr> msg = NewMessageFromBytes(
      R"({"type":"evt.x","serv":"s","val_t":"object","val":)" + obj + R"(,"uid":"u"})");
  ASSERT_TRUE(msg) << msg.error().Text();
  // Value stays empty for an object. The text is read back through GetRawObjectValue or decoded
  // into a caller's map by GetObjectValue.
  EXPECT_EQ((*msg)->Value, Value());
  EXPECT_EQ((*msg)->GetRawObjectValue(), obj);

  std::map<std::string, nlohmann::json> decoded;
  ASSERT_TRUE((*msg)->GetObjectValue(decoded));
  // GetObjectValue resolves the escape that the raw text keeps, giving "xA".
  EXPECT_EQ(decoded["name"], "xA");
  EXPECT_EQ(decoded["list"].size(), 3u);

  // Serialised again, the object comes back byte for byte under "val".
  Result<std::string> json = (*msg)->SerializeToJson();
  ASSERT_TRUE(json) << json.error().Text();
  // The output writes tags and props as null, and ver, corid and ctime as empty strings. It has no
  // key at all for the unset resp_to, src and topic.
  EXPECT_EQ(*json, R"({"type":"evt.x","serv":"s","val_t":"object","val":)" + obj +
                       R"(,"tags":null,"props":null,"ver":"","corid":"","ctime":"","uid":"u"})");
}

TEST(ParseTest, GetObjectValueReportsDecoderErrors) {
  Result<KovoMessagePtr> msg = NewMessageFromBytes(Payload("object", R"({"a":"text"})"));
  ASSERT_TRUE(msg);
  std::map<std::string, int> target;
  Result<void> r = (*msg)->GetObjectValue(target);
  ASSERT_FALSE(r);
  // The text comes from the JSON library's decoder, so only the part naming the wanted type is
  // matched.
  EXPECT_NE(r.error().Text().find("type must be number"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace kovobus
