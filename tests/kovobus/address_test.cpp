/*
 * Checks how a topic maps to the eight Address fields and back. NewAddressFromString splits a
 * topic into "key:value" segments. Serialize rebuilds a topic from a segment list chosen by the
 * resource type. The free functions add or split off a global prefix and match a topic against a
 * subscription pattern. The tables pin exact strings, so any change to separators, key names or
 * error texts shows up here.
 */
#include "kovobus/address.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace kovobus {
namespace {

// Ties all eight fields by reference into one tuple, so a single EXPECT_EQ compares every field
// and prints both sides on a mismatch. The order matches the braced Address values in the tables.
auto Fields(const Address& a) {
  return std::tie(a.GlobalPrefix, a.PayloadType, a.MsgType, a.ResourceType, a.ResourceName,
                  a.ResourceAddress, a.ServiceName, a.ServiceAddress);
}

TEST(AddressTest, ParseAndSerializeBack) {
  struct Case {
    std::string topic;
    Address want;
  };
  const Case cases[] = {
      {"pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:7",
       {"", "j1", "cmd", "dev", "enmira", "1", "meter_elec", "7"}},
      {"pt:j1/mt:evt/rt:app/rn:enmira/ad:1", {"", "j1", "evt", "app", "enmira", "1", "", ""}},
      {"myprefix/pt:j1/mt:evt/rt:app/rn:x/ad:1",
       {"myprefix", "j1", "evt", "app", "x", "1", "", ""}},
      {"pt:j1c1/mt:evt/rt:discovery", {"", "j1c1", "evt", "discovery", "", "", "", ""}},
      {"pt:j1/mt:rsp/rt:cloud/rn:telemetry/ad:",
       {"", "j1", "rsp", "cloud", "telemetry", "", "", ""}},
      {"pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1", {"", "j1", "cmd", "ad", "enmira", "1", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    Result<Address> a = NewAddressFromString(c.topic);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(Fields(*a), Fields(c.want));
    EXPECT_EQ(a->Serialize(), c.topic);
  }
}

TEST(AddressTest, ParseOddButValidTopics) {
  struct Case {
    std::string topic;
    Address want;
  };
  const Case cases[] = {
      // A leading "/" is an empty prefix.
      {"/pt:j1/mt:evt", {"", "j1", "evt", "", "", "", "", ""}},
      {"", {}},
      {"justprefix", {"justprefix", "", "", "", "", "", "", ""}},
      // No segment is required; unknown keys are ignored; a later key wins.
      {"mt:evt/xx:yy/rn:a/rn:b", {"", "", "evt", "", "b", "", "", ""}},
      // "ad" before "sv" is the resource's, after it the service's.
      {"ad:1/sv:s/ad:2/ad:3", {"", "", "", "", "", "1", "s", "3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    Result<Address> a = NewAddressFromString(c.topic);
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(Fields(*a), Fields(c.want));
  }
}

TEST(AddressTest, ParseErrorsListTheParts) {
  struct Case {
    std::string topic, error;
  };
  // Each error lists the bad segment's parts split at ':', so a valid segment has exactly one
  // colon. "rn:a:b" gives three parts. An empty segment, from "//" or a trailing "/", shows none.
  // "::" gives three empty parts, printed as two spaces between the brackets.
  const Case cases[] = {
      {"pt:j1/mt:cmd/rt:dev/rn:a:b", "invalid address format key=[rn a b]"},
      {"pt:j1//mt:cmd", "invalid address format key=[]"},
      {"pt:j1/mt:cmd/", "invalid address format key=[]"},
      {"pt:j1/x", "invalid address format key=[x]"},
      {"a:b:c/pt:j1", "invalid address format key=[a b c]"},
      {"pt:j1/::", "invalid address format key=[  ]"},
      // A subscription pattern is not a topic.
      {"pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/+/+", "invalid address format key=[+]"},
  };
  for (const Case& c : cases) {
    Result<Address> a = NewAddressFromString(c.topic);
    ASSERT_FALSE(a) << c.topic;
    EXPECT_EQ(a.error().Text(), c.error) << c.topic;
  }
}

TEST(AddressTest, SerializeBySegmentList) {
  struct Case {
    Address addr;
    std::string want;
  };
  // ResourceType picks the segments. With app, ad or cloud the topic ends at the resource address.
  // Discovery stops after rt and ignores the other fields. Dev adds the service pair. An unknown
  // type such as "gadget" writes only the prefix and its "/". A field holding "+" or "#" is
  // written bare as a wildcard level, while "++" is an ordinary value.
  const Case cases[] = {
      {{"", "j1", "evt", "app", "enmira", "1", "", ""}, "pt:j1/mt:evt/rt:app/rn:enmira/ad:1"},
      {{"", "j1", "evt", "discovery", "enmira", "1", "sv", "2"}, "pt:j1/mt:evt/rt:discovery"},
      {{"", "j1", "evt", "dev", "enmira", "1", "meter_elec", "x1"},
       "pt:j1/mt:evt/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:x1"},
      {{"", "j1", "cmd", "app", "enmira", "", "", ""}, "pt:j1/mt:cmd/rt:app/rn:enmira/ad:"},
      {{"", "j1", "cmd", "app", "enmira", "+", "", ""}, "pt:j1/mt:cmd/rt:app/rn:enmira/+"},
      {{"", "j1", "cmd", "dev", "enmira", "1", "+", "#"}, "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/+/#"},
      {{"", "j1", "cmd", "ad", "+", "++", "", ""}, "pt:j1/mt:cmd/rt:ad/+/ad:++"},
      {{"", "j1", "evt", "gadget", "x", "1", "", ""}, ""},
      {{"pre", "j1", "evt", "gadget", "x", "1", "", ""}, "pre/"},
      {{"pre", "j1", "evt", "cloud", "tel", "1", "", ""}, "pre/pt:j1/mt:evt/rt:cloud/rn:tel/ad:1"},
  };
  // Each case is copied, so anything Serialize stores in the address, such as the payload type
  // filled in below, lands on the copy and not on the table.
  for (Case c : cases) {
    EXPECT_EQ(c.addr.Serialize(), c.want);
  }
}

TEST(AddressTest, SerializeFillsDefaultPayloadTypeInPlace) {
  Address a{"", "", "evt", "app", "enmira", "1", "", ""};
  EXPECT_EQ(a.Serialize(), "pt:j1/mt:evt/rt:app/rn:enmira/ad:1");
  EXPECT_EQ(a.PayloadType, "j1");
}

TEST(AddressTest, AddGlobalPrefix) {
  struct Case {
    std::string prefix, topic, want;
  };
  // An empty or all-white-space prefix adds nothing and leaves the topic as given, leading "/"
  // included. Any other prefix is kept untrimmed and joined with one "/". A leading "/" on the
  // topic is dropped so that it is not doubled, and an empty topic still gets the separator.
  const Case cases[] = {
      {"p", "/t", "p/t"},
      {"p", "t", "p/t"},
      {" ", "t", "t"},
      {"", "t", "t"},
      {"", "/t", "/t"},
      {"p", "", "p/"},
      {" p ", "t", " p /t"},
      {"a/b", "pt:j1/mt:evt", "a/b/pt:j1/mt:evt"},
      // White space in the Unicode sense is blank too.
      {"\u00a0\u2003\u3000\u0085", "t", "t"},
      {"\u00a0p", "t", "\u00a0p/t"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AddGlobalPrefixToTopic(c.prefix, c.topic), c.want)
        << "prefix=" << c.prefix << " topic=" << c.topic;
  }
}

TEST(AddressTest, DetachGlobalPrefix) {
  struct Case {
    std::string topic, prefix, rest;
  };
  // The prefix is the text before the segment containing "pt:", without the joining "/". A topic
  // with no such segment gives two empty strings, so "x/y" loses its text entirely.
  const Case cases[] = {
      {"a/b/pt:j1/mt:evt", "a/b", "pt:j1/mt:evt"},
      {"pt:j1/mt:evt", "", "pt:j1/mt:evt"},
      {"/pt:j1/mt:evt", "", "pt:j1/mt:evt"},
      {"x/y", "", ""},
      {"", "", ""},
      {"p/xpt:j1/mt:evt", "p", "xpt:j1/mt:evt"},  // "pt:" anywhere in the segment
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DetachGlobalPrefixFromTopic(c.topic), std::make_pair(c.prefix, c.rest)) << c.topic;
  }
}

TEST(AddressTest, RouteIncludesTopic) {
  struct Case {
    std::string pattern, topic;
    bool want;
  };
  const std::string sub = "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/+/+";
  // "+" matches exactly one level, which may be empty ("a//c", and "+" against ""). "#" matches
  // the rest, including no level at all, so "a/#" matches "a", but "a/+/#" does not because "+"
  // still needs its level. Matching is case sensitive, and a trailing "/" adds an empty level that
  // "a/b" lacks.
  const Case cases[] = {
      {sub, "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:7", true},
      {sub, "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec", false},
      {sub, "pt:j1/mt:cmd/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:7/x", false},
      {"a/#", "a", true},
      {"a/#", "a/b", true},
      {"a/#", "a/b/c", true},
      {"a/#", "b", false},
      {"a/+", "a/b", true},
      {"a/+", "a", false},
      {"a/+", "a/b/c", false},
      {"#", "anything/at/all", true},
      {"+", "", true},
      {"", "", true},
      {"a/b", "a/b", true},
      {"a/b", "a/B", false},
      {"a/b", "a/b/", false},
      {"a/+/c", "a//c", true},
      {"a/+/#", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RouteIncludesTopic(c.pattern, c.topic), c.want)
        << "pattern=" << c.pattern << " topic=" << c.topic;
  }
}

}  // namespace
}  // namespace kovobus
