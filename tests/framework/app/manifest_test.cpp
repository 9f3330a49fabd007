/*
 * Tests the app manifest and reply records: how they are written to JSON, how a manifest loads
 * from a template under defaults with a data file merged over it, and how decoding errors name the
 * failing key. It also checks that a Record decodes over its current value and that manifest
 * entries are found by id and hidden or shown. Loader tests write their files into a fresh
 * temporary directory per case.
 */
#include "framework/app/manifest.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "framework/app/records.h"
#include "framework/auth/model.h"
#include "framework/manifest/loader.h"
#include "support/assert_result.h"
#include "support/temp_dir.h"

namespace plinth::app {
namespace {

using storage::RecordJson;
using testing_support::TempDir;

// Creates the parent directories first so nested paths such as defaults/app-manifest.json can be
// written into an empty directory.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Default-built members must still write every key in a fixed order, with null for an unset
// select, default and config state.
TEST(AppManifest, EveryKeyIsWrittenInOrderEvenWhenEmpty) {
  Manifest m;
  m.Configs.emplace_back();
  m.UIBlocks.emplace_back();
  m.UIButtons.emplace_back();
  m.Services.emplace_back();
  EXPECT_EQ(
      RecordJson(m).dump(),
      R"({"configs":[{"id":"","label":{},"val_t":"","ui":{"type":"","select":null},)"
      R"("val":{"default":null},"is_required":false,"config_point":"","hidden":false}],)"
      R"("ui_blocks":[{"id":"","header":{},"text":{},"configs":[],"buttons":[],"footer":{},)"
      R"("hidden":false}],)"
      R"("ui_buttons":[{"id":"","label":{},"req":{"serv":"","intf_t":"","val":""},"hidden":false}],)"
      R"("auth":{"type":"","code_grant_login_page_url":"","redirect_url":"","client_id":"",)"
      R"("secret":"","partner_id":"","auth_endpoint":""},)"
      R"("init_flow":[],"services":[{"name":"","alias":"","address":"","interfaces":[]}],)"
      R"("app_state":{"app":"","connection":"","config":"","auth":""},"config_state":null})");
}

TEST(AppManifest, ReplyRecordsWriteTheirKeys) {
  struct Case {
    std::string name;
    RecordJson json;
    std::string want;
  };
  // Without error text the authentication report has no errors key; a non-empty fourth field adds
  // it after the other three.
  const std::vector<Case> cases = {
      {"configuration report ok",
       ConfigurationReport{"ok", "", {"RUNNING", "CONNECTED", "CONFIGURED", "AUTHENTICATED"}},
       R"({"op_status":"ok","op_error":"","app_state":{"app":"RUNNING","connection":"CONNECTED",)"
       R"("config":"CONFIGURED","auth":"AUTHENTICATED"}})"},
      {"diag report", DiagReport{42, 3, {}}, R"({"uptime":42,"restarts_count":3,"errors":[]})"},
      {"button action", ButtonActionResponse{"cmd.app.reset", "ok", "reload", "", ""},
       R"({"op":"cmd.app.reset","op_status":"ok","next":"reload","error_code":"","error_text":""})"},
      {"authentication report without errors", auth::AuthenticationReport{"NA", "", "", ""},
       R"({"status":"NA","error_text":"","error_code":""})"},
      {"authentication report with errors",
       auth::AuthenticationReport{"NOT_AUTHENTICATED", "failed to login", "", "failed to login"},
       R"({"status":"NOT_AUTHENTICATED","error_text":"failed to login","error_code":"",)"
       R"("errors":"failed to login"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json.dump(), c.want);
  }
}

// A template as a deployment ships it, with a key this program does not know.
constexpr const char* kTemplate = R"({
  "configs": [
    {"id": "connection_state", "label": {"en": "Connection", "de": "Verbindung"},
     "val_t": "string", "ui": {"type": "input_readonly", "select": null},
     "val": {"default": "NA"}, "is_required": false, "config_point": "any", "hidden": false},
    {"id": "selected_homes", "label": {"en": "Homes"}, "val_t": "str_array",
     "ui": {"type": "list_checkbox", "select": [{"val": "h1", "label": {"en": "Home"}}]},
     "val": {"default": []}, "is_required": true, "config_point": "any", "hidden": true}
  ],
  "ui_blocks": [
    {"id": "reset", "header": {"en": "Reset"}, "text": {"en": "Start again"}, "configs": [],
     "buttons": ["reset"], "footer": {"en": ""}, "hidden": true}
  ],
  "ui_buttons": [
    {"id": "reset", "label": {"en": "Reset"},
     "req": {"serv": "enmira", "intf_t": "cmd.app.reset", "val": "all"}, "hidden": false}
  ],
  "auth": {"type": "oauth2_code_grant", "auth_endpoint": "/partners/enmira"},
  "init_flow": ["auth", "config"],
  "services": [
    {"name": "enmira", "alias": "Enmira", "address": "/rt:ad/rn:enmira/ad:1",
     "interfaces": [{"intf_t": "in", "msg_t": "cmd.app.get_manifest", "val_t": "string",
                     "ver": "1"}]}
  ],
  "layout_version": 7
})";

// The data file replaces init_flow whole but merges auth key by key, and the template's unknown
// layout_version key must not stop the load.
TEST(AppManifest, LoadsTheDataFileOverTheTemplate) {
  TempDir dir;
  WriteFile(dir / "defaults/app-manifest.json", kTemplate);
  WriteFile(dir / "data/app-manifest.json",
            R"({"init_flow": ["auth"], "auth": {"client_id": "c-1"}})");
  ASSERT_OK_AND_ASSIGN(Manifest m, manifest::NewLoader<Manifest>(dir.Path().string()).Load());

  // The template's two steps are replaced by the data file's single one.
  EXPECT_EQ(m.InitFlow, (std::vector<std::string>{"auth"}));
  EXPECT_EQ(m.Auth.Type, "oauth2_code_grant") << "objects are merged key by key";
  EXPECT_EQ(m.Auth.ClientID, "c-1");
  ASSERT_EQ(m.Configs.size(), 2u);
  EXPECT_EQ(m.Configs[0].Label, (MultilingualLabel{{"en", "Connection"}, {"de", "Verbindung"}}));
  EXPECT_EQ(m.Configs[0].Val.Default, "NA");
  EXPECT_EQ(m.Configs[1].UI.Select, RecordJson::parse(R"([{"val":"h1","label":{"en":"Home"}}])"));
  // An empty list default stays an array rather than becoming null.
  EXPECT_EQ(m.Configs[1].Val.Default, RecordJson::array());
  EXPECT_TRUE(m.Configs[1].IsRequired);
  ASSERT_EQ(m.UIButtons.size(), 1u);
  EXPECT_EQ(m.UIButtons[0].Req, (UIButtonReq{"enmira", "cmd.app.reset", "all"}));
  ASSERT_EQ(m.Services.size(), 1u);
  EXPECT_EQ(m.Services[0].Interfaces,
            (std::vector<kovobus::Interface>{{"in", "cmd.app.get_manifest", "string", "1"}}));
  // Neither file sets config_state, so it stays null.
  EXPECT_TRUE(m.ConfigState.is_null());

  // What is written reads back the same.
  EXPECT_EQ(RecordJson(m).get<Manifest>(), m);
}

TEST(AppManifest, AValueOfTheWrongTypeNamesItsKey) {
  struct Case {
    std::string manifest;
    std::string problem;
  };
  // Paths name list items by index: in the second case the first interface decodes and the error
  // points at index 1.
  const std::vector<Case> cases = {
      {R"({"configs": [{"id": "a", "hidden": "yes"}]})",
       "cannot decode string into bool at key configs[0].hidden"},
      {R"({"services": [{"name": "enmira", "interfaces": [{"intf_t": "in"}, {"ver": 1}]}]})",
       "cannot decode number into string at key services[0].interfaces[1].ver"},
      {R"({"services": [{"interfaces": ["in"]}]})",
       "cannot decode string into object at key services[0].interfaces[0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    TempDir dir;
    WriteFile(dir / "defaults/app-manifest.json", c.manifest);
    // Only a template exists here, so the error must come from decoding it.
    auto m = manifest::NewLoader<Manifest>(dir.Path().string()).Load();
    ASSERT_FALSE(m.has_value());
    EXPECT_TRUE(m.error().Text().starts_with("manifest loader: failed to load the manifest: "));
    EXPECT_TRUE(m.error().Text().ends_with(c.problem)) << m.error().Text();
  }
}

// A record with a field its JSON form leaves out.
struct Counted {
  std::string Name;
  int Revision = 0;  // not in the JSON form
};

// Writes only the name; Revision is never written.
void to_json(RecordJson& j, const Counted& c) {
  j = RecordJson::object();
  storage::WriteKey(j, "name", c.Name);
}

void from_json(const RecordJson& j, Counted& c) { storage::ReadKey(j, "name", c.Name); }

TEST(AppRecord, DecodesOverItsOwnValue) {
  Record<Counted> record(Counted{"kitchen", 7});
  // A missing name key leaves the current name as it is.
  ASSERT_OK(record.Decode(RecordJson{{"other", 1}}));
  EXPECT_EQ(record.Value.Name, "kitchen");
  EXPECT_EQ(record.Value.Revision, 7);

  ASSERT_OK(record.Decode(RecordJson{{"name", "garage"}}));
  EXPECT_EQ(record.Value.Name, "garage");
  EXPECT_EQ(record.Value.Revision, 7) << "a field without a key keeps its value";

  // A name of the wrong type makes Decode fail and leaves the earlier value in place.
  EXPECT_FALSE(record.Decode(RecordJson{{"name", 5}}).has_value());
  EXPECT_EQ(record.Value.Name, "garage");

  // The type name is expected to be the readable C++ name, anonymous namespace included.
  EXPECT_EQ(record.TypeName(), "plinth::app::Record<plinth::app::(anonymous namespace)::Counted>");
}

// Two entries share the id homes, so the lookup must return the first one, marked first.
TEST(AppManifest, FindsTheFirstEntryAndHidesOrShowsIt) {
  Manifest m;
  for (const auto& [id, valT] :
       {std::pair{"errors", ""}, {"homes", "first"}, {"homes", "second"}}) {
    AppConfig& config = m.Configs.emplace_back();
    config.ID = id;
    config.ValT = valT;
  }
  m.UIBlocks.emplace_back().ID = "reset";
  m.UIBlocks[0].Hidden = true;

  ASSERT_NE(m.GetAppConfig("homes"), nullptr);
  EXPECT_EQ(m.GetAppConfig("homes")->ValT, "first");
  EXPECT_EQ(m.GetAppConfig("home"), nullptr);
  // An id found only among the settings is not found among the blocks.
  EXPECT_EQ(m.GetUIBlock("errors"), nullptr) << "settings and blocks are apart";

  // The lookup returns a pointer into the manifest, so Hide changes the stored entry.
  m.GetAppConfig("errors")->Hide();
  m.GetUIBlock("reset")->Show();
  EXPECT_TRUE(m.Configs[0].Hidden);
  EXPECT_FALSE(m.UIBlocks[0].Hidden);
  m.GetAppConfig("errors")->Show();
  EXPECT_FALSE(m.Configs[0].Hidden);
}

}  // namespace
}  // namespace plinth::app
