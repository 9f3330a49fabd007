/*
 * Starts helper programs for tests with fork and execve and optionally captures their standard
 * output and error through one pipe. Start resolves the program, then builds the argument and
 * environment arrays before forking, because the child may only make async-signal-safe calls
 * before exec. ReadLine and ReadAll share buffered_, which ReadChunk fills; ReadChunk closes the
 * pipe at its end and sets output_fd_ to -1, which marks the output as ended. Wait reaps once and
 * caches the status, and Signal and Kill send nothing after that. The destructor kills and reaps,
 * and RunCommand runs a whole command in one call.
 */
#include "support/child_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <utility>

extern char** environ;

namespace testing_support {
namespace {

using kovobus::Result;

std::string Errno() { return ::strerror(errno); }

// The file that execv must run for `program`: itself when it names a path,
// else the first executable of that name in PATH.
Result<std::string> FindProgram(const std::string& program) {
  // A name with a slash is used as given, relative or absolute, without a PATH search.
  if (program.find('/') != std::string::npos) return program;
  const char* path = ::getenv("PATH");
  // An empty entry stands for the current directory. With PATH "/a::/b", "prog" tries /a/prog,
  // then ./prog, then /b/prog.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::filesystem::path dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::filesystem::path(".") : dir) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last entry has no colon after it, so trying it ends the search.
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return kovobus::Failf("{} not found in PATH", program);
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const std::vector<std::string>& argv,
                                                          Options options) {
  if (argv.empty()) return kovobus::Failf("no program to start");
  auto file = FindProgram(argv[0]);
  if (!file) return kovobus::Fail(file.error());
  std::error_code ec;
  // Made absolute before the child's chdir, so a relative path names a file in the test's own
  // directory.
  std::filesystem::path program = std::filesystem::absolute(*file, ec);
  if (ec) return kovobus::Failf("start {}: {}", argv[0], ec.message());
  const std::string program_path = program.string();
  const std::string cwd = options.working_directory.string();

  // Everything the child needs is prepared here: between fork and exec only
  // async-signal-safe calls are allowed.
  std::vector<char*> args;
  // execve takes non-const pointers; the strings are only read, and the forked child has its own
  // copy of them.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // An added entry replaces the inherited one of its name: which of two
  // entries of a name counts differs between programs (an emulator that
  // copies the environment keeps the last).
  std::vector<char*> env;
  // The names to drop from the inherited environment are the unset names plus the name of each
  // added entry. For example, with environment {"LANG=C"} and an inherited LANG=en, only LANG=C
  // reaches the child.
  std::vector<std::string_view> names(options.unset_environment.begin(),
                                      options.unset_environment.end());
  for (const std::string& e : options.environment) {
    env.push_back(const_cast<char*>(e.c_str()));
    // An entry without '=' counts as a name in full, because find gives npos.
    names.push_back(std::string_view(e).substr(0, e.find('=')));
  }
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (std::ranges::find(names, name) == names.end()) env.push_back(*e);
  }
  env.push_back(nullptr);
  bool capture = options.capture_stdout || options.capture_stderr;
  int pipe_fds[2] = {-1, -1};
  // O_CLOEXEC closes both original pipe ends at exec. Only the copies that dup2 makes in the
  // child, which lose the flag, survive, and other children inherit neither end.
  if (capture && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    return kovobus::Failf("start {}: pipe: {}", argv[0], Errno());
  }
  // Taken before fork, so the child can tell whether its parent has already changed.
  pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    std::string error = Errno();
    if (capture) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
    return kovobus::Failf("start {}: fork: {}", argv[0], error);
  }
  if (pid == 0) {
    // The parent may have died before the death signal was armed.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    // Standard input comes from /dev/null, so a child never reads the test's terminal or its
    // input.
    int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, STDIN_FILENO) < 0) ::_exit(127);
    // If open returned 0, 1 or 2, that descriptor already is a standard stream and must stay open.
    if (null_fd > STDERR_FILENO) ::close(null_fd);
    // Both streams go to the same write end, so with both captured their output interleaves in one
    // stream.
    if (options.capture_stdout && ::dup2(pipe_fds[1], STDOUT_FILENO) < 0) ::_exit(127);
    if (options.capture_stderr && ::dup2(pipe_fds[1], STDERR_FILENO) < 0) ::_exit(127);
    // This runs after the descriptors are set up; every failure before execve ends the child with
    // status 127.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(program_path.c_str(), args.data(), env.data());
    ::_exit(127);
  }
  // The parent drops its write end, so the read end reaches its end once the child and anything it
  // started have closed theirs.
  if (capture) ::close(pipe_fds[1]);
  // pipe_fds[0] is still -1 when nothing is captured, so ReadLine then fails at once and ReadAll
  // gives nothing.
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, pipe_fds[0]));
}

ChildProcess::~ChildProcess() { Kill(); }

// Buffered lines are handed out even after the output has ended. A last line without a line feed
// is never returned here; only ReadAll gives it.
Result<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    std::size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (output_fd_ < 0) return kovobus::Failf("the output has ended");
    // Rounding up keeps a remainder below 1ms from becoming a poll of 0 that returns at once.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kovobus::Failf("no line within {}ms", timeout.count());
    pollfd pfd{output_fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    // EINTR loops again with the remaining time recomputed.
    if (ready < 0 && errno != EINTR) return kovobus::Failf("poll: {}", Errno());
    // POLLHUP at the end also counts as ready; ReadChunk then reads 0 bytes and closes.
    if (ready > 0) ReadChunk();
  }
}

// Blocks until every writer has closed, then hands out the buffer and empties it.
std::string ChildProcess::ReadAll() {
  while (output_fd_ >= 0) ReadChunk();
  return std::exchange(buffered_, {});
}

void ChildProcess::ReadChunk() {
  char chunk[4096];
  ssize_t n;
  do {
    n = ::read(output_fd_, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  // Zero (end of output) and any error other than EINTR both end the output for good.
  if (n > 0) {
    buffered_.append(chunk, static_cast<std::size_t>(n));
    return;
  }
  ::close(output_fd_);
  output_fd_ = -1;
}

int ChildProcess::Wait() {
  while (!reaped_) {
    // Any error other than EINTR, such as ECHILD, also ends the loop, so Wait never blocks twice.
    if (::waitpid(pid_, &status_, 0) == pid_ || errno != EINTR) reaped_ = true;
  }
  return status_;
}

void ChildProcess::Signal(int signal) {
  // After reaping, the pid may belong to another process, so nothing is sent.
  if (!reaped_) ::kill(pid_, signal);
}

void ChildProcess::Kill() {
  // A child that has exited but is not yet reaped still accepts the signal harmlessly, and Wait
  // then reaps it.
  if (!reaped_) ::kill(pid_, SIGKILL);
  Wait();
  if (output_fd_ >= 0) {
    ::close(output_fd_);
    output_fd_ = -1;
  }
}

const std::vector<std::string>& ProxyVariables() {
  static const std::vector<std::string> names = {"http_proxy",  "https_proxy", "HTTP_PROXY",
                                                 "HTTPS_PROXY", "all_proxy",   "ALL_PROXY",
                                                 "no_proxy",    "NO_PROXY"};
  return names;
}

// An exit with 3 gives "exit status 3". A status that is neither an exit nor a kill, such as a
// stop, is shown raw.
std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

Result<std::string> RunCommand(const std::vector<std::string>& argv) {
  auto child = ChildProcess::Start(argv, {.capture_stdout = true, .capture_stderr = true});
  if (!child) return kovobus::Fail(child.error());
  // The output is read to its end before waiting, so a child that fills the pipe is never left
  // blocked while the parent waits for it.
  std::string output = (*child)->ReadAll();
  int status = (*child)->Wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return kovobus::Failf("{} failed ({}): {}", argv[0], DescribeWaitStatus(status), output);
  }
  return output;
}

}  // namespace testing_support
