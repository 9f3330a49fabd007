// Reading outside JSON text into nlohmann's tree with its nesting bounded.
//
// nlohmann's parser does not recurse, but copying, comparing, dumping,
// merging and decoding its values do, once per level: text nested a few
// hundred thousand levels deep ("[[[[...") would overflow the stack, which is
// small on the hub. Text from outside the process is parsed into the tree
// with ParseBounded, unless json::Object::Parse (json_extract.h), which
// keeps the same bound, has checked it first.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kovobus/util/json_extract.h"

namespace kovobus::json {

// Parses `text` as Json::parse does, refusing a value nested deeper than
// kMaxDepth levels with Json::parse_error ("... JSON nested deeper than 512
// levels"), also when `allow_exceptions` is false; that flag only makes a
// syntax error give a discarded value instead of throwing.
template <typename Json>
Json ParseBounded(std::string_view text, bool allow_exceptions = true) {
  using Event = typename Json::parse_event_t;
  // `depth` is the number of enclosing containers of the value starting.
  auto bound = [](int depth, Event event, Json&) {
    if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxDepth) {
      throw Json::parse_error::create(
          101, 0, "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels", nullptr);
    }
    return true;
  };
  return Json::parse(text, bound, allow_exceptions);
}

}  // namespace kovobus::json
