// data/adapter.json, the adapter's registry of things, as the storage
// decodes it over the registry in memory and writes it back.
//
// Input: the file's contents.
#include <string>
#include <string_view>

#include "framework/adapter/state.h"
#include "framework/storage/storage.h"
#include "fuzz_target.h"
#include "kovobus/util/log.h"

namespace {

using plinth::adapter::adapterStateModel;
using plinth::adapter::thingStateModel;
using plinth::storage::DecodeOver;
using plinth::storage::EncodeModel;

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
  static const bool quiet = [] {
    kovobus::log::SetLevel(kovobus::log::Level::kError);
    return true;
  }();
  (void)quiet;
  static const adapterStateModel kBase = Base();

  const std::string bytes(fuzz::AsText(data, size));
  adapterStateModel model = kBase;
  auto decoded = DecodeOver(bytes, model);
  if (!decoded) {
    FUZZ_CHECK(!decoded.error().Text().empty(), "for {:?}", bytes);
    FUZZ_CHECK(Same(model, kBase), "a failed decode changed the model: {}", decoded.error().Text());
    return 0;
  }

  // What decoded writes a text that reads back over an empty registry as the
  // same registry and then writes the same text again.
  auto encoded = EncodeModel(model);
  FUZZ_CHECK(encoded.has_value(), "decoded model does not encode: {}", encoded.error().Text());
  adapterStateModel again;
  auto redecoded = DecodeOver(*encoded, again);
  FUZZ_CHECK(redecoded.has_value(), "wrote {:?}, which reads as: {}", *encoded,
             redecoded.error().Text());
  auto reencoded = EncodeModel(again);
  FUZZ_CHECK(reencoded.has_value(), "{:?} reads back and does not encode: {}", *encoded,
             reencoded.error().Text());
  FUZZ_CHECK(Same(again, model), "wrote {:?}, which reads back as {:?}", *encoded, *reencoded);
  FUZZ_CHECK(*reencoded == *encoded, "wrote {:?}, then {:?}", *encoded, *reencoded);
  return 0;
}
