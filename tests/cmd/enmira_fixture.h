// The built `enmira` program run as a hub runs it: a process of its own in a
// working directory of its own, with the shipped defaults laid over with the
// test's broker (a real mosquitto), supplier (the supplier peer), log file and
// short intervals. The test talks to it only as the hub and the supplier do:
// commands and events on the bus, the peer's view of the supplier side, and
// the files the program writes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/bus.h"
#include "cmd/program_log.h"
#include "support/child_process.h"
#include "support/file_follower.h"
#include "support/mosquitto.h"
#include "support/supplier_peer.h"
#include "support/temp_dir.h"

namespace enmira::cmdtest {

using namespace std::chrono_literals;
using nlohmann::json;

class EnmiraTest : public ::testing::Test {
 protected:
  static constexpr const char* kHome = "home-1";
  static constexpr const char* kRefreshToken = "refresh-3d1f0c9a7b5e";

  void SetUp() override;
  // A program still running is stopped; it must end with status 0.
  void TearDown() override;

  // The working directory, its files and the log file.
  const std::filesystem::path& Work() const { return work_; }
  std::filesystem::path LogFile() const { return work_ / "log" / "enmira.log"; }
  std::filesystem::path HubFile() const { return dir_ / "hub.json"; }

  // The shipped defaults/config.json with the test's values.
  json TestDefaults() const;
  // Installs defaults/ (the shipped files), config.json being TestDefaults()
  // with `patch` merged over it (RFC 7386).
  void InstallDefaults(const json& patch = json::object());
  // data/config.json as the program left it.
  json DataConfig() const;

  // Starts the program and waits until it has started its service and
  // catches its stop signals.
  void Start();
  // Starts the program without waiting for anything.
  void Launch();
  // Sends `signal`, then waits for the end; gives the wait status. What the
  // program wrote to its standard output and error is in Output().
  int Stop(int signal = SIGTERM);
  // Waits for the program to end by itself; gives the wait status.
  int WaitForExit();
  bool Running() const { return adapter_ != nullptr; }
  // What the programs started by this test wrote to their standard output
  // and error (the log before logging is set up, and the sanitizers' reports).
  const std::string& Output() const { return output_; }

  // The index of the first log line at or after `from` whose entry `match`
  // accepts, waiting for it; fails the test and gives nothing on a time-out.
  std::optional<std::size_t> WaitForLog(const std::function<bool(const LogEntry&)>& match,
                                        std::size_t from = 0, std::string_view what = "");
  // ... whose level and text are `level` and `text`.
  std::optional<std::size_t> WaitForLogLine(const std::string& level, const std::string& text,
                                            std::size_t from = 0);
  // ... whose text starts with `prefix`.
  std::optional<std::size_t> WaitForLogPrefix(const std::string& prefix, std::size_t from = 0);
  // The position after every log line written so far.
  std::size_t LogMark() { return log_->Lines().size(); }
  const std::vector<std::string>& LogLines() { return log_->Lines(); }

  // kHome as the supplier serves it, with a live meter reader.
  static json AccountHome();
  // The hub's authorisation of a new installation for an account with the
  // one home kHome: the tokens, then the choice of the home. Ends when the
  // peer has the home's live subscription.
  void Authorize();

  testing_support::TempDir dir_;
  // The program's command line and working directory.
  std::vector<std::string> command_;
  std::filesystem::path work_;
  testing_support::Mosquitto broker_;
  std::unique_ptr<testing_support::SupplierPeer> peer_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<testing_support::FileFollower> log_;

 private:
  // Reads the program's output until it ends or `deadline`; whether it ended.
  bool DrainOutput(std::chrono::steady_clock::time_point deadline);
  bool CatchesStopSignals() const;

  std::unique_ptr<testing_support::ChildProcess> adapter_;
  std::string output_;
};

}  // namespace enmira::cmdtest
