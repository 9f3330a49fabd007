/*
 * Pins the JSON form of Service and Interface, which nlohmann converts both ways. It also checks
 * the Service helpers that read typed values out of Props or merge interface lists. Writing must
 * give every key in a fixed order. Reading must accept null and missing keys but throw on values
 * of the wrong JSON type.
 */
#include "kovobus/kovotype.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kovobus {
namespace {

Service MeterSpec() {
  Service s;
  s.Name = "meter_elec";
  s.Address = "/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:x1";
  s.Enabled = true;
  s.Groups = {"ch_0"};
  s.Props = {{"sup_units", {"W"}}, {"is_virtual", false}};
  s.Interfaces = {{"in", "cmd.meter.get_report", "string", "1"},
                  {"out", "evt.meter.report", "float", "1"}};
  return s;
}

TEST(KovotypeTest, JsonWritesEveryKeyInFieldOrder) {
  // ordered_json keeps the order in which to_json writes keys, so the dump checks that order.
  // Props still comes out sorted, with is_virtual ahead of sup_units although MeterSpec lists them
  // the other way round. Empty lists and maps are written as null and empty strings as "".
  EXPECT_EQ(
      nlohmann::ordered_json(MeterSpec()).dump(),
      R"({"name":"meter_elec","alias":"","address":"/rt:dev/rn:enmira/ad:1/sv:meter_elec/ad:x1",)"
      R"("enabled":true,"groups":["ch_0"],"props":{"is_virtual":false,"sup_units":["W"]},)"
      R"("tags":null,"prop_set_ref":"",)"
      R"("interfaces":[{"intf_t":"in","msg_t":"cmd.meter.get_report","val_t":"string","ver":"1"},)"
      R"({"intf_t":"out","msg_t":"evt.meter.report","val_t":"float","ver":"1"}]})");
  EXPECT_EQ(nlohmann::ordered_json(Service{}).dump(),
            R"({"name":"","alias":"","address":"","enabled":false,"groups":null,"props":null,)"
            R"("tags":null,"prop_set_ref":"","interfaces":null})");
}

TEST(KovotypeTest, JsonReadsBackAndToleratesNullsAndMissingKeys) {
  Service s = MeterSpec();
  s.Tags = {"t"};
  s.Alias = "Meter";
  s.PropSetReference = "ref";
  Service back = nlohmann::json(s).get<Service>();
  EXPECT_EQ(nlohmann::ordered_json(back), nlohmann::ordered_json(s));

  Service sparse = nlohmann::json::parse(
                       R"({"name":"x","groups":null,"props":null,"interfaces":[{"msg_t":"m"}]})")
                       .get<Service>();
  EXPECT_EQ(sparse.Name, "x");
  EXPECT_TRUE(sparse.Groups.empty());
  EXPECT_TRUE(sparse.Props.empty());
  ASSERT_EQ(sparse.Interfaces.size(), 1u);
  EXPECT_EQ(sparse.Interfaces[0], (Interface{"", "m", "", ""}));

  for (const char* bad : {R"({"enabled":"yes"})", R"({"props":["a"]})", R"({"groups":"g"})"}) {
    EXPECT_THROW(nlohmann::json::parse(bad).get<Service>(), nlohmann::json::type_error) << bad;
  }
}

TEST(KovotypeTest, PropertyStrings) {
  Service s;
  s.Props = {{"list", {"W", "kWh"}},
             {"mixed", nlohmann::json::parse(R"(["a", 1, null, ["b"]])")},
             {"text", "W"},
             {"null", nullptr},
             {"object", {{"a", "b"}}}};
  // Only an array yields strings. Each element that is not a string becomes "". A text, null,
  // object or absent property gives an empty list.
  EXPECT_EQ(s.PropertyStrings("list"), (std::vector<std::string>{"W", "kWh"}));
  EXPECT_EQ(s.PropertyStrings("mixed"), (std::vector<std::string>{"a", "", "", ""}));
  EXPECT_TRUE(s.PropertyStrings("text").empty());
  EXPECT_TRUE(s.PropertyStrings("null").empty());
  EXPECT_TRUE(s.PropertyStrings("object").empty());
  EXPECT_TRUE(s.PropertyStrings("absent").empty());
}

TEST(KovotypeTest, PropertyBool) {
  Service s;
  s.Props = {{"yes", true}, {"no", false}, {"text", "true"}, {"number", 1}, {"null", nullptr}};
  // Only a JSON true counts; the string "true" and the number 1 read as false.
  EXPECT_TRUE(s.PropertyBool("yes"));
  for (const char* name : {"no", "text", "number", "null", "absent"}) {
    EXPECT_FALSE(s.PropertyBool(name)) << name;
  }
}

TEST(KovotypeTest, EnsureInterfacesAppendsOnlyNewOnes) {
  Service s = MeterSpec();
  // A wanted interface is appended only if no present one equals it in all four fields, and
  // appended in the order given. So the repeated error.report is added once, and the version-2
  // get_report lands after it.
  s.EnsureInterfaces({{"in", "cmd.meter.get_report", "string", "1"},  // present
                      {"out", "evt.error.report", "string", "1"},     // new
                      {"in", "cmd.meter.get_report", "string", "2"},  // differs in version
                      {"out", "evt.error.report", "string", "1"}});   // repeated in the call
  ASSERT_EQ(s.Interfaces.size(), 4u);
  EXPECT_EQ(s.Interfaces[2], (Interface{"out", "evt.error.report", "string", "1"}));
  EXPECT_EQ(s.Interfaces[3], (Interface{"in", "cmd.meter.get_report", "string", "2"}));
}

}  // namespace
}  // namespace kovobus
