// A text dump of the stacks of all threads of the process, for the logs of a
// stopping service (which threads wait on what).
//
// One section per thread, in ascending thread id order: a header line with
// the kernel's thread id and the thread's name, then its frames, innermost
// first, each indented by two spaces, in the form of stack.h:
//
//   thread 4242 "router-1":
//     futex_wait at ../sysdeps/nptl/futex-internal.h:146 (inlined)
//     ...
//     std::mutex::lock() at /usr/include/c++/12/bits/std_mutex.h:100 (inlined)
//     plinth::Router::Work() at src/framework/router/router.cpp:88 [/usr/bin/enmira+0x4a2f1]
//
// A header may end in a note: "(dumping)" for the thread that made the dump,
// "(signal blocked)" or "(no answer)" for a thread whose stack could not be
// taken; the latter two have no frame lines.
//
// Each other thread records its own stack in a handler of the real-time signal
// ThreadDumpSignal(), which the first dump installs for good; the dumping
// thread waits a bounded time for the answers and symbolises them. Like any
// signal, the dump may make a system call of another thread that SA_RESTART
// does not restart (poll, epoll_wait, nanosleep, ...) return EINTR.
// ThreadSanitizer holds the signal back from a thread blocked inside an
// intercepted call such as pthread_mutex_lock; such a thread shows as
// "(no answer)" in that build. It also keeps the signal blocked while its own
// handler runs, so there a thread just leaving its handler may show as
// "(signal blocked)".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "kovobus/util/error.h"

namespace kovobus {

// Every section header, and nothing else in a dump, begins with this.
inline constexpr std::string_view kThreadDumpHeaderPrefix = "thread ";

inline bool IsThreadDumpHeader(std::string_view line) {
  return line.starts_with(kThreadDumpHeaderPrefix);
}

// The real-time signal the dump sends to the threads.
int ThreadDumpSignal();

// Dumps every thread, waiting at most `answer_timeout` in all for the other
// threads' answers. Dumps from several threads run one after the other. Fails
// when the threads cannot be listed or the signal is taken by another
// handler. Must not be called from a signal handler.
Result<std::string> DumpAllThreadStacks(
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(1));

}  // namespace kovobus
