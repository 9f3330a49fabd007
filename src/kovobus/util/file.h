// Small file-system helpers over the system calls, for code that words its
// own error texts: a failure says which call failed, on which path, and the
// errno it gave.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kovobus {

struct FileFailure {
  std::string_view op;  // the failed call: "open", "read", "mkdir"
  std::string path;
  int err = 0;  // its errno
};

template <typename T = void>
using FileResult = std::expected<T, FileFailure>;

// The whole content of the file at `path`.
FileResult<std::string> ReadWholeFile(const std::string& path);

// Creates `dir` and its missing parents with `mode` (less the umask);
// existing directories keep theirs. A part of the path that exists but is
// not a directory fails "mkdir" with ENOTDIR.
FileResult<> MakeDirectories(const std::filesystem::path& dir, mode_t mode);

}  // namespace kovobus
