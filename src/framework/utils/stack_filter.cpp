/*
 * Builds one case-insensitive whole-word pattern from the keywords and walks the dump line by
 * line. A section runs from a thread-dump header to the next header and is kept only when a later
 * line matches. close_section flushes the pending section into the kept lines, followed by an
 * empty separator.
 */
#include "framework/utils/stack_filter.h"

// GCC 12 warns falsely inside <regex> in builds with AddressSanitizer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "kovobus/util/log.h"
#include "kovobus/util/thread_dump.h"

namespace plinth {

std::string FilterStackDumpByKeywords(std::string_view dump,
                                      const std::vector<std::string>& keywords) {
  // For {"mutex", "lock"} this gives "mutex|lock" and the pattern \b(mutex|lock)\b.
  std::string alternatives;
  for (const std::string& k : keywords) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += k;
  }
  std::regex pattern;
  try {
    pattern =
        std::regex("\\b(" + alternatives + ")\\b", std::regex::ECMAScript | std::regex::icase);
  } catch (const std::regex_error& e) {
    kovobus::log::With({{"error", e.what()}})
        .Warnf("[plinth] Invalid stack dump keywords {}, dump left unfiltered", alternatives);
    return std::string(dump);
  }

  std::vector<std::string_view> kept;
  std::vector<std::string_view> section;
  bool in_section = false;
  bool marked = false;
  // Lines before the first header never enter a section, since in_section is still false; after
  // that it stays true.
  auto close_section = [&] {
    if (in_section && marked) {
      kept.insert(kept.end(), section.begin(), section.end());
      kept.emplace_back();
    }
    section.clear();
    marked = false;
  };

  std::size_t start = 0;
  // The `<=` also reads a final line without a newline; start then reaches size + 1 and the loop
  // ends. "a\nb" yields "a" and "b".
  while (start <= dump.size()) {
    std::size_t end = dump.find('\n', start);
    if (end == std::string_view::npos) end = dump.size();
    std::string_view line = dump.substr(start, end - start);
    start = end + 1;
    if (kovobus::IsThreadDumpHeader(line)) {
      close_section();
      in_section = true;
      section.push_back(line);
    } else if (in_section) {
      section.push_back(line);
      // The header is never searched, since it takes the other branch.
      if (!marked && std::regex_search(line.begin(), line.end(), pattern)) marked = true;
    }
  }
  close_section();

  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '\n';
    out += kept[i];
  }
  return out;
}

}  // namespace plinth
