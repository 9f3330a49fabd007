// The app manifest, data/app-manifest.json, as the manifest loader decodes it
// over the record read from the defaults file, and writes it back.
//
// Input: the data file's contents.
#include "framework/app/manifest.h"

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "storage_checks.h"

namespace {

using plinth::app::Manifest;

// The record read from the shipped defaults file, which the loader reads first.
Manifest Defaults() {
  std::ifstream in(ENMIRA_DEFAULT_MANIFEST, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Manifest m;
  auto decoded = plinth::storage::DecodeOver(text, m);
  FUZZ_CHECK(decoded.has_value(), "{}: {}", ENMIRA_DEFAULT_MANIFEST, decoded.error().Text());
  return m;
}

}  // namespace

FUZZ_TARGET(manifest) {
  fuzz::QuietLogs();
  static const Manifest kDefaultsModel = Defaults();

  auto decoded = fuzz::DecodeChecked(std::string(fuzz::AsText(data, size)), kDefaultsModel);
  // Every key is written, so the text reads back over an empty record as the
  // same manifest and then writes the same text again.
  if (decoded) fuzz::CheckRoundTrip(*decoded, Manifest{}, "decoded");
  return 0;
}
