// Follows a text file that another process appends to, such as the log of a
// program under test: lines are read as they are written, and a wait wakes on
// the kernel's file events (inotify), not on a timer.
//
//   FileFollower log(dir / "app.log");     // the file may not exist yet
//   auto at = log.WaitFor([](const std::string& l) { return l.ends_with("ready"); }, 0, 10s);
//
// A FileFollower is used from one thread at a time. It follows one file
// appended to in place; a file that is replaced or truncated is not followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class FileFollower {
 public:
  // Watches the file's folder, which must exist. Throws std::runtime_error
  // when it cannot be watched.
  explicit FileFollower(std::filesystem::path file);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Reads what was appended since the last read; gives every complete line
  // read so far, without line feeds.
  const std::vector<std::string>& Lines();

  // The index of the first line at or after `from` that `match` accepts,
  // waiting up to `timeout` for it to be written; nothing when none came.
  std::optional<std::size_t> WaitFor(const std::function<bool(const std::string&)>& match,
                                     std::size_t from, std::chrono::milliseconds timeout);

 private:
  void ReadNew();

  const std::filesystem::path file_;
  int inotify_fd_ = -1;
  int file_fd_ = -1;     // opened once the file exists
  std::string partial_;  // the start of a line not yet complete
  std::vector<std::string> lines_;
};

}  // namespace testing_support
