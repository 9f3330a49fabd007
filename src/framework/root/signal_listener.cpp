#include "framework/root/signal_listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace plinth::root {
namespace {

// The byte Wait's stop callback writes; signal numbers are never 0.
constexpr unsigned char kWakeByte = 0;

// The write end of the current listener's pipe, or -1. A handler counts
// itself in g_inHandler before it reads g_writeFd, and the listener clears
// g_writeFd before it waits for g_inHandler to reach zero (both sequentially
// consistent), so the pipe is closed only when no handler can still write.
std::atomic<int> g_writeFd{-1};
std::atomic<int> g_inHandler{0};
std::atomic<bool> g_listening{false};

void OnSignal(int signo) {
  const int savedErrno = errno;
  g_inHandler.fetch_add(1);
  if (int fd = g_writeFd.load(); fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    // Non-blocking: with the pipe full the signal is dropped, as many are
    // already waiting to be read.
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  g_inHandler.fetch_sub(1);
  errno = savedErrno;
}

kovobus::Error Errno(const char* what) {
  return kovobus::Errorf("signal listener: {}: {}", what, std::strerror(errno));
}

}  // namespace

kovobus::Result<std::unique_ptr<SignalListener>> SignalListener::Listen(std::vector<int> signals) {
  if (g_listening.exchange(true)) {
    return kovobus::Failf("signal listener: another listener is active");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    g_listening = false;
    return kovobus::Fail(Errno("pipe"));
  }
  // Only the write end must never block (the handler); Wait blocks on reads.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  std::unique_ptr<SignalListener> listener(new SignalListener(fds[0], fds[1]));
  g_writeFd = fds[1];

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signo : signals) {
    struct sigaction previous {};
    if (::sigaction(signo, &action, &previous) != 0) {
      auto err = Errno("sigaction");
      return kovobus::Fail(std::move(err));  // the destructor restores the others
    }
    listener->previous_.emplace_back(signo, previous);
  }
  return listener;
}

SignalListener::~SignalListener() {
  for (auto it = previous_.rbegin(); it != previous_.rend(); ++it) {
    ::sigaction(it->first, &it->second, nullptr);
  }
  g_writeFd = -1;
  // A handler that read the descriptor before it was cleared is finishing one
  // write; the pipe must not be closed (and its number reused) under it.
  while (g_inHandler.load() != 0) std::this_thread::yield();
  ::close(writeFd_);
  ::close(readFd_);
  g_listening = false;
}

std::optional<int> SignalListener::Wait(std::stop_token stop) {
  std::stop_callback wake(
      stop, [fd = writeFd_] { [[maybe_unused]] ssize_t n = ::write(fd, &kWakeByte, 1); });
  for (;;) {
    unsigned char byte = kWakeByte;
    ssize_t n = ::read(readFd_, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return std::nullopt;  // cannot happen while the pipe is open
    if (byte != kWakeByte) return static_cast<int>(byte);
    // A wake byte left over from an earlier Wait does not end this one.
    if (stop.stop_requested()) return std::nullopt;
  }
}

}  // namespace plinth::root
