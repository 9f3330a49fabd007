#include "framework/storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "kovobus/util/file.h"
#include "kovobus/util/log.h"
#include "kovobus/util/redact.h"

namespace plinth::storage {
namespace {

using kovobus::Error;
using kovobus::Fail;
using kovobus::Result;
using kovobus::Wrap;

// "open /x/config.json: permission denied": the operating system's text in
// lower case, after the operation and the path it failed on.
Error OsError(std::string_view op, std::string_view path, int err) {
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return kovobus::Errorf("{} {}: {}", op, path, text);
}

std::string Clean(const std::filesystem::path& p) { return p.lexically_normal().string(); }

// A directory counts as missing; the empty path (no defaults) too.
Result<bool> Exists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Wrap(OsError("stat", path, errno),
                     "storage: cannot verify existence of a configuration file at path {}: {}",
                     path));
  }
  return !S_ISDIR(st.st_mode);
}

Error OsError(const kovobus::FileFailure& f) { return OsError(f.op, f.path, f.err); }

Result<std::string> ReadBytes(const std::string& path) {
  auto bytes = kovobus::ReadWholeFile(path);
  if (!bytes) return Fail(OsError(bytes.error()));
  return std::move(*bytes);
}

Result<> WriteAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(OsError("write", path, errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OsError("open", dir, errno));
  Result<> result;
  if (::fsync(fd) != 0) result = Fail(OsError("sync", dir, errno));
  ::close(fd);
  return result;
}

// Where a save of `path` writes first.
std::string TempPathOf(const std::string& path) { return path + ".tmp"; }

// Replaces `path` with `bytes` so that the file holds either its old or its
// new contents whatever happens: a temporary file next to it is written,
// flushed, renamed over it, and the directory is flushed to keep the rename.
Result<> WriteFile(const std::string& path, std::string_view bytes) {
  const std::string tmp = TempPathOf(path);
  // A leftover of an interrupted save is replaced by a fresh file, so that it
  // is created 0600 whatever the leftover's mode was.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(OsError("remove", tmp, errno));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(OsError("open", tmp, errno));

  Result<> result = WriteAll(fd, tmp, bytes);
  if (result && ::fsync(fd) != 0) result = Fail(OsError("sync", tmp, errno));
  if (::close(fd) != 0 && result) result = Fail(OsError("close", tmp, errno));
  if (result && ::rename(tmp.c_str(), path.c_str()) != 0) {
    result = Fail(OsError("rename", tmp + " " + path, errno));
  }
  if (!result) {
    ::unlink(tmp.c_str());
    return result;
  }
  std::string dir = std::filesystem::path(path).parent_path().string();
  return SyncDirectory(dir.empty() ? "." : dir);
}

// Creates `dir` and its missing parents with mode 0700; existing ones keep theirs.
Result<> MakeDirectories(const std::filesystem::path& dir) {
  if (auto made = kovobus::MakeDirectories(dir, 0700); !made) return Fail(OsError(made.error()));
  return {};
}

Result<> Remove(const std::string& path) {
  auto exists = Exists(path);
  if (!exists) return Fail(exists.error());
  if (!*exists) return {};
  if (::unlink(path.c_str()) != 0) {
    return Fail(Wrap(OsError("remove", path, errno),
                     "storage: failed to remove the configuration file at path {}: {}", path));
  }
  return {};
}

}  // namespace

kovobus::Error DecodeFailure(const std::exception& e) {
  std::string_view text = e.what();
  // "...: syntax error while parsing value - <problem>; last read: '<token>'[; expected ...]":
  // what follows the problem cannot be told apart from the token reliably, so
  // it goes too.
  if (dynamic_cast<const nlohmann::json::parse_error*>(&e) != nullptr) {
    if (auto at = text.find("; last read: "); at != std::string_view::npos) {
      text = text.substr(0, at);
    }
  }
  return Error(std::string(text));
}

FileStorage::FileStorage(std::string_view work_dir, std::string_view file_name, bool with_defaults)
    : data_path_(Clean(std::filesystem::path(work_dir) / "data" / file_name)),
      backup_path_(data_path_ + ".bak"),
      defaults_path_(with_defaults ? Clean(std::filesystem::path(work_dir) / "defaults" / file_name)
                                   : std::string()) {}

Result<> FileStorage::Read(const std::string& path) {
  auto bytes = ReadBytes(path);
  if (!bytes) {
    return Fail(
        Wrap(bytes.error(), "storage: cannot load a configuration file from path {}: {}", path));
  }
  if (auto decoded = Decode(*bytes); !decoded) {
    // The file holds the broker password and the supplier's tokens.
    return Fail(Wrap(decoded.error(),
                     "storage: cannot unmarshal a configuration file from path {} with contents "
                     "'{}': {}",
                     path, kovobus::RedactCredentials(*bytes)));
  }
  return {};
}

Result<> FileStorage::ReadWithBackupFallback() {
  auto data = Read(data_path_);
  if (data) return {};
  auto backup_exists = Exists(backup_path_);
  if (!backup_exists) return Fail(backup_exists.error());
  if (!*backup_exists) return data;
  if (auto backup = Read(backup_path_); !backup) return backup;
  kovobus::log::With({{"error", data.error()}})
      .Errorf(
          "storage: failed to read the configuration file at path {}, falling back to last "
          "backup",
          data_path_);
  return {};
}

Result<> FileStorage::Load() {
  std::lock_guard lock(mu_);
  auto data_exists = Exists(data_path_);
  if (!data_exists) return Fail(data_exists.error());
  auto defaults_exists = Exists(defaults_path_);
  if (!defaults_exists) return Fail(defaults_exists.error());

  if (!*data_exists && !*defaults_exists) {
    if (defaults_path_.empty()) return {};
    return kovobus::Failf("storage: no configuration files were found at paths: {}, {}", data_path_,
                          defaults_path_);
  }
  if (*defaults_exists) {
    if (auto defaults = Read(defaults_path_); !defaults) return defaults;
    if (!*data_exists) return {};
  }
  auto data = ReadWithBackupFallback();
  if (data || !*defaults_exists) return data;
  kovobus::log::With({{"error", data.error()}})
      .Errorf(
          "storage: failed to read the configuration file at path {}, falling back to "
          "defaults",
          data_path_);
  return {};
}

Result<> FileStorage::Save() {
  std::lock_guard lock(mu_);
  const auto dir = std::filesystem::path(data_path_).parent_path();
  if (auto made = MakeDirectories(dir); !made) {
    return Fail(Wrap(made.error(),
                     "storage: cannot create a configuration directory at path {}: {}",
                     dir.string()));
  }

  auto data_exists = Exists(data_path_);
  if (!data_exists) return Fail(data_exists.error());
  if (*data_exists) {
    auto previous = ReadBytes(data_path_);
    if (!previous) return Fail(previous.error());
    if (auto backup = WriteFile(backup_path_, *previous); !backup) {
      return Fail(Wrap(backup.error(), "storage: failed to make a configuration backup: {}"));
    }
  }

  auto encoded = Encode();
  if (!encoded) {
    return Fail(Wrap(encoded.error(), "storage: cannot marshal a configuration file at path {}: {}",
                     data_path_));
  }
  if (auto written = WriteFile(data_path_, *encoded); !written) {
    return Fail(Wrap(written.error(), "storage: cannot save a configuration file at path {}: {}",
                     data_path_));
  }
  return {};
}

Result<> FileStorage::Reset() {
  std::lock_guard lock(mu_);
  auto defaults_exists = Exists(defaults_path_);
  if (!defaults_exists) return Fail(defaults_exists.error());
  if (!defaults_path_.empty() && !*defaults_exists) {
    return kovobus::Failf(
        "storage: cannot reset as the default configuration file at path {} is not found",
        defaults_path_);
  }
  // With the leftovers of an interrupted save, which may hold the tokens.
  for (const std::string& path :
       {data_path_, backup_path_, TempPathOf(data_path_), TempPathOf(backup_path_)}) {
    if (auto removed = Remove(path); !removed) return removed;
  }
  if (defaults_path_.empty()) return {};
  return Read(defaults_path_);
}

}  // namespace plinth::storage
