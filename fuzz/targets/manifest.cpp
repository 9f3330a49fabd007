// The app manifest, data/app-manifest.json, as the manifest loader decodes it
// over the record read from the defaults file, and writes it back.
//
// Input: the data file's contents.
#include "framework/app/manifest.h"

#include <string>
#include <string_view>

#include "framework/storage/storage.h"
#include "fuzz_target.h"
#include "kovobus/util/log.h"

namespace {

using plinth::app::Manifest;
using plinth::storage::DecodeOver;
using plinth::storage::EncodeModel;

// A copy of deploy/defaults/app-manifest.json, the file the loader reads first.
constexpr std::string_view kDefaults = R"json({
	"configs": [
		{
			"id": "selected_homes",
			"label": {"en": "Homes"},
			"val_t": "str_array",
			"ui": {"type": "list_checkbox", "select": []},
			"val": {"default": []},
			"is_required": false,
			"config_point": "",
			"hidden": true
		},
		{
			"id": "connection_state",
			"label": {"en": "Connection"},
			"val_t": "string",
			"ui": {"type": "input_readonly", "select": null},
			"val": {"default": ""},
			"is_required": false,
			"config_point": "",
			"hidden": false
		},
		{
			"id": "errors",
			"label": {"en": "Errors"},
			"val_t": "string",
			"ui": {"type": "input_readonly", "select": null},
			"val": {"default": ""},
			"is_required": false,
			"config_point": "",
			"hidden": true
		}
	],
	"ui_blocks": [
		{
			"id": "status",
			"header": {"en": "Status"},
			"text": {"en": "The connection to your electricity supplier's live measurements."},
			"configs": ["connection_state", "errors"],
			"buttons": [],
			"footer": {},
			"hidden": false
		},
		{
			"id": "homes",
			"header": {"en": "Homes"},
			"text": {"en": "Choose the homes whose live meter readings appear on the hub."},
			"configs": ["selected_homes"],
			"buttons": [],
			"footer": {},
			"hidden": false
		},
		{
			"id": "reset",
			"header": {"en": "Reset"},
			"text": {"en": "Sign out, remove every meter of this app and start again."},
			"configs": [],
			"buttons": ["reset"],
			"footer": {},
			"hidden": true
		}
	],
	"ui_buttons": [
		{
			"id": "reset",
			"label": {"en": "Reset"},
			"req": {"serv": "enmira", "intf_t": "cmd.app.reset", "val": ""},
			"hidden": false
		}
	],
	"auth": {
		"type": "oauth2_code_grant",
		"code_grant_login_page_url": "https://auth.enmira.example/oauth2/authorize",
		"redirect_url": "",
		"client_id": "",
		"secret": "",
		"partner_id": "enmira",
		"auth_endpoint": "/enmira/auth"
	},
	"init_flow": ["auth", "config"],
	"services": []
})json";

Manifest Defaults() {
  Manifest m;
  auto decoded = DecodeOver(std::string(kDefaults), m);
  FUZZ_CHECK(decoded.has_value(), "the defaults do not read: {}", decoded.error().Text());
  return m;
}

}  // namespace

FUZZ_TARGET(manifest) {
  static const bool quiet = [] {
    kovobus::log::SetLevel(kovobus::log::Level::kError);
    return true;
  }();
  (void)quiet;
  static const Manifest kDefaultsModel = Defaults();

  const std::string bytes(fuzz::AsText(data, size));
  Manifest model = kDefaultsModel;
  auto decoded = DecodeOver(bytes, model);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Text().empty(), "for {:?}", bytes);
    FUZZ_CHECK(model == kDefaultsModel, "a failed decode changed the model: {}",
               decoded.error().Text());
    return 0;
  }

  // Every key is written, so the text reads back over an empty record as the
  // same manifest and then writes the same text again.
  auto encoded = EncodeModel(model);
  FUZZ_CHECK(encoded.has_value(), "decoded model does not encode: {}", encoded.error().Text());
  Manifest again;
  auto redecoded = DecodeOver(*encoded, again);
  FUZZ_CHECK(redecoded.has_value(), "wrote {:?}, which reads as: {}", *encoded,
             redecoded.error().Text());
  auto reencoded = EncodeModel(again);
  FUZZ_CHECK(reencoded.has_value(), "{:?} reads back and does not encode: {}", *encoded,
             reencoded.error().Text());
  FUZZ_CHECK(again == model, "wrote {:?}, which reads back as {:?}", *encoded, *reencoded);
  FUZZ_CHECK(*reencoded == *encoded, "wrote {:?}, then {:?}", *encoded, *reencoded);
  return 0;
}
