// Running the tests under an emulator: qemu-user runs the hub's ARM build on
// this machine. Programs the tests start from the build must run under it
// too, and every step is several times slower than on the machine the waits
// were chosen on: ENMIRA_TEST_TIME_SCALE, a number from 1 up (default 1),
// stretches the waits that depend on the machine's speed; what a test counts
// on a test clock never changes.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Whether the test programs run under an emulator. The kernel's view of a
// process (its signal handlers and masks in /proc) is then the emulator's,
// not the program's.
#ifdef ENMIRA_TESTS_UNDER_EMULATOR
inline constexpr bool kUnderEmulator = true;
#else
inline constexpr bool kUnderEmulator = false;
#endif

// The command that runs `program`, a program built for the machine the tests
// are built for: the program itself, behind the emulator when there is one.
std::vector<std::string> CommandFor(const std::filesystem::path& program);

double TimeScale();

// `d` stretched by TimeScale().
template <typename Rep, typename Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::chrono::duration<double, std::milli>(d).count() * TimeScale()));
}

}  // namespace testing_support
