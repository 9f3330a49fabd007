// A terminating guard ends the process: its "panic" event must have reached
// the broker before. The guard runs in a child process, this same test
// program started with the broker's address in its environment and told to
// run only the test below, which then plays the child's part.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/telemetry/telemetry.h"
#include "framework/telemetry/telemetry_fixture.h"
#include "kovobus/util/clock.h"
#include "support/child_process.h"
#include "support/emulation.h"
#include "support/mosquitto.h"

namespace plinth::telemetry::testing {
namespace {

using testing_support::ChildProcess;
using testing_support::Mosquitto;
using testing_support::MqttTestClient;

constexpr const char* kBrokerVariable = "ENMIRA_TEST_PANIC_BROKER";
constexpr const char* kReady = "panic child ready";
constexpr const char* kPanicLogged = "[plinth] Panic in manager_run:";

// The child's part: telemetry over a started transport; on SIGUSR1 a burst
// of publications the broker does not read (it is paused), and a guarded
// task that throws. Ends the process one way or another.
[[noreturn]] void PanicInChild(const std::string& brokerUri) {
  // Blocked before any thread starts, so that only sigwait takes it.
  sigset_t go;
  ::sigemptyset(&go);
  ::sigaddset(&go, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &go, nullptr);

  auto transport = kovobus::NewMqttTransport(brokerUri, "panic-child", "", "", true, 1, 1, nullptr);
  if (!transport->Start(kWait)) ::_exit(3);
  MemoryStore store(kovobus::SystemClock());
  Options options;
  options.poll.firstPoll = 100000h;  // no configuration requests
  auto telemetry = New(transport, "enmira", store.Store(), options);
  if (!telemetry) ::_exit(4);
  std::cout << kReady << std::endl;
  int signo = 0;
  if (::sigwait(&go, &signo) != 0) ::_exit(5);

  // More than the connection's buffers hold: the client sends in order, so
  // the event waits behind these until the broker reads again.
  auto report = kovobus::NewStringMessage("evt.meter.report", "meter_elec",
                                          std::string(64 * 1024, 'x'), {}, {}, nullptr);
  for (int i = 0; i < 160; ++i) {
    if (!transport->PublishToTopic("pt:j1/mt:evt/rt:dev/rn:enmira/ad:1", *report)) ::_exit(6);
  }
  std::thread task([&] {
    RecoverAndEmit(*telemetry, "manager_run", true, [] { throw std::runtime_error("boom"); });
  });
  task.join();  // not reached: the exception ends the process on the task's thread
  ::_exit(7);
}

// Reads the child's output up to a line containing `text`; all of it goes to
// `seen`.
bool ReadUntil(ChildProcess& child, const std::string& text, std::string& seen) {
  for (;;) {
    auto line = child.ReadLine(kWait);
    if (!line) return false;
    seen += *line + "\n";
    if (line->find(text) != std::string::npos) return true;
  }
}

TEST(PanicTest, TerminatingGuardsEventReachesTheBrokerBeforeTheProcessEnds) {
  if (const char* uri = ::getenv(kBrokerVariable)) PanicInChild(uri);

  Mosquitto broker;
  MqttTestClient peer(broker);
  peer.Subscribe(std::string(kDefaultEvtTopic));
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // This very program again (behind the emulator of a cross build, which
  // answers for /proc/self/exe with the program's own path).
  std::vector<std::string> command =
      testing_support::CommandFor(std::filesystem::read_symlink("/proc/self/exe"));
  command.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  auto child = ChildProcess::Start(
      command, {.capture_stdout = true,
                .capture_stderr = true,
                .environment = {std::string(kBrokerVariable) + "=" + broker.Uri()}});
  ASSERT_TRUE(child.has_value()) << child.error().Text();
  std::string output;
  ASSERT_TRUE(ReadUntil(**child, kReady, output)) << output;

  // The child fails while the broker reads nothing; the broker goes on once
  // the failure is logged, which comes before the event.
  broker.Pause();
  ASSERT_EQ(::kill((*child)->Pid(), SIGUSR1), 0);
  const bool logged = ReadUntil(**child, kPanicLogged, output);
  broker.Resume();
  ASSERT_TRUE(logged) << output;
  output += (*child)->ReadAll();
  const int status = (*child)->Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << testing_support::DescribeWaitStatus(status) << "\n" << output;

  auto received = peer.Receive(kWait);
  ASSERT_TRUE(received.has_value()) << output;
  auto msg = nlohmann::json::parse(received->payload);
  EXPECT_EQ(msg["type"], "evt.telemetry.report");
  EXPECT_EQ(msg["serv"], "enmira");
  EXPECT_EQ(msg["val"],
            nlohmann::json::parse(
                R"({"event":"manager_run","domain":"panic","data":{"terminate":true}})"));
}

}  // namespace
}  // namespace plinth::telemetry::testing
