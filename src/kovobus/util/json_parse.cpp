/*
 * Counts bracket depth in one pass, ignoring brackets inside strings and any closer at depth 0. It
 * returns false as soon as an array or object would open a level past kMaxDepth.
 */
#include "kovobus/util/json_parse.h"

namespace kovobus::json {

bool NestingWithinBound(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped byte cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace kovobus::json
