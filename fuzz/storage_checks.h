// The checks every target of a stored file makes: the file decoded over a
// model, and the model written back and read again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/storage/storage.h"
#include "fuzz_target.h"
#include "kovobus/util/log.h"

namespace fuzz {

// Decoding logs warnings (unreadable times, say); a run would print little else.
inline void QuietLogs() {
  static const bool quiet = [] {
    kovobus::log::SetLevel(kovobus::log::Level::kError);
    return true;
  }();
  (void)quiet;
}

// Decodes `bytes` over a copy of `base`. A failure has a text and leaves the
// model as it was, and gives nothing; a success gives the decoded model.
template <typename T, typename Same = std::equal_to<>>
std::optional<T> DecodeChecked(const std::string& bytes, const T& base, Same same = {}) {
  T model = base;
  auto decoded = plinth::storage::DecodeOver(bytes, model);
  if (decoded) return model;
  FUZZ_CHECK(!decoded.error().Text().empty(), "for {:?}", bytes);
  FUZZ_CHECK(same(model, base), "a failed decode changed the model: {}", decoded.error().Text());
  return std::nullopt;
}

// `model` writes a text that reads back over `fresh` as the same model, and
// that model writes the same text again.
template <typename T, typename Same = std::equal_to<>>
void CheckRoundTrip(const T& model, T fresh, std::string_view what, Same same = {}) {
  auto encoded = plinth::storage::EncodeModel(model);
  FUZZ_CHECK(encoded.has_value(), "{} model does not encode: {}", what, encoded.error().Text());
  auto decoded = plinth::storage::DecodeOver(*encoded, fresh);
  FUZZ_CHECK(decoded.has_value(), "{} model wrote {:?}, which reads as: {}", what, *encoded,
             decoded.error().Text());
  auto reencoded = plinth::storage::EncodeModel(fresh);
  FUZZ_CHECK(reencoded.has_value(), "{:?} reads back and does not encode: {}", *encoded,
             reencoded.error().Text());
  FUZZ_CHECK(same(fresh, model), "{} model wrote {:?}, which reads back as {:?}", what, *encoded,
             *reencoded);
  FUZZ_CHECK(*reencoded == *encoded, "{} model wrote {:?}, then {:?}", what, *encoded, *reencoded);
}

}  // namespace fuzz
