/*
 * Brings the process-wide logger's level, line format and rotating output file in line with a
 * `Store` and changes them on request. A single `logManagerT`, published through a mutex-guarded
 * static pointer, holds the store, the clock and the current output. Its own mutex serialises
 * every change. `InitializeLogger` builds and publishes it, then applies format, level and file in
 * that order. `Route` binds eight bus commands to that manager. Each handler reads the string
 * value of the request, calls the matching manager method, and replies with the stored or parsed
 * setting.
 */
#include "framework/debug/log_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <utility>

#include "kovobus/util/file.h"
#include "kovobus/util/log_format.h"
#include "kovobus/util/text.h"
#include "kovobus/util/time_arith.h"

namespace plinth::debug {

namespace log = kovobus::log;
using kovobus::Error;
using kovobus::Errorf;
using kovobus::Fail;
using kovobus::KovoMessagePtr;
using kovobus::Nanos;
using kovobus::Result;
using kovobus::Wrap;

namespace {

// A function-local static avoids any order-of-initialisation problem between translation units.
// This mutex guards only the manager pointer, not the manager's state.
std::mutex& ManagerMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<logManagerT>& CurrentManager() {
  static std::shared_ptr<logManagerT> manager;
  return manager;
}

// Levels that compare above kInfo are the raised ones that get a revert deadline.
bool IsRaised(log::Level level) { return level > log::Level::kInfo; }

// now + timeout, held at the last representable instant (in the year 2262)
// rather than wrapping into the past: a revert timeout of a million hours
// is a valid setting.
kovobus::TimePoint Deadline(kovobus::TimePoint now, Nanos timeout) {
  return kovobus::SaturatingAdd(now, timeout);
}

// Wraps the parser's error with the quoted input, so a reply or log line shows exactly what was
// refused.
Result<log::Level> ParseLogLevel(std::string_view text) {
  auto level = log::ParseLevel(text);
  if (!level) return Fail(Wrap(level.error(), "log: invalid level {}: {}", kovobus::Quote(text)));
  return *level;
}

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Creates the file when it is absent (0644, less the umask) and closes it
// again: proves that the log file can be made before the writer takes over.
Result<> ProbeFile(const std::string& path) {
  // c_str() would cut the path at an embedded NUL and open a different file, so such a path is
  // refused with EINVAL before the call.
  if (path.find('\0') != std::string::npos) return Fail(SystemError("open", path, EINVAL));
  // O_CREAT without O_TRUNC leaves an existing log untouched. O_CLOEXEC keeps the descriptor out
  // of any exec'd child for the brief time it is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  // The probe has already succeeded once the file is open, so a close failure is only logged.
  if (::close(fd) != 0) log::Errorf("close err: {}", SystemError("close", path, errno));
  return {};
}

}  // namespace

logManagerT::logManagerT(std::shared_ptr<Store> store, const kovobus::Clock& clock)
    : store_(std::move(store)), clock_(clock) {}

// Neither locks nor stores; callers hold mu_ or, during InitializeLogger, no other thread uses the
// manager yet.
void logManagerT::applyFormat(std::string_view format) {
  log::SetFormatter(log::FormatterFor(format));
}

// Parsing happens before the lock. The stored name comes from LevelName, so "WARNING" and "warn"
// are both stored in the same canonical form.
Result<> logManagerT::SetLevel(std::string_view text) {
  auto level = ParseLogLevel(text);
  if (!level) return Fail(level.error());
  const std::string name(log::LevelName(*level));

  std::lock_guard lock(mu_);
  if (IsRaised(*level)) {
    Nanos timeout = store_->LogRevertTimeout();
    // A stored zero or negative timeout falls back to kDefaultRevertTimeout. For example, raising
    // to debug with nothing stored sets the deadline to now + 168h.
    if (timeout <= Nanos::zero()) timeout = kDefaultRevertTimeout;
    // The deadline is written before the level, so a failed write returns before the raised level
    // is stored or applied.
    if (auto r = store_->SetLogRevertAt(Deadline(clock_.Now(), timeout)); !r) return r;
    if (auto r = store_->SetLevel(name); !r) return r;
    log::SetLevel(*level);
    log::Infof("[plinth] Log level updated to {}; will revert to info on next startup after {}",
               name, kovobus::FormatDuration(timeout));
    return {};
  }
  if (auto r = store_->SetLevel(name); !r) return r;
  // The level is already stored, so a failure here only warns. A leftover deadline is not acted on
  // at startup while the stored level is not raised, since applyPersistedLevel tests IsRaised
  // first.
  if (auto r = store_->SetLogRevertAt(kovobus::kZeroTime); !r) {
    log::With({{"error", r.error()}})
        .Warnf("[plinth] failed to clear log revert state; startup recovery will retry");
  }
  log::SetLevel(*level);
  log::Infof("[plinth] Log level updated to {}", name);
  return {};
}

Result<> logManagerT::SetRevertTimeout(Nanos timeout) {
  if (timeout <= Nanos::zero()) return Fail(Error("log: revert timeout must be positive"));
  std::lock_guard lock(mu_);
  if (auto r = store_->SetLogRevertTimeout(timeout); !r) return r;
  // With no deadline set (zero time), only the timeout changes. Otherwise the deadline restarts
  // from now. For example, two days into a 7-day raise, setting 1h makes it revert after now + 1h,
  // not after the original raise + 1h.
  if (kovobus::IsZeroTime(store_->LogRevertAt())) return {};
  return store_->SetLogRevertAt(Deadline(clock_.Now(), timeout));
}

Result<> logManagerT::SetFormat(std::string_view format) {
  std::lock_guard lock(mu_);
  // The format takes effect before the save, so a failed save still leaves the new format in
  // force.
  applyFormat(format);
  return store_->SetFormat(std::string(format));
}

Result<> logManagerT::SetFile(std::string_view path) {
  std::lock_guard lock(mu_);
  // The output is switched first; if that fails the path is never stored, so the stored file keeps
  // naming a file that opened.
  if (auto r = setLogOutput(std::string(path)); !r) return r;
  return store_->SetLogFile(std::string(path));
}

Result<> logManagerT::applyPersistedLevel() {
  const std::string stored = store_->Level();
  // This reads the store and parses without mu_. On a parse failure the logger falls back to info
  // and the error goes to the caller.
  auto level = ParseLogLevel(stored);
  if (!level) {
    log::SetLevel(log::Level::kInfo);
    log::Warnf("[plinth] Invalid log level {}, falling back to {}", kovobus::Quote(stored), "info");
    return Fail(level.error());
  }

  std::lock_guard lock(mu_);
  const kovobus::TimePoint deadline = store_->LogRevertAt();
  // Reverting needs all three conditions: a raised level, a deadline that is set, and a deadline
  // that has passed. A zero deadline never triggers a revert, and a deadline exactly equal to now
  // does.
  if (IsRaised(*level) && !kovobus::IsZeroTime(deadline) && clock_.Now() >= deadline) {
    if (auto r = store_->SetLevel(std::string(log::LevelName(log::Level::kInfo))); !r) return r;
    if (auto r = store_->SetLogRevertAt(kovobus::kZeroTime); !r) {
      log::With({{"error", r.error()}})
          .Warnf("[plinth] failed to clear log revert state on startup");
    }
    log::SetLevel(log::Level::kInfo);
    log::Infof("[plinth] Log level reverted to info: revert deadline elapsed");
    return {};
  }
  log::SetLevel(*level);
  return {};
}

Result<> logManagerT::setLogOutput(const std::string& path) {
  if (path.empty()) return Fail(Error("log file not set"));

  // A bare name such as "plinth.log" has an empty parent and needs no directory; for
  // "logs/plinth.log" the directory "logs" is created with 0755.
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (auto r = kovobus::MakeDirectories(dir, 0755); !r) {
      const kovobus::FileFailure& f = r.error();
      return Fail(
          Wrap(SystemError("mkdir", f.path, f.err), "create log dir={} err: {}", dir.string()));
    }
  }
  if (auto r = ProbeFile(path); !r) return Fail(Wrap(r.error(), "open log file={} err: {}", path));

  // Rotation limits are 5 MB per file and 4 backups.
  auto output = log::NewRotatingFileOutput(path, kLogFileMaxBytes, kLogFileMaxBackups);
  if (!output) return Fail(output.error());
  // Returns once no thread is still writing to the previous output, so the
  // previous writer can be closed without losing a line.
  log::SetOutput(*output);
  // The new writer becomes the current one; the old one is taken out of logOutput_ so it can be
  // closed outside the logger.
  std::shared_ptr<log::Output> previous = std::exchange(logOutput_, std::move(*output));
  // The same writer is never closed. A null previous only occurs on the first call.
  if (previous && previous != logOutput_) {
    if (auto closed = previous->Close(); !closed) {
      log::Errorf("close previous log output err: {}", closed.error());
    }
  }
  return {};
}

Result<> InitializeLogger(std::shared_ptr<Store> store, const kovobus::Clock& clock) {
  // The manager is published before it is configured, so LogManager() returns it even when opening
  // the stored file fails.
  auto manager = std::make_shared<logManagerT>(std::move(store), clock);
  {
    std::lock_guard lock(ManagerMutex());
    CurrentManager() = manager;
  }
  // The format is applied first so the warnings and notices printed while the level is applied
  // already use the stored format.
  manager->applyFormat(manager->Format());
  (void)manager->applyPersistedLevel();
  // setLogOutput expects mu_ held.
  std::lock_guard lock(manager->mu_);
  return manager->setLogOutput(manager->File());
}

std::shared_ptr<logManagerT> LogManager() {
  std::lock_guard lock(ManagerMutex());
  return CurrentManager();
}

// "plinth.log" passes, while "", ".", "..", "logs/plinth.log" and "/tmp/x" fail.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

namespace {

using Processor = std::function<Result<KovoMessagePtr>(logManagerT&, const Message&)>;

// A route matches on both the service and the command type. The handler holds its own shared_ptr,
// so routes made before a later InitializeLogger keep serving the manager they were bound to.
RoutingPtr LogRoute(const std::string& service, std::string command,
                    std::shared_ptr<logManagerT> manager, Processor process) {
  return NewRouting(NewMessageHandler([manager = std::move(manager), process = std::move(process)](
                                          const Message& msg) { return process(*manager, msg); }),
                    {ForService(service), ForType(std::move(command))});
}

// A reply to `msg` of type `type` with a string value.
KovoMessagePtr Reply(const Message& msg, std::string type, std::string value) {
  // The reply is addressed to the requesting message's service and is given the request's payload.
  return kovobus::NewStringMessage(std::move(type), msg.Payload->Service, std::move(value), {}, {},
                                   msg.Payload.get());
}

Result<KovoMessagePtr> GetLevel(logManagerT& m, const Message& msg) {
  return Reply(msg, "evt.log.level_report", m.Level());
}

Result<KovoMessagePtr> SetLevel(logManagerT& m, const Message& msg) {
  auto value = msg.Payload->GetStringValue();
  if (!value) return Fail(value.error());
  if (auto r = m.SetLevel(*value); !r) return Fail(r.error());
  // The reply reports the stored level, i.e. the canonical name rather than the text sent.
  return Reply(msg, "evt.log.level_report", m.Level());
}

Result<KovoMessagePtr> GetFormat(logManagerT& m, const Message& msg) {
  return Reply(msg, "evt.log.format_report", m.Format());
}

Result<KovoMessagePtr> SetFormat(logManagerT& m, const Message& msg) {
  auto value = msg.Payload->GetStringValue();
  if (!value) return Fail(value.error());
  if (auto r = m.SetFormat(*value); !r) return Fail(r.error());
  log::Infof("[plinth] Log format updated to {}", *value);
  return Reply(msg, "evt.log.format_report", *value);
}

Result<KovoMessagePtr> GetFile(logManagerT& m, const Message& msg) {
  return Reply(msg, "evt.log.file_report", m.File());
}

Result<KovoMessagePtr> SetFile(logManagerT& m, const Message& msg) {
  auto value = msg.Payload->GetStringValue();
  if (!value) return Fail(value.error());
  // Only a name: a path would let a bus message write the log anywhere.
  if (!IsPlainFileName(*value)) {
    // The name is checked before the manager is touched, so a refused name changes neither output
    // nor store.
    return kovobus::Failf("log file must be a plain file name, not a path: {}", *value);
  }
  if (auto r = m.SetFile(*value); !r) return Fail(r.error());
  log::Infof("[plinth] Log file updated to {}", *value);
  return Reply(msg, "evt.log.file_report", *value);
}

Result<KovoMessagePtr> GetRevertTimeout(logManagerT& m, const Message& msg) {
  Nanos timeout = m.RevertTimeout();
  // The report gives the timeout actually in force, so an unset (zero) timeout is reported as the
  // 168h default.
  if (timeout <= Nanos::zero()) timeout = kDefaultRevertTimeout;
  return Reply(msg, "evt.log.revert_timeout_report", kovobus::FormatDuration(timeout));
}

Result<KovoMessagePtr> SetRevertTimeout(logManagerT& m, const Message& msg) {
  auto value = msg.Payload->GetStringValue();
  if (!value) return Fail(value.error());
  // Parsing only checks the syntax; zero or negative durations are refused by SetRevertTimeout.
  auto timeout = kovobus::ParseDuration(*value);
  if (!timeout) {
    return Fail(Wrap(timeout.error(), "log: failed to parse revert timeout {}: {}",
                     kovobus::Quote(*value)));
  }
  if (auto r = m.SetRevertTimeout(*timeout); !r) return Fail(r.error());
  return Reply(msg, "evt.log.revert_timeout_report", kovobus::FormatDuration(*timeout));
}

}  // namespace

Routes Route(std::string service) {
  std::shared_ptr<logManagerT> manager = LogManager();
  if (!manager) {
    // std::abort follows so that the process ends even if Panicf returns.
    log::Panicf("debug: Route called before InitializeLogger");
    std::abort();
  }
  return {
      LogRoute(service, "cmd.log.get_level", manager, GetLevel),
      LogRoute(service, "cmd.log.set_level", manager, SetLevel),
      LogRoute(service, "cmd.log.get_format", manager, GetFormat),
      LogRoute(service, "cmd.log.set_format", manager, SetFormat),
      LogRoute(service, "cmd.log.get_file", manager, GetFile),
      LogRoute(service, "cmd.log.set_file", manager, SetFile),
      LogRoute(service, "cmd.log.get_revert_timeout", manager, GetRevertTimeout),
      LogRoute(service, "cmd.log.set_revert_timeout", manager, SetRevertTimeout),
  };
}

}  // namespace plinth::debug
