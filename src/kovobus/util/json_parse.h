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

// Whether no array or object in `text` opens more than kMaxDepth levels
// deep. One pass that skips the contents of strings; it does not check the
// syntax, and takes brackets that close nothing as closing nothing.
bool NestingWithinBound(std::string_view text);

// Parses `text` as Json::parse does, refusing a value nested deeper than
// kMaxDepth levels with Json::parse_error ("... JSON nested deeper than 512
// levels"), also when `allow_exceptions` is false; that flag only makes a
// syntax error give a discarded value instead of throwing. (Not a parser
// callback: nlohmann's callback parser scans the enclosing container again
// at the end of every object, which takes quadratic time.)
template <typename Json>
Json ParseBounded(std::string_view text, bool allow_exceptions = true) {
  if (!NestingWithinBound(text)) {
    throw Json::parse_error::create(
        101, 0, "JSON nested deeper than " + std::to_string(kMaxDepth) + " levels", nullptr);
  }
  return Json::parse(text, nullptr, allow_exceptions);
}

}  // namespace kovobus::json
