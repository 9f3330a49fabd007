/*
 * A gtest fixture that runs the built program as a child process against a local supplier peer,
 * the broker and a follower of the program's log file. SetUp builds the work folder, the hub file
 * and the defaults, which need the peer's and the broker's addresses. Start launches the program
 * and waits until it has started and catches its stop signals; Stop and WaitForExit end it and
 * collect its output. Log lines are found by index from LogMark, and Authorize drives the hub's
 * auth and config commands up to a subscription at the peer.
 */
#include "cmd/enmira_fixture.h"

#include <fstream>
#include <iostream>
#include <thread>

#include "cmd/build_paths.h"
#include "support/assert_result.h"
#include "support/emulation.h"

namespace enmira::cmdtest {
namespace fs = std::filesystem;

// --- The program -----------------------------------------------------------

void EnmiraTest::SetUp() {
  // The peer starts first because TestDefaults, run from InstallDefaults, reads its URLs.
  auto started = testing_support::SupplierPeer::Start();
  ASSERT_TRUE(started) << started.error().Text();
  peer_ = std::move(*started);
  bus_ = std::make_unique<Bus>(broker_);

  command_ = EnmiraCommand();
  work_ = dir_ / "work";
  fs::create_directories(work_ / "log");
  // The file that info_file in TestDefaults points at.
  std::ofstream(HubFile()) << R"({"hub_id":"hub-e2e","environment":"beta"})";
  log_ = std::make_unique<testing_support::FileFollower>(LogFile());
  InstallDefaults();
}

void EnmiraTest::TearDown() {
  // A test that failed while the peer held a request back must not leave
  // the program's stop waiting for the supplier.
  if (peer_) (void)peer_->ReleaseHeld();
  if (Running()) {
    // A test that leaves the program running still needs it to end cleanly, so exit status 0 is
    // expected here.
    int status = Stop();
    EXPECT_EQ(testing_support::DescribeWaitStatus(status), "exit status 0") << output_;
  }
  if (HasFailure() && log_) {
    // The last entries, without the thread dumps' stacks.
    std::vector<std::string> entries;
    for (const std::string& line : log_->Lines()) {
      if (!ParseLogLine(line).level.empty()) entries.push_back(line);
    }
    std::string tail;
    // At most the last 80 entries: with 200 entries the loop starts at 120.
    for (std::size_t i = entries.size() > 80 ? entries.size() - 80 : 0; i < entries.size(); ++i) {
      tail += entries[i] + "\n";
    }
    std::cerr << "--- the end of the program's log:\n" << tail << "--- its output:\n" << output_;
  }
}

json EnmiraTest::TestDefaults() const {
  json config = json::parse(testing_support::ReadFile(ShippedDefaults() / "config.json"));
  json patch = {
      {"mqtt_server_uri", broker_.Uri()},
      {"info_file", HubFile().string()},
      {"log_file", LogFile().string()},
      {"log_level", "info"},
      // Also the time limit of each request to the supplier.
      {"polling_interval", "5s"},
      {"enmira_gql_url", peer_->GraphqlUrl()},
      {"ws_subscription_url", peer_->WebsocketUrl()},
      {"client_id", "enmira-e2e-client"},
      {"stream",
       {{"initialBackoff", "100ms"},
        {"repeatedBackoff", "200ms"},
        {"finalBackoff", "300ms"},
        {"initialFailureCount", 2},
        {"repeatedFailureCount", 2}}},
  };
  // JSON Merge Patch: nested objects such as stream merge key by key, and a null value would
  // remove a key.
  config.merge_patch(patch);
  return config;
}

void EnmiraTest::InstallDefaults(const json& patch) {
  fs::create_directories(work_ / "defaults");
  fs::copy_file(ShippedDefaults() / "app-manifest.json", work_ / "defaults" / "app-manifest.json",
                fs::copy_options::overwrite_existing);
  json config = TestDefaults();
  // The test's own patch goes on top, so its keys win over the test defaults.
  config.merge_patch(patch);
  std::ofstream(work_ / "defaults" / "config.json") << config.dump(1, '\t');
}

json EnmiraTest::DataConfig() const {
  // Parsed without exceptions: text that is no JSON gives a discarded value that the test can
  // check.
  return json::parse(testing_support::ReadFile(work_ / "data" / "config.json"), nullptr, false);
}

void EnmiraTest::Launch() {
  ASSERT_FALSE(Running()) << "the program is running already";
  // SSL_CERT_FILE names the peer's CA file for the program's environment.
  auto child = testing_support::ChildProcess::Start(
      command_, {.capture_stdout = true,
                 .capture_stderr = true,
                 .environment = {"SSL_CERT_FILE=" + peer_->CaFile().string()},
                 .unset_environment = testing_support::ProxyVariables(),
                 .working_directory = work_});
  ASSERT_TRUE(child) << child.error().Text();
  adapter_ = std::move(*child);
}

void EnmiraTest::Start() {
  // The mark is taken before launching, so an App started line from an earlier run in the same
  // test is not mistaken for this one.
  const std::size_t from = LogMark();
  // A failed ASSERT inside Launch only returns from Launch; ASSERT_NO_FATAL_FAILURE makes Start
  // stop too.
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(WaitForLogLine("I", "[plinth] App started", from));
  // The program catches its stop signals only once it has started; one sent
  // earlier ends it at once. Nothing announces the moment at the default log
  // level, so the kernel's view of the process is read until it shows.
  // Under an emulator that view shows the emulator's own handlers, which
  // catch every signal from the start: there the program, a few steps from
  // catching them when it says it started, is given a moment instead.
  if (testing_support::kUnderEmulator) {
    std::this_thread::sleep_for(testing_support::Scaled(200ms));
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (!CatchesStopSignals()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "SIGINT and SIGTERM are not caught";
    std::this_thread::sleep_for(2ms);
  }
}

bool EnmiraTest::CatchesStopSignals() const {
  // SigCgt: the caught signals, bit n-1 for signal n, in hexadecimal.
  std::ifstream status("/proc/" + std::to_string(adapter_->Pid()) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("SigCgt:")) continue;
    const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
    // SIGINT is 2 and SIGTERM is 15, so the mask is bits 1 and 14, which is 0x4002.
    const unsigned long long stop = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    return (caught & stop) == stop;
  }
  // No SigCgt line counts as not caught, as happens when the status file cannot be opened.
  return false;
}

bool EnmiraTest::DrainOutput(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    auto line = adapter_->ReadLine(left);
    // A line read before the deadline is kept. Getting nothing before the deadline is taken as the
    // end of the output, while getting nothing at the deadline is a timeout and the next pass
    // returns false.
    if (line) {
      output_ += *line + "\n";
    } else if (std::chrono::steady_clock::now() < deadline) {
      output_ += adapter_->ReadAll();  // an unfinished last line
      return true;
    }
  }
}

int EnmiraTest::WaitForExit() {
  if (!Running()) {
    ADD_FAILURE() << "the program is not running";
    return -1;
  }
  if (!DrainOutput(std::chrono::steady_clock::now() + kWait)) {
    ADD_FAILURE() << "the program did not end";
    // Killed on timeout and then still waited for, so the child is reaped either way.
    adapter_->Kill();
  }
  int status = adapter_->Wait();
  adapter_.reset();
  return status;
}

// Sends the signal, then waits as WaitForExit does. The result is a raw wait status, the form
// TearDown passes to DescribeWaitStatus.
int EnmiraTest::Stop(int signal) {
  if (!Running()) {
    ADD_FAILURE() << "the program is not running";
    return -1;
  }
  adapter_->Signal(signal);
  return WaitForExit();
}

std::optional<std::size_t> EnmiraTest::WaitForLog(const std::function<bool(const LogEntry&)>& match,
                                                  std::size_t from, std::string_view what) {
  // Each line is parsed before matching, and the result is the index of the first match at or
  // after from.
  auto at = log_->WaitFor([&](const std::string& line) { return match(ParseLogLine(line)); }, from,
                          kWait);
  // TearDown shows the log's last entries.
  if (!at) ADD_FAILURE() << "no log line " << what << " from line " << from;
  return at;
}

std::optional<std::size_t> EnmiraTest::WaitForLogLine(const std::string& level,
                                                      const std::string& text, std::size_t from) {
  return WaitForLog([&](const LogEntry& e) { return e.level == level && e.text == text; }, from,
                    "'" + level + " " + text + "'");
}

std::optional<std::size_t> EnmiraTest::WaitForLogPrefix(const std::string& prefix,
                                                        std::size_t from) {
  // Any level matches, unlike WaitForLogLine, which needs both the level and the whole text.
  return WaitForLog([&](const LogEntry& e) { return e.text.starts_with(prefix); }, from,
                    "starting '" + prefix + "'");
}

json EnmiraTest::AccountHome() {
  return {{"id", kHome},
          {"type", "HOUSE"},
          {"appNickname", "Flat"},
          {"features", {{"realTimeConsumptionEnabled", true}}},
          {"address", {{"address1", "Main St 1"}}},
          {"size", 80}};
}

void EnmiraTest::Authorize() {
  // The peer lists the home that the config command below selects.
  ASSERT_OK(peer_->SetHomes(json::array({AccountHome()})));
  auto tokens = bus_->Request("cmd.auth.set_tokens", "object",
                              {{"access_token", peer_->Token()},
                               {"token_type", "bearer"},
                               {"expires_in", 3600},
                               {"refresh_token", kRefreshToken},
                               {"scope", json::array({"read"})}});
  ASSERT_TRUE(tokens) << "no answer to cmd.auth.set_tokens";
  // An answer with the right corid may still be of another type, so both its type and its status
  // are checked.
  ASSERT_EQ(tokens->Type(), "evt.auth.status_report") << tokens->envelope;
  ASSERT_EQ(tokens->Value()["status"], "AUTHENTICATED") << tokens->envelope;

  auto configured = bus_->Request("cmd.config.extended_set", "object",
                                  {{"selected_homes", json::array({kHome})}});
  ASSERT_TRUE(configured) << "no answer to cmd.config.extended_set";
  ASSERT_EQ(configured->Type(), "evt.app.config_report") << configured->envelope;
  ASSERT_EQ(configured->Value()["op_status"], "ok") << configured->envelope;

  // Returns only once the peer has seen one subscription from the program.
  ASSERT_OK(peer_->WaitForSubscriptions(1, kWait));
}

}  // namespace enmira::cmdtest
