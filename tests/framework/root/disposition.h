// Whether a test left a signal's handling as it found it.
#pragma once

#include <signal.h>

namespace plinth::root::testing {

// The disposition of `signo` is the default one (no listener left behind).
inline bool DefaultDisposition(int signo) {
  struct sigaction current {};
  ::sigaction(signo, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

}  // namespace plinth::root::testing
