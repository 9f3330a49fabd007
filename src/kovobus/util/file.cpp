/*
 * Wraps open, read, stat and mkdir so that each failure comes back as a FileFailure naming the
 * call, the path and its errno. ReadWholeFile reads in 8 KiB chunks until end of file, and
 * MakeDirectories creates the path one prefix at a time.
 */
#include "kovobus/util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kovobus {
namespace {

bool IsDirectory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FileResult<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileFailure{"open", path, errno});
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(FileFailure{"read", path, err});
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

FileResult<> MakeDirectories(const std::filesystem::path& dir, mode_t mode) {
  if (IsDirectory(dir)) return {};
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    // A prefix that already exists passes only when it is a directory; an existing file there is
    // reported as ENOTDIR.
    if (err == EEXIST && IsDirectory(prefix)) continue;
    return std::unexpected(FileFailure{"mkdir", prefix.string(), err == EEXIST ? ENOTDIR : err});
  }
  return {};
}

}  // namespace kovobus
