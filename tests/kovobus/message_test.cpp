/*
 * Tests how KovoMessage is written to JSON, read back from JSON, built by the New*Message
 * constructors and read through its typed getters. Fixed builds a message whose identity fields
 * are constant, so its JSON can be compared as exact text. Json turns a failed SerializeToJson
 * into a test failure and returns an empty string, so the comparison that follows fails instead of
 * the test crashing. The serializer tests check key order, which keys are left out, how each value
 * form is written and that non-finite floats are rejected. The constructor tests check UUIDs,
 * reply links and creation time, and the getter tests check the exact error texts.
 */
#include "kovobus/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kovobus/util/time_format.h"
#include "support/log_capture.h"

namespace kovobus {
namespace {

// A message with fixed identity so that its JSON can be compared as text.
KovoMessage Fixed(std::string val_t, Value value) {
  KovoMessage m;
  m.Interface = "evt.x.report";
  m.Service = "svc";
  m.ValueType = std::move(val_t);
  m.Value = std::move(value);
  m.Version = "1";
  m.CreationTime = "2024-05-01T10:30:45Z";
  m.UID = "u1";
  return m;
}

// The 36-character lowercase text form of a version 4 (random) UUID.
bool IsUuidV4(std::string_view s) {
  // A valid string has dashes at 8, 13, 18 and 23 and lowercase hex everywhere else. Index 14
  // holds the version digit '4', and index 19 holds the variant, which must be 8, 9, a or b; for
  // example "xxxxxxxx-xxxx-4xxx-9xxx-xxxxxxxxxxxx".
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f');
    if (dash ? s[i] != '-' : !hex) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

std::string Json(const KovoMessage& m) {
  // The error text is streamed only on failure, where error() is the valid branch.
  Result<std::string> j = m.SerializeToJson();
  EXPECT_TRUE(j) << j.error().Text();
  return j ? *j : "";
}

TEST(SerializeTest, KeyOrderAndOmittedKeys) {
  // A bare message still writes val, tags and props as null and corid as an empty string, while
  // storage, resp_to, src and topic are left out.
  KovoMessage bare = Fixed("null", Value());
  EXPECT_EQ(Json(bare),
            R"({"type":"evt.x.report","serv":"svc","val_t":"null","val":null,"tags":null,)"
            R"("props":null,"ver":"1","corid":"","ctime":"2024-05-01T10:30:45Z","uid":"u1"})");

  KovoMessage full = Fixed("string", std::string("v"));
  full.Tags = {"t1", "t2"};
  // Properties are inserted with "unit" first, but the expected JSON lists "a" first, so props
  // come out in sorted key order; tags keep their given order.
  full.Properties = {{"unit", "W"}, {"a", "b"}};
  full.WithStorageStrategy("split", "sub");
  full.CorrelationID = "c1";
  full.ResponseToTopic = "pt:j1/mt:rsp/rt:app/rn:ui/ad:1";
  full.Source = "enmira";
  full.Topic = "pt:j1/mt:evt/rt:ad/rn:enmira/ad:1";
  // The optional keys have fixed slots: storage after props, resp_to and src after corid, and
  // topic last.
  EXPECT_EQ(
      Json(full),
      R"({"type":"evt.x.report","serv":"svc","val_t":"string","val":"v","tags":["t1","t2"],)"
      R"("props":{"a":"b","unit":"W"},"storage":{"strategy":"split","sub_value":"sub"},)"
      R"("ver":"1","corid":"c1","resp_to":"pt:j1/mt:rsp/rt:app/rn:ui/ad:1","src":"enmira",)"
      R"("ctime":"2024-05-01T10:30:45Z","uid":"u1","topic":"pt:j1/mt:evt/rt:ad/rn:enmira/ad:1"})");
}

TEST(SerializeTest, StorageLeavesOutEmptyMembers) {
  struct Case {
    StorageStrategy strategy;
    std::string sub_value, want;
  };
  // An empty strategy or sub_value is dropped from the storage object, but the object itself stays
  // once WithStorageStrategy has been called, even as {}.
  for (const Case& c :
       {Case{"skip", "", R"("storage":{"strategy":"skip"})"},
        Case{"", "x", R"("storage":{"sub_value":"x"})"}, Case{"", "", R"("storage":{})"}}) {
    KovoMessage m = Fixed("null", Value());
    m.WithStorageStrategy(c.strategy, c.sub_value);
    EXPECT_NE(Json(m).find(c.want), std::string::npos) << Json(m);
  }
}

TEST(SerializeTest, ValueForms) {
  struct Case {
    Value value;
    std::string want;  // the text under "val"
  };
  const Case cases[] = {
      {std::string("a\"b\\c\n\x01/\xc3\xa9"), R"("a\"b\\c\n\u0001/é")"},
      {std::string("bad \xff byte"), R"("bad \ufffd byte")"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {0.1, "0.1"},
      {100.0, "100"},
      {-2.5, "-2.5"},
      {1e21, "1e+21"},
      {1e-7, "1e-07"},
      {123456789.125, "123456789.125"},
      {true, "true"},
      {std::vector<std::string>{"a", "b"}, R"(["a","b"])"},
      {std::vector<std::string>{}, "[]"},
      {std::vector<PlatformInt>{1, -2}, "[1,-2]"},
      {std::vector<double>{1.5, 2}, "[1.5,2]"},
      {std::vector<bool>{true, false}, "[true,false]"},
      {StrMap{{"b", "2"}, {"a", "1"}}, R"({"a":"1","b":"2"})"},
      {IntMap{{"x", 3}}, R"({"x":3})"},
      {FloatMap{{"p1", 230.5}, {"p2", 0}}, R"({"p1":230.5,"p2":0})"},
      {BoolMap{{"on", true}}, R"({"on":true})"},
      {nlohmann::ordered_json{{"k", {1, "two"}}}, R"({"k":[1,"two"]})"},
  };
  for (const Case& c : cases) {
    std::string json = Json(Fixed("any", c.value));
    // The 6 skips the six characters of "val":, so rest starts at the value text.
    std::string_view rest = std::string_view(json).substr(json.find(R"("val":)") + 6);
    EXPECT_EQ(rest.substr(0, c.want.size()), c.want) << json;
    // Requiring ,"tags": right after the value, 8 characters long, proves the whole value matched
    // and not just a prefix of a longer one.
    EXPECT_EQ(rest.substr(c.want.size(), 8), R"(,"tags":)") << json;
  }
}

TEST(SerializeTest, NonFiniteFloatIsAnError) {
  // NaN and +Inf both fail serialization, and the error text names which one was found.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    Result<std::string> j = Fixed("float", v).SerializeToJson();
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().Text(),
              std::isnan(v) ? "unsupported value: NaN" : "unsupported value: +Inf");
  }
  // The check reaches inside maps, and negative infinity is named -Inf.
  Result<std::string> j = Fixed("float_map", FloatMap{{"a", -INFINITY}}).SerializeToJson();
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Text(), "unsupported value: -Inf");
}

// Whatever is written reads back as the same envelope.
TEST(SerializeTest, RoundTripThroughTheParser) {
  // These cases stress the edges: int64 and PlatformInt limits, 0.1 + 0.2 (which needs every digit
  // to round-trip), -1e-300, an empty array element and an empty map key.
  const std::pair<std::string, Value> cases[] = {
      {"string", std::string("tab\t \xe2\x82\xac \"q\"")},
      {"int", std::numeric_limits<std::int64_t>::max()},
      {"float", 0.1 + 0.2},
      {"float", -1e-300},
      {"bool", false},
      {"null", Value()},
      {"str_array", std::vector<std::string>{"x", ""}},
      {"int_array", std::vector<PlatformInt>{std::numeric_limits<PlatformInt>::min(), 0}},
      {"float_array", std::vector<double>{1.0 / 3, 1e22}},
      {"bool_array", std::vector<bool>{false, true}},
      {"str_map", StrMap{{"k", "v"}, {"", "empty key"}}},
      {"int_map", IntMap{{"k", -7}}},
      {"float_map", FloatMap{{"k", 2.5e-9}}},
      {"bool_map", BoolMap{{"k", true}}},
  };
  for (const auto& [val_t, value] : cases) {
    KovoMessage m = Fixed(val_t, value);
    m.Properties = {{"unit", "kWh"}};
    m.Tags = {"tag"};
    m.WithStorageStrategy("aggregate", "");
    m.ResponseToTopic = "r";
    m.Source = "s";
    m.Topic = "t";
    m.CorrelationID = "c";
    Result<KovoMessagePtr> back = NewMessageFromBytes(Json(m));
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ((*back)->Value, value) << val_t;
    // Writing the parsed message again must give the same text, so every envelope field, not only
    // Value, survives the parse.
    EXPECT_EQ(Json(**back), Json(m));
  }
}

TEST(ConstructorTest, FillsIdentityAndReplyLink) {
  TimePoint before = SystemClock().Now();
  // Passing nullptr as the request leaves CorrelationID empty; passing req below makes the reply's
  // CorrelationID equal req's UID.
  KovoMessagePtr req = NewStringMessage("cmd.log.set_level", "enmira", "debug", {}, {}, nullptr);
  KovoMessagePtr reply = NewMessage("evt.log.level_report", "enmira", "string",
                                    std::string("debug"), {{"k", "v"}}, {"t"}, req.get());
  TimePoint after = SystemClock().Now();

  EXPECT_TRUE(IsUuidV4(req->UID)) << req->UID;
  EXPECT_NE(req->UID, reply->UID);
  EXPECT_EQ(req->CorrelationID, "");
  EXPECT_EQ(reply->CorrelationID, req->UID);
  EXPECT_EQ(reply->Version, "1");
  EXPECT_EQ(reply->Properties, (Props{{"k", "v"}}));
  EXPECT_EQ(reply->Tags, (Tags{"t"}));
  EXPECT_TRUE(reply->ResponseToTopic.empty() && reply->Source.empty() && reply->Topic.empty());
  EXPECT_FALSE(reply->Storage.has_value());

  // The creation time is local time to the millisecond.
  Result<TimePoint> ctime = ParseRFC3339(reply->CreationTime);
  ASSERT_TRUE(ctime) << reply->CreationTime;
  // The creation time is cut to milliseconds and can fall just below before. For example, before
  // at .1234567 s floors to .123 s, which a ctime of .123 s still passes.
  EXPECT_GE(*ctime, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(*ctime, after);

  // The JSON of a fresh message: empty corid, null props and tags, no optional keys.
  std::string json = *NewNullMessage("evt.x", "s", {}, {}, nullptr)->SerializeToJson();
  EXPECT_NE(json.find(R"("tags":null,"props":null,"ver":"1","corid":"",)"), std::string::npos);
  // A fresh message has never set these fields, so none of their keys may appear.
  for (const char* key : {"\"src\"", "\"resp_to\"", "\"topic\"", "\"storage\""}) {
    EXPECT_EQ(json.find(key), std::string::npos) << key;
  }
}

TEST(ConstructorTest, UidsAreUniqueAcrossThreads) {
  // Each thread writes only its own vector, so the threads share no state and need no lock.
  std::vector<std::vector<std::string>> ids(4);
  {
    // The jthreads join when this block ends, so every vector is complete before the counting
    // below.
    std::vector<std::jthread> threads;
    for (auto& out : ids) {
      threads.emplace_back([&out] {
        for (int i = 0; i < 500; ++i) out.push_back(NewNullMessage("e", "s", {}, {}, nullptr)->UID);
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : ids) all.insert(v.begin(), v.end());
  // 4 threads times 500 messages gives 2000, and a single duplicate UID would shrink the set.
  EXPECT_EQ(all.size(), 2000u);
}

TEST(ConstructorTest, ShorthandsSetTheirValueType) {
  struct Case {
    KovoMessagePtr msg;
    std::string val_t;
    Value value;
  };
  nlohmann::ordered_json obj = {{"a", 1}};
  const Case cases[] = {
      {NewStringMessage("e", "s", "x", {}, {}, nullptr), "string", std::string("x")},
      {NewBoolMessage("e", "s", true, {}, {}, nullptr), "bool", true},
      {NewFloatMessage("e", "s", 2.5, {}, {}, nullptr), "float", 2.5},
      {NewFloatMapMessage("e", "s", {{"a", 1}}, {}, {}, nullptr), "float_map", FloatMap{{"a", 1}}},
      {NewObjectMessage("e", "s", obj, {}, {}, nullptr), "object", obj},
      {NewNullMessage("e", "s", {}, {}, nullptr), "null", Value()},
  };
  // Each shorthand sets both ValueType and Value from its argument.
  for (const Case& c : cases) {
    EXPECT_EQ(c.msg->ValueType, c.val_t);
    EXPECT_EQ(c.msg->Value, c.value) << c.val_t;
  }
  // A locally built object message parses back with its object in ValueObj.
  Result<KovoMessagePtr> back = NewMessageFromBytes(*cases[4].msg->SerializeToJson());
  ASSERT_TRUE(back);
  // The object comes back as compact text with no spaces.
  EXPECT_EQ((*back)->GetRawObjectValue(), R"({"a":1})");
}

// The getters never convert; their errors travel to the hub as error reports.
TEST(GetterTest, ErrorTextsNameValueAndTypes) {
  struct Case {
    Value value;
    std::string string_err, bool_err, str_array_err, str_map_err;
  };
  // Each text reads "invalid value=<shown value> type=<getter's type> exp=<stored type>". An empty
  // string means that getter is not checked for this case. Arrays print as space-separated items
  // in brackets, maps as sorted key:value pairs, and 1e6 prints as 1e+06.
  const Case cases[] = {
      {1.5, "invalid value=1.5 type=string exp=float64", "invalid value=1.5 type=bool exp=float64",
       "invalid value=1.5 type=[]string exp=float64",
       "invalid value=1.5 type=map[string]string exp=float64"},
      {Value(), "invalid value=<nil> type=string exp=<nil>",
       "invalid value=<nil> type=bool exp=<nil>", "invalid value=<nil> type=[]string exp=<nil>",
       "invalid value=<nil> type=map[string]string exp=<nil>"},
      {std::int64_t{42}, "invalid value=42 type=string exp=int64", "", "", ""},
      {std::string("true"), "", "invalid value=true type=bool exp=string", "", ""},
      {true, "invalid value=true type=string exp=bool", "", "", ""},
      {1e6, "invalid value=1e+06 type=string exp=float64", "", "", ""},
      {std::vector<PlatformInt>{1, 2}, "", "", "invalid value=[1 2] type=[]string exp=[]int", ""},
      {std::vector<double>{0.5}, "", "", "invalid value=[0.5] type=[]string exp=[]float64", ""},
      {std::vector<bool>{true, false}, "", "",
       "invalid value=[true false] type=[]string exp=[]bool", ""},
      {std::vector<std::string>{"a", "b"}, "invalid value=[a b] type=string exp=[]string", "", "",
       "invalid value=[a b] type=map[string]string exp=[]string"},
      {FloatMap{{"a", 1.5}, {"b", 2}}, "", "", "",
       "invalid value=map[a:1.5 b:2] type=map[string]string exp=map[string]float64"},
      {IntMap{{"k", 1}}, "", "", "",
       "invalid value=map[k:1] type=map[string]string exp=map[string]int"},
      {BoolMap{{"k", true}}, "", "", "",
       "invalid value=map[k:true] type=map[string]string exp=map[string]bool"},
      {StrMap{{"k", "v"}}, "invalid value=map[k:v] type=string exp=map[string]string", "", "", ""},
      {nlohmann::ordered_json{{"k", 1}},
       R"(invalid value={"k":1} type=string exp=map[string]interface {})", "", "", ""},
  };
  for (const Case& c : cases) {
    // A default message with only Value set isolates the getters from the other fields.
    KovoMessage m;
    m.Value = c.value;
    // ASSERT_FALSE inside the lambda only returns from the lambda, so the other getters are still
    // checked after a failure.
    auto check = [](const auto& result, const std::string& want) {
      if (want.empty()) return;
      ASSERT_FALSE(result) << want;
      EXPECT_EQ(result.error().Text(), want);
    };
    check(m.GetStringValue(), c.string_err);
    check(m.GetBoolValue(), c.bool_err);
    check(m.GetStrArrayValue(), c.str_array_err);
    check(m.GetStrMapValue(), c.str_map_err);
  }
}

TEST(GetterTest, MatchingTypesSucceed) {
  // Each getter succeeds only when the stored alternative is exactly its own type.
  KovoMessage m;
  m.Value = std::string("x");
  EXPECT_EQ(m.GetStringValue().value(), "x");
  m.Value = false;
  EXPECT_EQ(m.GetBoolValue().value(), false);
  m.Value = std::vector<std::string>{"a"};
  EXPECT_EQ(m.GetStrArrayValue().value(), std::vector<std::string>{"a"});
  m.Value = StrMap{{"k", "v"}};
  EXPECT_EQ(m.GetStrMapValue().value(), (StrMap{{"k", "v"}}));
}

}  // namespace
}  // namespace kovobus
