/*
 * Converts the app manifest records to and from RecordJson and finds settings and blocks by id.
 * Each to_json starts from an empty object and writes its keys in field order through WriteKey, so
 * nested records, lists and labels pass through the matching converters in this file. The three
 * any value fields (select, default, config_state) are assigned directly instead. Each from_json
 * reads key by key, so a missing key leaves its field as it was, and a manifest can be read over
 * one already holding defaults. A service's interfaces are read through a local wrapper instead of
 * kovobus's own conversion.
 */
#include "framework/app/manifest.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace plinth::app {

using storage::ReadKey;
using storage::RecordJson;
using storage::WriteKey;

namespace {

// An "any value" field takes whatever the key holds, null included.
void ReadAny(const RecordJson& j, std::string_view key, RecordJson& field) {
  // A missing key leaves the field untouched, but a present null replaces it, so a null in an
  // overlay clears a default.
  if (auto it = j.find(std::string(key)); it != j.end()) field = *it;
}

// An interface read with ReadKey: kovobus's own reading throws the JSON
// library's errors, which name no key.
struct InterfaceKeys {
  // Holds the decoded interface; the from_json below fills it key by key, so a wrong type is
  // reported under intf_t, msg_t, val_t or ver.
  kovobus::Interface value;
};

void from_json(const RecordJson& j, InterfaceKeys& i) {
  ReadKey(j, "intf_t", i.value.Type);
  ReadKey(j, "msg_t", i.value.MsgType);
  ReadKey(j, "val_t", i.value.ValueType);
  ReadKey(j, "ver", i.value.Version);
}

// Returns the first item whose ID equals id, or null when there is none (an empty list included).
// The return type follows the list's constness, so the const and non-const getters share this one
// template. decltype is unevaluated, so front() is never called on an empty list.
template <typename List>
auto FindByID(List& list, std::string_view id) -> decltype(&list.front()) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& item) { return item.ID == id; });
  return it == list.end() ? nullptr : &*it;
}

}  // namespace

AppConfig* Manifest::GetAppConfig(std::string_view id) { return FindByID(Configs, id); }
const AppConfig* Manifest::GetAppConfig(std::string_view id) const { return FindByID(Configs, id); }
AppUBLock* Manifest::GetUIBlock(std::string_view id) { return FindByID(UIBlocks, id); }
const AppUBLock* Manifest::GetUIBlock(std::string_view id) const { return FindByID(UIBlocks, id); }

void to_json(RecordJson& j, const AppConfigUI& v) {
  j = RecordJson::object();
  WriteKey(j, "type", v.Type);
  j["select"] = v.Select;
}

void from_json(const RecordJson& j, AppConfigUI& v) {
  ReadKey(j, "type", v.Type);
  ReadAny(j, "select", v.Select);
}

void to_json(RecordJson& j, const Value& v) {
  j = RecordJson::object();
  j["default"] = v.Default;
}

void from_json(const RecordJson& j, Value& v) { ReadAny(j, "default", v.Default); }

void to_json(RecordJson& j, const AppConfig& v) {
  j = RecordJson::object();
  WriteKey(j, "id", v.ID);
  WriteKey(j, "label", v.Label);
  WriteKey(j, "val_t", v.ValT);
  WriteKey(j, "ui", v.UI);
  // val goes through the Value converter, so the setting's default appears nested as {"default":
  // ...}.
  WriteKey(j, "val", v.Val);
  WriteKey(j, "is_required", v.IsRequired);
  WriteKey(j, "config_point", v.ConfigPoint);
  WriteKey(j, "hidden", v.Hidden);
}

void from_json(const RecordJson& j, AppConfig& v) {
  ReadKey(j, "id", v.ID);
  ReadKey(j, "label", v.Label);
  ReadKey(j, "val_t", v.ValT);
  ReadKey(j, "ui", v.UI);
  ReadKey(j, "val", v.Val);
  ReadKey(j, "is_required", v.IsRequired);
  ReadKey(j, "config_point", v.ConfigPoint);
  ReadKey(j, "hidden", v.Hidden);
}

void to_json(RecordJson& j, const AppUBLock& v) {
  j = RecordJson::object();
  WriteKey(j, "id", v.ID);
  WriteKey(j, "header", v.Header);
  WriteKey(j, "text", v.Text);
  WriteKey(j, "configs", v.Configs);
  WriteKey(j, "buttons", v.Buttons);
  WriteKey(j, "footer", v.Footer);
  WriteKey(j, "hidden", v.Hidden);
}

void from_json(const RecordJson& j, AppUBLock& v) {
  ReadKey(j, "id", v.ID);
  ReadKey(j, "header", v.Header);
  ReadKey(j, "text", v.Text);
  ReadKey(j, "configs", v.Configs);
  ReadKey(j, "buttons", v.Buttons);
  ReadKey(j, "footer", v.Footer);
  ReadKey(j, "hidden", v.Hidden);
}

void to_json(RecordJson& j, const UIButtonReq& v) {
  j = RecordJson::object();
  WriteKey(j, "serv", v.Serv);
  WriteKey(j, "intf_t", v.IntfT);
  WriteKey(j, "val", v.Val);
}

void from_json(const RecordJson& j, UIButtonReq& v) {
  ReadKey(j, "serv", v.Serv);
  ReadKey(j, "intf_t", v.IntfT);
  ReadKey(j, "val", v.Val);
}

void to_json(RecordJson& j, const UIButton& v) {
  j = RecordJson::object();
  WriteKey(j, "id", v.ID);
  WriteKey(j, "label", v.Label);
  WriteKey(j, "req", v.Req);
  WriteKey(j, "hidden", v.Hidden);
}

void from_json(const RecordJson& j, UIButton& v) {
  ReadKey(j, "id", v.ID);
  ReadKey(j, "label", v.Label);
  ReadKey(j, "req", v.Req);
  ReadKey(j, "hidden", v.Hidden);
}

void to_json(RecordJson& j, const AppAuth& v) {
  j = RecordJson::object();
  WriteKey(j, "type", v.Type);
  WriteKey(j, "code_grant_login_page_url", v.CodeGrantLoginPageURL);
  WriteKey(j, "redirect_url", v.RedirectURL);
  WriteKey(j, "client_id", v.ClientID);
  WriteKey(j, "secret", v.Secret);
  WriteKey(j, "partner_id", v.PartnerID);
  WriteKey(j, "auth_endpoint", v.AuthEndpoint);
}

void from_json(const RecordJson& j, AppAuth& v) {
  ReadKey(j, "type", v.Type);
  ReadKey(j, "code_grant_login_page_url", v.CodeGrantLoginPageURL);
  ReadKey(j, "redirect_url", v.RedirectURL);
  ReadKey(j, "client_id", v.ClientID);
  ReadKey(j, "secret", v.Secret);
  ReadKey(j, "partner_id", v.PartnerID);
  ReadKey(j, "auth_endpoint", v.AuthEndpoint);
}

void to_json(RecordJson& j, const AppService& v) {
  j = RecordJson::object();
  WriteKey(j, "name", v.Name);
  WriteKey(j, "alias", v.Alias);
  WriteKey(j, "address", v.Address);
  WriteKey(j, "interfaces", v.Interfaces);
}

void from_json(const RecordJson& j, AppService& v) {
  ReadKey(j, "name", v.Name);
  ReadKey(j, "alias", v.Alias);
  ReadKey(j, "address", v.Address);
  // Only a present interfaces key replaces the list. The items are decoded into a temporary first,
  // so a decode error thrown part way leaves v.Interfaces as it was. The clear then drops
  // interfaces from an earlier read rather than appending to them.
  if (j.contains("interfaces")) {
    std::vector<InterfaceKeys> interfaces;
    ReadKey(j, "interfaces", interfaces);
    v.Interfaces.clear();
    for (InterfaceKeys& i : interfaces) v.Interfaces.push_back(std::move(i.value));
  }
}

void to_json(RecordJson& j, const Manifest& v) {
  j = RecordJson::object();
  WriteKey(j, "configs", v.Configs);
  WriteKey(j, "ui_blocks", v.UIBlocks);
  WriteKey(j, "ui_buttons", v.UIButtons);
  WriteKey(j, "auth", v.Auth);
  WriteKey(j, "init_flow", v.InitFlow);
  WriteKey(j, "services", v.Services);
  WriteKey(j, "app_state", v.AppState);
  j["config_state"] = v.ConfigState;
}

void from_json(const RecordJson& j, Manifest& v) {
  ReadKey(j, "configs", v.Configs);
  ReadKey(j, "ui_blocks", v.UIBlocks);
  ReadKey(j, "ui_buttons", v.UIButtons);
  ReadKey(j, "auth", v.Auth);
  ReadKey(j, "init_flow", v.InitFlow);
  ReadKey(j, "services", v.Services);
  ReadKey(j, "app_state", v.AppState);
  // config_state takes any JSON value, so like select and default it can be cleared by a null in
  // an overlay.
  ReadAny(j, "config_state", v.ConfigState);
}

}  // namespace plinth::app
