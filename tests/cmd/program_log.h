// Lines of the program's log file, for its tests and benchmarks.
#pragma once

#include <string>

namespace enmira::cmdtest {

// The level and text of a line of the program's log (its "ostrev" format:
// date, time, level, message and fields); a line that continues an entry
// over several lines has no level.
struct LogEntry {
  std::string level;
  std::string text;
};
LogEntry ParseLogLine(const std::string& line);

}  // namespace enmira::cmdtest
