// Stack traces for the logs of caught abrupt failures.
#pragma once

#include <string>

namespace kovobus {

// The calling thread's stack, one frame a line with demangled names,
// without the innermost `skip` frames (this function itself is never shown).
std::string CurrentStack(int skip = 0);

}  // namespace kovobus
