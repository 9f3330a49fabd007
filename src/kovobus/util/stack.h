// Stack traces for the logs of caught abrupt failures.
#pragma once

#include <string>

namespace kovobus {

// The calling thread's stack, one frame a line with demangled names,
// without the innermost `skip` frames (this function itself is never shown).
std::string CurrentStack(int skip = 0);

// The exception being handled, for the log of a caught abrupt failure: the
// what() text of a std::exception, else the exception's type name. Call only
// inside a catch block.
std::string CurrentExceptionText();

}  // namespace kovobus
