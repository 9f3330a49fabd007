/*
 * Follows a file that another process appends to, using a nonblocking inotify watch on its folder.
 * ReadNew opens the file lazily, reads up to its current end and moves complete lines into lines_,
 * keeping an unfinished tail in partial_. WaitFor alternates ReadNew with a scan and a poll on the
 * inotify descriptor until the deadline. Events are only drained and never inspected, so any
 * change in the folder just causes another read.
 */
#include "support/file_follower.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace testing_support {

FileFollower::FileFollower(std::filesystem::path file) : file_(std::move(file)) {
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) throw std::runtime_error(std::string("inotify_init1: ") + ::strerror(errno));
  // The folder, not the file: the file may be created later.
  std::string dir = file_.parent_path().empty() ? "." : file_.parent_path().string();
  if (::inotify_add_watch(inotify_fd_, dir.c_str(),
                          IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    std::string error = ::strerror(errno);
    ::close(inotify_fd_);
    throw std::runtime_error("watch " + dir + ": " + error);
  }
}

FileFollower::~FileFollower() {
  if (file_fd_ >= 0) ::close(file_fd_);
  ::close(inotify_fd_);
}

const std::vector<std::string>& FileFollower::Lines() {
  ReadNew();
  return lines_;
}

void FileFollower::ReadNew() {
  // Tried again on every call until the file exists; until then no lines appear.
  if (file_fd_ < 0) {
    file_fd_ = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (file_fd_ < 0) return;
  }
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(file_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 bytes is the current end. The file stays open, so the next call continues from
    // this offset.
    if (n <= 0) break;
    partial_.append(chunk, static_cast<std::size_t>(n));
  }
  std::size_t start = 0;
  // With partial_ "a\nb\nc", lines "a" and "b" are added and partial_ keeps "c".
  for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines_.push_back(partial_.substr(start, nl - start));
  }
  partial_.erase(0, start);
}

std::optional<std::size_t> FileFollower::WaitFor(
    const std::function<bool(const std::string&)>& match, std::size_t from,
    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The watch is older than this read: whatever is written after it
    // leaves an event that ends the poll below.
    ReadNew();
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (match(lines_[i])) return i;
    }
    // Lines already checked are not scanned again on the next round.
    from = std::max(from, lines_.size());
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd pfd{inotify_fd_, POLLIN, 0};
    // A failed poll, such as on EINTR, just loops. The descriptor is nonblocking, so the draining
    // loop stops once no events are left.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) > 0) {
      char events[4096];
      while (::read(inotify_fd_, events, sizeof events) > 0) {
      }
    }
  }
}

}  // namespace testing_support
