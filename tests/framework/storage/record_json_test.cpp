/*
 * Tests the JSON mapping that records get from WriteKey and ReadKey. Inner and Record each define
 * a to_json/from_json pair that RecordJson uses, and Filled() supplies a record with every field
 * set. The tests check the exact text written, and that decoding changes only the keys present in
 * the JSON. They also check that a value of the wrong kind raises DecodeError with a key path and
 * a problem text, and that an unreadable time becomes one warning instead of an error.
 */
#include "framework/storage/record_json.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>

#include "support/log_capture.h"

namespace plinth::storage {
namespace {

using namespace std::chrono_literals;

// Nested record used for optional sub-records and dotted key paths such as inner.x; the defaulted
// == lets whole records be compared.
struct Inner {
  int x = 0;
  int y = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
// Replacing j with an empty object first fixes the key order to the order of the WriteKey calls,
// which the expected dump text depends on.
void to_json(RecordJson& j, const Inner& in) {
  j = RecordJson::object();
  WriteKey(j, "x", in.x);
  WriteKey(j, "y", in.y);
}
void from_json(const RecordJson& j, Inner& in) {
  ReadKey(j, "x", in.x);
  ReadKey(j, "y", in.y);
}

// Holds one field of each form the mapping handles: signed and narrow unsigned integers, bool,
// string, duration, time point, optional list, vector, map and optional record.
struct Record {
  std::int32_t n = 0;
  std::uint16_t u = 0;
  bool flag = false;
  std::string s;
  kovobus::Nanos span{0};
  kovobus::TimePoint at = kovobus::kZeroTime;
  std::optional<std::vector<std::string>> list;
  std::vector<int> nums;
  std::map<std::string, int> m;
  std::optional<Inner> inner;
  friend bool operator==(const Record&, const Record&) = default;
};
void to_json(RecordJson& j, const Record& r) {
  j = RecordJson::object();
  WriteKey(j, "n", r.n);
  WriteKey(j, "u", r.u);
  WriteKey(j, "flag", r.flag);
  WriteKey(j, "s", r.s);
  WriteKey(j, "span", r.span);
  WriteKey(j, "at", r.at);
  WriteKey(j, "list", r.list);
  WriteKey(j, "nums", r.nums);
  WriteKey(j, "m", r.m);
  WriteKey(j, "inner", r.inner);
}
void from_json(const RecordJson& j, Record& r) {
  ReadKey(j, "n", r.n);
  ReadKey(j, "u", r.u);
  ReadKey(j, "flag", r.flag);
  ReadKey(j, "s", r.s);
  ReadKey(j, "span", r.span);
  ReadKey(j, "at", r.at);
  ReadKey(j, "list", r.list);
  ReadKey(j, "nums", r.nums);
  ReadKey(j, "m", r.m);
  ReadKey(j, "inner", r.inner);
}

// Every field differs from its default, so a decode that touches the wrong field shows up as a
// difference from the expected record.
Record Filled() {
  Record r;
  r.n = 1;
  r.u = 2;
  r.flag = true;
  r.s = "s";
  r.span = 90s;
  // The extra half second checks that fractional seconds are kept in the written time text.
  r.at = kovobus::TimePoint(1714559445s) + 500ms;  // 2024-05-01T10:30:45.5Z
  r.list = std::vector<std::string>{"a"};
  r.nums = {1, 2};
  r.m = {{"k", 1}};
  r.inner = Inner{1, 2};
  return r;
}

class RecordJsonTest : public ::testing::Test {
 protected:
  // Pinning TZ to UTC and calling tzset keeps any local-time conversion in line with the
  // Z-suffixed texts the tests expect.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(RecordJsonTest, WritesEachForm) {
  // Durations are written as whole nanoseconds, so 90s becomes 90000000000; times are written as
  // text and empty optionals as null.
  EXPECT_EQ(RecordJson(Filled()).dump(),
            R"({"n":1,"u":2,"flag":true,"s":"s","span":90000000000,"at":"2024-05-01T10:30:45.5Z",)"
            R"("list":["a"],"nums":[1,2],"m":{"k":1},"inner":{"x":1,"y":2}})");
  EXPECT_EQ(RecordJson(Record{}).dump(),
            R"({"n":0,"u":0,"flag":false,"s":"","span":0,"at":"0001-01-01T00:00:00Z",)"
            R"("list":null,"nums":[],"m":{},"inner":null})");
}

TEST_F(RecordJsonTest, DecodesOverTheCurrentValues) {
  // The expected record is a fresh Filled() with change applied, so each case states only what its
  // JSON alters.
  struct Case {
    const char* json;
    void (*change)(Record&);  // what the JSON does to Filled()
  };
  const Case cases[] = {
      {R"({})", [](Record&) {}},
      {R"({"n": 5, "unknown": [1]})", [](Record& r) { r.n = 5; }},
      // null keeps scalars and records, empties optionals and containers
      {R"({"n": null, "s": null, "list": null, "nums": null, "m": null, "inner": null})",
       [](Record& r) {
         // null empties optionals and containers, while n and s keep their Filled() values.
         r.list.reset();
         r.nums.clear();
         r.m.clear();
         r.inner.reset();
       }},
      {R"({"inner": {"x": 7}})", [](Record& r) { r.inner->x = 7; }},
      {R"({"m": {"j": 2}})", [](Record& r) { r.m["j"] = 2; }},
      {R"({"nums": [3], "list": []})",
       [](Record& r) {
         // A list in the JSON replaces the vector instead of appending to it, and [] gives an
         // engaged empty optional, not an empty one.
         r.nums = {3};
         r.list = std::vector<std::string>{};
       }},
      {R"({"span": -5, "u": 65535, "at": "0001-01-01T00:00:00Z"})",
       [](Record& r) {
         // -5 is read as nanoseconds, 65535 is the top of the uint16 range and is accepted, and
         // the zero-time text reads back as kZeroTime.
         r.span = -5ns;
         r.u = 65535;
         r.at = kovobus::kZeroTime;
       }},
  };
  // Starting from Filled() shows that map keys merge (k stays beside j) and that a partial inner
  // object changes only the keys it names.
  for (const auto& c : cases) {
    Record got = Filled();
    RecordJson::parse(c.json).get_to(got);
    Record want = Filled();
    c.change(want);
    EXPECT_EQ(got, want) << c.json;
  }

  // When inner is empty, a default Inner is made before decoding, so the missing x is 0 and only y
  // comes from the JSON.
  Record empty;
  RecordJson::parse(R"({"inner": {"y": 3}})").get_to(empty);
  EXPECT_EQ(empty.inner, (Inner{0, 3})) << "an absent record is created, then decoded";
}

TEST_F(RecordJsonTest, RejectsValuesOfTheWrongKind) {
  struct Case {
    const char* json;
    const char* key_path;
    const char* problem;
  };
  // Range checks use the target type: 4294967296 is 2^32 and too big for int32, while -1 and 65536
  // fall outside uint16. Paths use [i] for list items and dots for map keys and fields.
  const Case cases[] = {
      {R"({"n": 1.5})", "n", "cannot decode fractional number into integer"},
      {R"({"n": true})", "n", "cannot decode boolean into integer"},
      {R"({"n": 4294967296})", "n", "cannot decode number into integer in range"},
      {R"({"u": -1})", "u", "cannot decode number into integer in range"},
      {R"({"u": 65536})", "u", "cannot decode number into integer in range"},
      {R"({"flag": 1})", "flag", "cannot decode number into bool"},
      {R"({"s": 1})", "s", "cannot decode number into string"},
      {R"({"span": "1s"})", "span", "cannot decode string into integer"},
      {R"({"list": ["a", 2]})", "list[1]", "cannot decode number into string"},
      {R"({"nums": {}})", "nums", "cannot decode object into list"},
      {R"({"m": {"k": "v"}})", "m.k", "cannot decode string into integer"},
      {R"({"inner": {"x": "a"}})", "inner.x", "cannot decode string into integer"},
      {R"({"inner": 3})", "inner", "cannot decode number into object"},
  };
  for (const auto& c : cases) {
    Record r;
    // ADD_FAILURE runs only when get_to returns normally; an exception other than DecodeError
    // escapes and fails the test.
    try {
      RecordJson::parse(c.json).get_to(r);
      ADD_FAILURE() << "accepted " << c.json;
    } catch (const DecodeError& e) {
      EXPECT_EQ(e.KeyPath(), c.key_path) << c.json;
      EXPECT_EQ(e.Problem(), c.problem) << c.json;
    }
  }
}

// A time this program cannot hold keeps the field, with a warning, and the
// rest of the record is still read: one stray time must not cost the whole
// configuration.
TEST_F(RecordJsonTest, UnreadableTimesKeepTheFieldWithAWarning) {
  struct Case {
    const char* at;  // as JSON
    const char* error;
  };
  const Case cases[] = {
      {R"("yesterday")", "cannot parse \"yesterday\" as RFC 3339 time"},
      {R"("2262-04-11T23:47:16.854775808Z")",
       "time out of range: \"2262-04-11T23:47:16.854775808Z\""},
      {R"("1600-01-01T00:00:00Z")", "time out of range: \"1600-01-01T00:00:00Z\""},
      {R"(17)", "cannot decode number into time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    testing_support::LogCapture logs;
    Record r = Filled();
    // at sits between n and s, so the expected record proves that keys both before and after the
    // bad time are still decoded.
    RecordJson::parse(std::string(R"({"n": 9, "at": )") + c.at + R"(, "s": "read"})").get_to(r);
    Record want = Filled();
    want.n = 9;
    want.s = "read";
    EXPECT_EQ(r, want);
    // Each bad time gives exactly one warning, and its error field carries the specific problem.
    auto lines = logs.WithMessage("[plinth] Unreadable time in at ignored");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kovobus::log::Level::kWarn);
    EXPECT_EQ(lines[0].fields["error"], c.error);
  }
}

}  // namespace
}  // namespace plinth::storage
