// data/adapter.json, the adapter's registry of things, as the storage
// decodes it over the registry in memory and writes it back.
//
// Input: the file's contents.
#include <string>
#include <string_view>

#include "framework/adapter/state.h"
#include "fuzz_target.h"
#include "storage_checks.h"

namespace {

using plinth::adapter::adapterStateModel;
using plinth::adapter::thingStateModel;

bool Same(const thingStateModel& a, const thingStateModel& b) {
  return a.ID == b.ID && a.Address == b.Address && a.Info == b.Info && a.State == b.State &&
         a.InclusionChecksum == b.InclusionChecksum;
}

bool Same(const adapterStateModel& a, const adapterStateModel& b) {
  if (a.AddressIndex != b.AddressIndex || a.Things.size() != b.Things.size()) return false;
  for (auto x = a.Things.begin(), y = b.Things.begin(); x != a.Things.end(); ++x, ++y) {
    if (x->first != y->first || !Same(x->second, y->second)) return false;
  }
  return true;
}

// A registry with one thing whose info and state are set, so that a failed
// decode visibly keeps it and a successful one lays the file over it.
adapterStateModel Base() {
  adapterStateModel m;
  m.AddressIndex = 2;
  thingStateModel& t = m.Things["home-1"];
  t.ID = "home-1";
  t.Address = "home-1";
  t.Info = nlohmann::ordered_json{{"label", "Flat"}, {"size", 120}};
  t.State = nlohmann::ordered_json{{"power", 1.5}};
  t.InclusionChecksum = 0xFFFFFFFFu;
  return m;
}

}  // namespace

FUZZ_TARGET(storage_adapter) {
  fuzz::QuietLogs();
  static const adapterStateModel kBase = Base();
  auto same = [](const adapterStateModel& a, const adapterStateModel& b) { return Same(a, b); };

  auto decoded = fuzz::DecodeChecked(std::string(fuzz::AsText(data, size)), kBase, same);
  // What decoded writes a text that reads back over an empty registry as the
  // same registry and then writes the same text again.
  if (decoded) fuzz::CheckRoundTrip(*decoded, adapterStateModel{}, "decoded", same);
  return 0;
}
