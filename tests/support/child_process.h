// Child processes for tests: peers and tools started with fork/exec.
//
// A child never outlives the test: it is killed and reaped when its object
// goes, and the kernel kills it (SIGKILL) when the thread that started it
// ends, also when the test process crashes or is killed. So start children
// from a thread that outlives them, such as the test's own thread.
//
// A ChildProcess is used from one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kovobus/util/error.h"

namespace testing_support {

class ChildProcess {
 public:
  struct Options {
    // Standard output goes to ReadLine/ReadAll instead of the test's own.
    bool capture_stdout = false;
    // Standard error goes there too (it stays the test's own otherwise).
    bool capture_stderr = false;
    // "NAME=value" entries added to the test's own environment (they take
    // precedence over the same names there).
    std::vector<std::string> environment = {};
    // Names left out of the test's own environment (entries of `environment`
    // are kept), such as ProxyVariables().
    std::vector<std::string> unset_environment = {};
    // The child's current directory; empty: the test's own.
    std::filesystem::path working_directory = {};
  };

  // Runs argv[0], looked up in PATH when it has no slash (a relative path is
  // taken from the test's own directory, also with `working_directory`), with
  // standard input from /dev/null and the environment `options` make. Fails
  // when the program cannot be found or started; a working directory that
  // cannot be entered ends the child with status 127.
  static kovobus::Result<std::unique_ptr<ChildProcess>> Start(const std::vector<std::string>& argv,
                                                              Options options);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // One line of captured output without its line feed. Fails when the output
  // ends first or no line is complete within `timeout`.
  kovobus::Result<std::string> ReadLine(std::chrono::milliseconds timeout);

  // The rest of the captured output, up to its end.
  std::string ReadAll();

  // Waits for the child to end; its wait status as waitpid(2) gives it.
  int Wait();

  // Sends `signal` to the child unless it has been reaped.
  void Signal(int signal);

  // Kills the child with SIGKILL unless it has ended, and reaps it.
  void Kill();

 private:
  ChildProcess(pid_t pid, int output_fd) : pid_(pid), output_fd_(output_fd) {}

  // Reads once from the output into buffered_ (blocking); closes it at its end.
  void ReadChunk();

  pid_t pid_;
  int output_fd_;  // -1 when nothing is captured or after the end
  bool reaped_ = false;
  int status_ = 0;
  std::string buffered_;  // captured output read but not yet handed out
};

// The variables through which libcurl (and most other clients) pick a proxy.
// A program under test that talks to a loopback peer is started without them,
// so that a proxy of the machine it runs on cannot come in between.
const std::vector<std::string>& ProxyVariables();

// "exit status N" or "killed by signal N".
std::string DescribeWaitStatus(int status);

// Runs a command to its end and gives its standard output and error. Fails,
// with that output in the text, unless it exits with status 0.
kovobus::Result<std::string> RunCommand(const std::vector<std::string>& argv);

}  // namespace testing_support
