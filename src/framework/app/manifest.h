// The app manifest: the description of an app's settings page, buttons and
// authentication that the hub's user interface shows, sent as the reply to
// "cmd.app.get_manifest".
//
// Plain records without locks. JSON forms (RecordJson, keys in field order):
// every key is always written; an empty list is written as [] and an empty
// label as {}; "any value" fields are written as they are (null when unset).
// Reading takes the keys it knows, ignores others and keeps the field's value
// for a missing key, so a manifest file can be laid over its defaults file
// (see manifest::Loader). A value of the wrong JSON type throws
// storage::DecodeError naming the key path.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "framework/lifecycle/lifecycle.h"
#include "framework/storage/record_json.h"
#include "kovobus/kovotype.h"

namespace plinth::app {

// Language code ("en") to text.
using MultilingualLabel = std::map<std::string, std::string>;

struct AppConfigUI {
  std::string Type;            // type
  storage::RecordJson Select;  // select: the options of a selection, any value

  friend bool operator==(const AppConfigUI&, const AppConfigUI&) = default;
};

// The value of a setting.
struct Value {
  storage::RecordJson Default;  // default, any value

  friend bool operator==(const Value&, const Value&) = default;
};

// One setting on the app's page.
struct AppConfig {
  std::string ID;           // id
  MultilingualLabel Label;  // label
  std::string ValT;         // val_t: the bus value type of the setting
  AppConfigUI UI;           // ui
  app::Value Val;           // val
  bool IsRequired = false;  // is_required
  std::string ConfigPoint;  // config_point
  bool Hidden = false;      // hidden

  void Hide() { Hidden = true; }
  void Show() { Hidden = false; }

  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// A block of the page.
struct AppUBLock {
  std::string ID;                    // id
  MultilingualLabel Header;          // header
  MultilingualLabel Text;            // text
  std::vector<std::string> Configs;  // configs: setting ids
  std::vector<std::string> Buttons;  // buttons: button ids
  MultilingualLabel Footer;          // footer
  bool Hidden = false;               // hidden

  void Hide() { Hidden = true; }
  void Show() { Hidden = false; }

  friend bool operator==(const AppUBLock&, const AppUBLock&) = default;
};

// The command a button sends.
struct UIButtonReq {
  std::string Serv;   // serv
  std::string IntfT;  // intf_t
  std::string Val;    // val

  friend bool operator==(const UIButtonReq&, const UIButtonReq&) = default;
};

struct UIButton {
  std::string ID;           // id
  MultilingualLabel Label;  // label
  UIButtonReq Req;          // req
  bool Hidden = false;      // hidden

  void Hide() { Hidden = true; }
  void Show() { Hidden = false; }

  friend bool operator==(const UIButton&, const UIButton&) = default;
};

struct AppAuth {
  std::string Type;                   // type
  std::string CodeGrantLoginPageURL;  // code_grant_login_page_url
  std::string RedirectURL;            // redirect_url
  std::string ClientID;               // client_id
  std::string Secret;                 // secret
  std::string PartnerID;              // partner_id
  std::string AuthEndpoint;           // auth_endpoint

  friend bool operator==(const AppAuth&, const AppAuth&) = default;
};

struct AppService {
  std::string Name;                            // name
  std::string Alias;                           // alias
  std::string Address;                         // address
  std::vector<kovobus::Interface> Interfaces;  // interfaces

  friend bool operator==(const AppService&, const AppService&) = default;
};

struct Manifest {
  std::vector<AppConfig> Configs;     // configs
  std::vector<AppUBLock> UIBlocks;    // ui_blocks
  std::vector<UIButton> UIButtons;    // ui_buttons
  AppAuth Auth;                       // auth
  std::vector<std::string> InitFlow;  // init_flow
  std::vector<AppService> Services;   // services
  lifecycle::AppStateT AppState;      // app_state
  storage::RecordJson ConfigState;    // config_state: the public configuration

  // The first setting or block with this id, or null. The pointer stays
  // valid while the list is not changed.
  AppConfig* GetAppConfig(std::string_view id);
  const AppConfig* GetAppConfig(std::string_view id) const;
  AppUBLock* GetUIBlock(std::string_view id);
  const AppUBLock* GetUIBlock(std::string_view id) const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

void to_json(storage::RecordJson& j, const AppConfigUI& v);
void from_json(const storage::RecordJson& j, AppConfigUI& v);
void to_json(storage::RecordJson& j, const Value& v);
void from_json(const storage::RecordJson& j, Value& v);
void to_json(storage::RecordJson& j, const AppConfig& v);
void from_json(const storage::RecordJson& j, AppConfig& v);
void to_json(storage::RecordJson& j, const AppUBLock& v);
void from_json(const storage::RecordJson& j, AppUBLock& v);
void to_json(storage::RecordJson& j, const UIButtonReq& v);
void from_json(const storage::RecordJson& j, UIButtonReq& v);
void to_json(storage::RecordJson& j, const UIButton& v);
void from_json(const storage::RecordJson& j, UIButton& v);
void to_json(storage::RecordJson& j, const AppAuth& v);
void from_json(const storage::RecordJson& j, AppAuth& v);
void to_json(storage::RecordJson& j, const AppService& v);
void from_json(const storage::RecordJson& j, AppService& v);
void to_json(storage::RecordJson& j, const Manifest& v);
void from_json(const storage::RecordJson& j, Manifest& v);

}  // namespace plinth::app
