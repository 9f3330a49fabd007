// How much longer than planned the tests may take for what depends on the
// machine's speed. Under an emulator (the hub's ARM build run through
// qemu-user) every step is several times slower than on the machine the waits
// were chosen on. ENMIRA_TEST_TIME_SCALE, a number from 1 up (default 1),
// stretches those waits; what a test counts on a test clock never changes.
#pragma once

#include <chrono>

namespace testing_support {

double TimeScale();

// `d` stretched by TimeScale().
template <typename Rep, typename Period>
std::chrono::milliseconds Scaled(std::chrono::duration<Rep, Period> d) {
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(
      std::chrono::duration<double, std::milli>(d).count() * TimeScale()));
}

}  // namespace testing_support
