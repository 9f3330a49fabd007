#include "cmd/program_log.h"

#include <regex>

namespace enmira::cmdtest {

LogEntry ParseLogLine(const std::string& line) {
  // "24 03-05 14:07:09 I text": the level is a letter, or PANIC and FATAL.
  static const std::regex entry(R"(^\d\d \d\d-\d\d \d\d:\d\d:\d\d ([A-Z]+) (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, entry)) return {"", line};
  return {m[1].str(), m[2].str()};
}

}  // namespace enmira::cmdtest
