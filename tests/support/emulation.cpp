/*
 * Builds the command that runs a built program behind the emulator, and reads the time scale from
 * the environment once per process.
 */
#include "support/emulation.h"

#include <stdlib.h>

#include <charconv>
#include <cstring>
#include <iostream>

namespace testing_support {

std::vector<std::string> CommandFor(const std::filesystem::path& program) {
  std::vector<std::string> command{ENMIRA_EMULATOR};
  command.push_back(program.string());
  return command;
}

double TimeScale() {
  // Computed on the first call only. An empty or unset variable gives 1, and an invalid one gives
  // a warning and 1.
  static const double scale = [] {
    const char* text = ::getenv("ENMIRA_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    double value = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), value);
    // Written as a negated range so that NaN, which fails both comparisons, is rejected.
    if (ec != std::errc() || *end != '\0' || !(value >= 1 && value <= 100)) {
      std::cerr << "ENMIRA_TEST_TIME_SCALE=" << text << " is not a number from 1 to 100; using 1\n";
      return 1.0;
    }
    return value;
  }();
  return scale;
}

}  // namespace testing_support
