// Catching the process's stop signals (SIGINT, SIGTERM) so that a thread can
// wait for them and stop the service in order, instead of the signal's
// default action ending the process at once.
//
// While a listener exists, its signals are caught whichever thread the kernel
// delivers them to: the handler only writes the signal's number into a pipe
// (async-signal-safe), and Wait reads it. When the listener goes, the
// signals' previous dispositions are back in force.
//
// One listener at a time per process (signal dispositions are process-wide).
// Wait is called by one thread at a time; the listener may be destroyed on
// any thread once no Wait runs.
#pragma once

#include <signal.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

#include "kovobus/util/error.h"

namespace plinth::root {

class SignalListener {
 public:
  // Starts catching `signals`. Fails when another listener exists or the
  // pipe or a handler cannot be set up (then nothing is left installed).
  static kovobus::Result<std::unique_ptr<SignalListener>> Listen(std::vector<int> signals);

  // Restores the signals' previous dispositions.
  ~SignalListener();
  SignalListener(const SignalListener&) = delete;
  SignalListener& operator=(const SignalListener&) = delete;

  // Waits for the next caught signal and gives its number; nothing when
  // `stop` is signalled first. Signals caught before the call are not lost.
  std::optional<int> Wait(std::stop_token stop);

 private:
  SignalListener(int readFd, int writeFd) : readFd_(readFd), writeFd_(writeFd) {}

  int readFd_;
  int writeFd_;
  std::vector<std::pair<int, struct sigaction>> previous_;
};

}  // namespace plinth::root
