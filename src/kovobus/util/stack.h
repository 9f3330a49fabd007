// Stack traces for the logs of caught abrupt failures and for thread dumps.
//
// Frames are written one a line, innermost first, with demangled names:
//   std::mutex::lock() at /usr/include/c++/12/bits/std_mutex.h:100 (inlined)
//   Worker::Run() at src/worker.cpp:42 [/usr/bin/enmira+0x1a2b3]
//   pthread_mutex_lock+0x81 [/lib/arm-linux-gnueabi/libc.so.6+0x8f481]
//   ?? [/usr/bin/enmira+0x1a2b3]
// Functions inlined into a frame get lines of their own when the binary has
// debug information; without it the nearest symbol is named, and without a
// symbol the module and offset are left for offline lookup (addr2line).
// Symbolising reads debug information on first use and keeps it; it is
// serialised process-wide, so any thread may call these functions.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace kovobus {

// Fills `out` with the return addresses of the calling thread's stack,
// innermost first (the first one lies in this function), and gives their
// count. Allocates nothing, so a signal handler may call it once the unwinder
// is loaded (it is part of the C++ runtime that every program here links).
int CaptureStackFrames(std::span<void*> out);

// The calling thread's stack, without the innermost `skip` frames (this
// function itself is never shown).
std::string CurrentStack(int skip = 0);

// The exception being handled, for the log of a caught abrupt failure: the
// what() text of a std::exception, else the exception's type name. Call only
// inside a catch block.
std::string CurrentExceptionText();

// Writes the frames at the given code addresses, each line preceded by
// `indent`. Every address is taken as a return address, except the first one
// when `first_is_exact` says it is the address of an interrupted instruction.
std::string FormatStackFrames(std::span<void* const> frames, bool first_is_exact = false,
                              std::string_view indent = {});

}  // namespace kovobus
