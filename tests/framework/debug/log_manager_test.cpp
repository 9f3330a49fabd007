/*
 * Tests the log manager. InitializeLogger applies the stored level, revert deadline, format and
 * file to the process logger through a config store. LogManager() returns the object whose setters
 * change those settings, and LogCommandsTest drives the matching commands over a broker and the
 * router. The fixture keeps the record in memory behind a real DefaultStore whose Nth save can be
 * made to fail, a manual clock fixed at kNow, and an output that captures every line. The order in
 * which the level and the deadline are stored, and what remains after a failed save, are central
 * to most cases. TearDown restores the level, the output and the text formatter for later tests.
 */
#include "framework/debug/log_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "framework/config/default_store.h"
#include "framework/router/router.h"
#include "kovobus/mqtt_transport.h"
#include "kovobus/util/log_format.h"
#include "support/mosquitto.h"
#include "support/temp_dir.h"

namespace plinth::debug {
namespace {

namespace fs = std::filesystem;
namespace log = kovobus::log;
using namespace std::chrono_literals;
using kovobus::Result;
using kovobus::TimePoint;
using testing_support::Mosquitto;
using testing_support::MqttTestClient;
using testing_support::TempDir;

// Bounds the broker start and the wait for each reply.
constexpr auto kWait = 10s;
// Commands are published on kAdCmd, and replies are expected on kAdEvt.
const std::string kAdCmd = "pt:j1/mt:cmd/rt:ad/rn:enmira/ad:1";
const std::string kAdEvt = "pt:j1/mt:evt/rt:ad/rn:enmira/ad:1";
// 2024-05-01T10:30:45Z
const TimePoint kNow = TimePoint(1714559445s);

// Keeps every line written to it.
class LinesOutput final : public log::Output {
 public:
  void Write(std::string_view line) override {
    // Logging threads write while the test reads, so every access takes the mutex.
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller reads it without holding the lock.
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The JSON lines of a log file or output; a line that is not one JSON object
// fails the test.
std::vector<nlohmann::json> Parse(const std::vector<std::string>& lines) {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines) {
    // Parsing without exceptions yields a discarded value on bad input, which is not an object, so
    // a bad line is reported as a failure and not thrown.
    auto j = nlohmann::json::parse(line, nullptr, false);
    EXPECT_TRUE(j.is_object()) << "torn or foreign line: " << line;
    out.push_back(std::move(j));
  }
  return out;
}

std::vector<std::string> FileLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "<level> <msg>" of each JSON line, and the error field when there is one.
std::vector<std::string> Texts(const std::vector<nlohmann::json>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    // value() with a default gives empty text for a missing field instead of throwing.
    std::string text = e.value("level", "") + " " + e.value("msg", "");
    if (e.contains("error")) text += " error=" + e["error"].get<std::string>();
    out.push_back(std::move(text));
  }
  return out;
}

// A framework record in memory behind a real DefaultStore whose saves can be
// made to fail, an injected clock, and the process logger put back as it was
// afterwards. The record's log format is "json" so that lines can be read back.
class LogManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // SetOutput returns the previous output, which TearDown puts back.
    previousOutput_ = log::SetOutput(lines_);
    record_.LogFormat = "json";
    record_.LogLevel = "info";
  }

  void TearDown() override {
    log::SetLevel(previousLevel_);
    log::SetOutput(previousOutput_);
    log::SetFormatter(log::FormatterFor("text"));
  }

  std::vector<std::string> Lines() const { return Texts(Parse(lines_->Lines())); }

  TempDir dir_;
  kovobus::ManualClock clock_{kNow};
  config::Default record_ = config::NewDefault("/w", "/w");
  std::atomic<int> saves_{0};
  // Compared with the incremented saves_, so failSave_ = saves_ + 1 fails the next save; 0 never
  // matches because the first save counts as 1.
  std::atomic<int> failSave_{0};  // saves count from 1; this one fails (0: none)
  std::shared_ptr<config::DefaultStore> store_ =
      config::NewDefaultStore([this]() -> config::Default& { return record_; },
                              [this]() -> Result<> {
                                // A single atomic increment, so each save gets its own number even
                                // across threads.
                                if (++saves_ == failSave_) return kovobus::Failf("disk full");
                                return {};
                              },
                              clock_);
  std::shared_ptr<LinesOutput> lines_ = std::make_shared<LinesOutput>();

 private:
  // Read when the fixture is constructed, before SetUp changes anything.
  log::Level previousLevel_ = log::GetLevel();
  std::shared_ptr<log::Output> previousOutput_;
};

TEST_F(LogManagerTest, StartAppliesTheStoredLevelAndItsDeadline) {
  const std::string reverted = "info [plinth] Log level reverted to info: revert deadline elapsed";
  struct Case {
    std::string name;
    std::string level;
    TimePoint deadline;
    log::Level want;
    std::string storedAfter;
    TimePoint deadlineAfter;
    std::vector<std::string> lines;
  };
  // A revert happens only when the stored level is more verbose than info and the deadline is at
  // or before now: kNow - 1s and kNow both revert, kNow + 1s keeps trace, and the zero time means
  // no deadline. "warn" is not raised, so its passed deadline is left alone. Level names are
  // case-insensitive ("DEBUG"). An unparsable level falls back to info and leaves the store as it
  // was.
  const std::vector<Case> cases = {
      {"raised, deadline passed",
       "trace",
       kNow - 1s,
       log::Level::kInfo,
       "info",
       kovobus::kZeroTime,
       {reverted}},
      {"raised, deadline now",
       "DEBUG",
       kNow,
       log::Level::kInfo,
       "info",
       kovobus::kZeroTime,
       {reverted}},
      {"raised, deadline ahead", "trace", kNow + 1s, log::Level::kTrace, "trace", kNow + 1s, {}},
      {"raised, no deadline",
       "debug",
       kovobus::kZeroTime,
       log::Level::kDebug,
       "debug",
       kovobus::kZeroTime,
       {}},
      {"not raised, deadline passed", "warn", kNow - 1h, log::Level::kWarn, "warn", kNow - 1h, {}},
      {"unparsable",
       "loud",
       kNow - 1h,
       log::Level::kInfo,
       "loud",
       kNow - 1h,
       {"warning [plinth] Invalid log level \"loud\", falling back to info"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_->Clear();
    // Starting each case at error level shows that InitializeLogger set the level, instead of info
    // carrying over from the previous case.
    log::SetLevel(log::Level::kError);
    record_.LogLevel = c.level;
    record_.LogRevertAt = c.deadline;

    // No log file stored: the lines stay in this test's output.
    auto started = InitializeLogger(store_, clock_);
    // The missing file is reported only after the level has been applied, as the checks below
    // show.
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().Text(), "log file not set");

    EXPECT_EQ(log::GetLevel(), c.want);
    EXPECT_EQ(store_->Level(), c.storedAfter);
    EXPECT_EQ(store_->LogRevertAt(), c.deadlineAfter);
    EXPECT_EQ(Lines(), c.lines);
  }
}

TEST_F(LogManagerTest, StartRevertStoreFailures) {
  record_.LogLevel = "trace";
  record_.LogRevertAt = kNow - 1s;

  // Storing "info" fails: the error ends the revert, the stored level stays
  // in memory as info for the next save and the logger is left alone.
  failSave_ = 1;
  log::SetLevel(log::Level::kError);
  (void)InitializeLogger(store_, clock_);
  // The logger keeps the error level set just before, and no line is written, not even the revert
  // notice.
  EXPECT_EQ(log::GetLevel(), log::Level::kError);
  EXPECT_TRUE(Lines().empty());

  // Clearing the deadline fails: logged, and the revert goes on.
  log::SetLevel(log::Level::kInfo);  // as at process start
  record_.LogLevel = "trace";
  record_.LogRevertAt = kNow - 1s;
  saves_ = 0;
  // Save 1 (the level info) succeeds and save 2 (clearing the deadline) fails, so the warning
  // comes before the revert line.
  failSave_ = 2;
  (void)InitializeLogger(store_, clock_);
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);
  EXPECT_EQ(Lines(),
            (std::vector<std::string>{
                "warning [plinth] failed to clear log revert state on startup error=disk full",
                "info [plinth] Log level reverted to info: revert deadline elapsed"}));
}

TEST_F(LogManagerTest, SetLevelStoresTheDeadlineBeforeTheLevel) {
  (void)InitializeLogger(store_, clock_);
  auto manager = LogManager();

  // A failed deadline store keeps the logger and the stored level as they were.
  failSave_ = saves_ + 1;
  auto failed = manager->SetLevel("debug");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "disk full");
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);
  EXPECT_EQ(store_->Level(), "info");

  // A stored revert timeout sets the deadline.
  failSave_ = 0;
  ASSERT_TRUE(manager->SetRevertTimeout(30min).has_value());
  // The mixed-case name is stored in lower case. The deadline is the manual clock's now plus the
  // 30min timeout, which the message prints as "30m0s".
  ASSERT_TRUE(manager->SetLevel("Trace").has_value());
  EXPECT_EQ(store_->Level(), "trace");
  EXPECT_EQ(store_->LogRevertAt(), kNow + 30min);
  EXPECT_EQ(Lines().back(),
            "info [plinth] Log level updated to trace; will revert to info on next startup after "
            "30m0s");

  // The longest timeout holds the deadline at the last instant there is.
  ASSERT_TRUE(manager->SetRevertTimeout(kovobus::Nanos::max()).has_value());
  // The set deadline is recomputed from the new timeout, and adding the largest duration saturates
  // at the largest time instead of wrapping.
  EXPECT_EQ(store_->LogRevertAt(), TimePoint::max());

  // Lowering the level when the deadline cannot be cleared logs and goes on.
  failSave_ = saves_ + 2;
  ASSERT_TRUE(manager->SetLevel("warning").has_value());
  EXPECT_EQ(log::GetLevel(), log::Level::kWarn);
  EXPECT_EQ(store_->Level(), "warning");
  EXPECT_EQ(Lines().back(),
            "warning [plinth] failed to clear log revert state; startup recovery will retry "
            "error=disk full");
}

TEST_F(LogManagerTest, SetFileFailuresChangeNothing) {
  const fs::path first = dir_ / "first.log";
  // Starting with a working file lets each failing case show that the file in use stays in place.
  record_.LogFile = first.string();
  ASSERT_TRUE(InitializeLogger(store_, clock_).has_value());
  auto manager = LogManager();
  // A plain file where a directory is needed makes mkdir fail with "Not a directory", and an
  // existing directory cannot be opened as the log file.
  std::ofstream(dir_ / "plain") << "x";
  fs::create_directory(dir_ / "dir");

  struct Case {
    std::string path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "log file not set"},
      {(dir_ / "plain/sub/app.log").string(), "create log dir=" + (dir_ / "plain/sub").string() +
                                                  " err: mkdir " + (dir_ / "plain").string() +
                                                  ": Not a directory"},
      {(dir_ / "dir").string(), "open log file=" + (dir_ / "dir").string() + " err: open " +
                                    (dir_ / "dir").string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = manager->SetFile(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_EQ(store_->LogFile(), first.string());
  }
  // After all the failures, lines still reach the first file.
  log::Infof("still here");
  EXPECT_EQ(Texts(Parse(FileLines(first))).back(), "info still here");
}

TEST_F(LogManagerTest, SetFileCreatesDirectoriesAndFileWithTheirModes) {
  // A fixed umask of 022 makes the created modes predictable: 0755 for directories and 0644 for
  // the file. The old mask is restored right after.
  const mode_t previousMask = ::umask(022);
  const fs::path path = dir_ / "a/b/app.log";
  (void)InitializeLogger(store_, clock_);
  ASSERT_TRUE(LogManager()->SetFile(path.string()).has_value());
  ::umask(previousMask);

  EXPECT_EQ(store_->LogFile(), path.string());
  for (const auto& [p, mode] : std::vector<std::pair<fs::path, mode_t>>{
           {dir_ / "a", 0755}, {dir_ / "a/b", 0755}, {path, 0644}}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, mode) << p;
  }
  log::Infof("to the file");
  EXPECT_EQ(Texts(Parse(FileLines(path))), std::vector<std::string>{"info to the file"});
}

// Whether this process holds `path` open.
bool IsOpen(const fs::path& path) {
  // Each entry in /proc/self/fd is a link to an open file. The error_code overload keeps an entry
  // that vanishes while iterating, such as the iterator's own descriptor, from throwing.
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec) == path) return true;
  }
  return false;
}

TEST_F(LogManagerTest, SwitchingTheFileClosesThePreviousWriterAndLogsWhatWentWrong) {
  const fs::path first = dir_ / "first.log";
  const fs::path second = dir_ / "second.log";
  record_.LogFile = first.string();
  ASSERT_TRUE(InitializeLogger(store_, clock_).has_value());
  auto manager = LogManager();
  ASSERT_TRUE(IsOpen(first));

  // A device that is always full: the line cannot be written out, and
  // closing the writer says so.
  ASSERT_TRUE(manager->SetFile("/dev/full").has_value());
  EXPECT_FALSE(IsOpen(first));
  log::Infof("lost on a full disk");
  ASSERT_TRUE(manager->SetFile(second.string()).has_value());
  // The failed close of /dev/full is logged to the new file as its only line, and /dev/full is no
  // longer held.
  auto lines = Texts(Parse(FileLines(second)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], testing::StartsWith("error close previous log output err: close log "
                                            "file=/dev/full err: "));
  EXPECT_FALSE(IsOpen("/dev/full"));
}

TEST_F(LogManagerTest, SwitchingTheFileWhileThreadsLogLosesAndTearsNoLine) {
  const fs::path first = dir_ / "first.log";
  const fs::path second = dir_ / "second.log";
  record_.LogFile = first.string();
  ASSERT_TRUE(InitializeLogger(store_, clock_).has_value());

  // Four threads log lines tagged with thread and index. The latch opens once each thread has
  // written kBefore lines, then the file is switched while they keep logging.
  constexpr int kThreads = 4;
  constexpr int kBefore = 200;  // lines each thread writes before the switch
  constexpr int kAfter = 200;   // and after it (the first may still reach the old file)
  std::latch logging(kThreads);
  std::atomic<bool> switched{false};
  std::vector<int> written(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        int after = 0;
        int i = 0;
        for (;; ++i) {
          log::With({{"t", t}, {"i", i}}).Infof("line");
          if (i + 1 == kBefore) logging.count_down();
          // Lines after the switch are counted only once the flag is seen, and each thread stops
          // after kAfter of them.
          if (switched.load() && ++after == kAfter) break;
        }
        // Total lines this thread logged, since i is the index of its last line.
        written[t] = i + 1;
      });
    }
    logging.wait();
    EXPECT_TRUE(LogManager()->SetFile(second.string()).has_value());
    // The jthreads join when this block ends, so both files are read only after every thread has
    // finished.
    switched = true;
  }

  const auto firstLines = FileLines(first);
  const auto secondLines = FileLines(second);
  EXPECT_GE(firstLines.size(), std::size_t{kThreads * kBefore});
  EXPECT_GE(secondLines.size(), std::size_t{kThreads * (kAfter - 1)});
  std::map<std::pair<int, int>, int> seen;
  for (const auto& lines : {firstLines, secondLines}) {
    // Counts each (thread, index) across both files; Parse already fails any torn line.
    for (const auto& e : Parse(lines)) seen[{e["t"].get<int>(), e["i"].get<int>()}]++;
  }
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    total += written[t];
    for (int i = 0; i < written[t]; ++i) {
      ASSERT_EQ((seen[{t, i}]), 1) << "thread " << t << " line " << i;
    }
  }
  // Every line was seen exactly once and no unexpected key appeared, so nothing was lost, doubled
  // or invented.
  EXPECT_EQ(seen.size(), total);
}

// The eight commands through a real broker and the router.
class LogCommandsTest : public LogManagerTest {
 protected:
  void SetUp() override {
    LogManagerTest::SetUp();
    // The file sits in a logs directory that does not exist yet, so InitializeLogger must create
    // it.
    record_.LogFile = logFile_.string();
    ASSERT_TRUE(InitializeLogger(store_, clock_).has_value());
    transport_ =
        kovobus::NewMqttTransport(broker_.Uri(), "log-commands-test", "", "", true, 1, 1, nullptr);
    ASSERT_TRUE(transport_->Start(kWait).has_value());
    // The transport listens on the command topic so the router receives commands, and the peer
    // listens to every event topic to read the replies.
    ASSERT_TRUE(transport_->Subscribe(kAdCmd).has_value());
    peer_.Subscribe("pt:j1/mt:evt/#");
    router_ = NewRouter(*transport_, "main_router", Route("enmira"));
    ASSERT_TRUE(router_->Start().has_value());
  }

  void TearDown() override {
    // The router is stopped before the transport it uses, and the logger is restored last.
    if (router_) (void)router_->Stop();
    if (transport_) transport_->Stop();
    LogManagerTest::TearDown();
  }

  struct Command {
    std::string type;
    std::string value;  // as JSON
    std::string replyType;
    std::string replyValue;  // the error text when replyType is "evt.error.report"
    std::string valueType = "string";
    std::string service = "enmira";
  };

  void Send(const Command& c, const std::string& uid) {
    // The message JSON is built by hand with c.value inserted as it is, so the value must already
    // be valid JSON text.
    peer_.Publish(kAdCmd, "{\"type\":\"" + c.type + "\",\"serv\":\"" + c.service +
                              "\",\"val_t\":\"" + c.valueType + "\",\"val\":" + c.value +
                              ",\"tags\":null,\"props\":null,\"ver\":\"1\",\"corid\":\"\","
                              "\"ctime\":\"2024-05-01T10:30:45Z\",\"uid\":\"" +
                              uid + "\"}");
  }

  // Sends each command and checks its answer.
  void Run(const std::vector<Command>& commands) {
    for (const Command& c : commands) {
      SCOPED_TRACE(c.type + " " + c.value);
      // A fresh uid per command lets each reply be matched by its corid.
      const std::string uid = "req-" + std::to_string(++sent_);
      Send(c, uid);
      auto m = peer_.Receive(kWait);
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->topic, kAdEvt);
      auto reply = nlohmann::json::parse(m->payload);
      EXPECT_EQ(reply["corid"], uid);
      EXPECT_EQ(reply["serv"], "enmira");
      EXPECT_EQ(reply["type"], c.replyType);
      // val_t is "string" for every reply, error reports included.
      EXPECT_EQ(reply["val_t"], "string");
      if (c.replyType == "evt.error.report") {
        EXPECT_EQ(reply["props"]["msg"], c.replyValue);
      } else {
        EXPECT_EQ(reply["val"], c.replyValue);
      }
    }
  }

  std::vector<std::string> LogLines() const { return Texts(Parse(FileLines(logFile_))); }

  // The raw log file line that contains `text`.
  std::string LineWith(std::string_view text) const {
    for (const auto& line : FileLines(logFile_)) {
      if (line.find(text) != std::string::npos) return line;
    }
    ADD_FAILURE() << "no log line with " << text;
    return "";
  }

  const fs::path logFile_ = dir_ / "logs/enmira.log";
  Mosquitto broker_;
  MqttTestClient peer_{broker_};
  std::shared_ptr<kovobus::MqttTransport> transport_;
  std::unique_ptr<Router> router_;
  int sent_ = 0;
};

TEST_F(LogCommandsTest, Level) {
  // A get sends a null value under val_t "null". Raising to debug sets a deadline 168h ahead, the
  // default revert timeout reported in RevertTimeout.
  Run({
      {"cmd.log.get_level", "null", "evt.log.level_report", "info", "null"},
      {"cmd.log.set_level", "\"DEBUG\"", "evt.log.level_report", "debug"},
  });
  EXPECT_EQ(log::GetLevel(), log::Level::kDebug);
  EXPECT_EQ(store_->Level(), "debug");
  EXPECT_EQ(store_->LogRevertAt(), kNow + 168h);
  const std::string updated =
      "info [plinth] Log level updated to debug; will revert to info on next startup after "
      "168h0m0s";
  // Exactly one such line, so the update is logged once.
  EXPECT_EQ(std::ranges::count(LogLines(), updated), 1);

  // An unknown level name and an int value are both refused, and the level stays debug.
  Run({
      {"cmd.log.set_level", "\"verbose\"", "evt.error.report",
       "log: invalid level \"verbose\": not a valid log level: \"verbose\""},
      {"cmd.log.set_level", "5", "evt.error.report", "invalid value=5 type=string exp=int64",
       "int"},
  });
  EXPECT_EQ(log::GetLevel(), log::Level::kDebug);

  // Another service's command is not answered: the next reply is the one to
  // the command that follows it.
  Send({"cmd.log.set_level", "\"trace\"", "", "", "string", "other"}, "other");
  Run({
      {"cmd.log.get_level", "null", "evt.log.level_report", "debug", "null"},
      {"cmd.log.set_level", "\"warn\"", "evt.log.level_report", "warning"},
      {"cmd.log.set_level", "\"info\"", "evt.log.level_report", "info"},
  });
  EXPECT_EQ(log::GetLevel(), log::Level::kInfo);
  EXPECT_EQ(store_->LogRevertAt(), kovobus::kZeroTime);
  EXPECT_EQ(LogLines().back(), "info [plinth] Log level updated to info");
}

TEST_F(LogCommandsTest, RevertTimeout) {
  // Zero and negative timeouts are refused, and "90m" is reported in the normalized form
  // "1h30m0s".
  Run({
      {"cmd.log.get_revert_timeout", "null", "evt.log.revert_timeout_report", "168h0m0s", "null"},
      {"cmd.log.set_revert_timeout", "\"0s\"", "evt.error.report",
       "log: revert timeout must be positive"},
      {"cmd.log.set_revert_timeout", "\"-5m\"", "evt.error.report",
       "log: revert timeout must be positive"},
      {"cmd.log.set_revert_timeout", "\"abc\"", "evt.error.report",
       "log: failed to parse revert timeout \"abc\": " +
           kovobus::ParseDuration("abc").error().Text()},
      {"cmd.log.set_revert_timeout", "90", "evt.error.report",
       "invalid value=90 type=string exp=int64", "int"},
      // No deadline is set: none is made.
      {"cmd.log.set_revert_timeout", "\"90m\"", "evt.log.revert_timeout_report", "1h30m0s"},
      {"cmd.log.get_revert_timeout", "null", "evt.log.revert_timeout_report", "1h30m0s", "null"},
  });
  EXPECT_EQ(store_->LogRevertTimeout(), 90min);
  EXPECT_EQ(store_->LogRevertAt(), kovobus::kZeroTime);

  Run({{"cmd.log.set_level", "\"debug\"", "evt.log.level_report", "debug"}});
  // Raising the level uses the stored 90min timeout for the new deadline.
  EXPECT_EQ(store_->LogRevertAt(), kNow + 90min);

  // A set deadline moves to now + the new timeout.
  clock_.Advance(10min);
  Run({{"cmd.log.set_revert_timeout", "\"2h\"", "evt.log.revert_timeout_report", "2h0m0s"}});
  EXPECT_EQ(store_->LogRevertAt(), kNow + 10min + 2h);
}

TEST_F(LogCommandsTest, Format) {
  // Any text is accepted as a format and stored as given.
  Run({
      {"cmd.log.get_format", "null", "evt.log.format_report", "json", "null"},
      {"cmd.log.set_format", "\"xml\"", "evt.log.format_report", "xml"},
      {"cmd.log.get_format", "null", "evt.log.format_report", "xml", "null"},
  });
  EXPECT_EQ(store_->Format(), "xml");
  // Any unknown format is the coloured text form.
  const std::string xml = LineWith("[plinth] Log format updated to xml");
  // The line starts with a terminal escape sequence, which marks the coloured form.
  EXPECT_TRUE(xml.starts_with("\x1b[")) << xml;

  Run({{"cmd.log.set_format", "\"ostrev\"", "evt.log.format_report", "ostrev"}});
  const std::string ostrev = LineWith("[plinth] Log format updated to ostrev");
  EXPECT_TRUE(ostrev.ends_with(" I [plinth] Log format updated to ostrev")) << ostrev;

  // A bool value is refused by type, and the stored format stays as it was.
  Run({{"cmd.log.set_format", "true", "evt.error.report", "invalid value=true type=string exp=bool",
        "bool"}});
  EXPECT_EQ(store_->Format(), "ostrev");
}

TEST_F(LogCommandsTest, File) {
  const std::string refused = "log file must be a plain file name, not a path: ";
  // Only a bare file name is accepted: anything with a slash, ".", "..", or the empty string is
  // refused, and the error ends with the value as sent.
  Run({
      {"cmd.log.get_file", "null", "evt.log.file_report", logFile_.string(), "null"},
      {"cmd.log.set_file", "\"logs/app.log\"", "evt.error.report", refused + "logs/app.log"},
      {"cmd.log.set_file", "\"..\"", "evt.error.report", refused + ".."},
      {"cmd.log.set_file", "\".\"", "evt.error.report", refused + "."},
      {"cmd.log.set_file", "\"/\"", "evt.error.report", refused + "/"},
      {"cmd.log.set_file", "\"app.log/\"", "evt.error.report", refused + "app.log/"},
      {"cmd.log.set_file", "\"\"", "evt.error.report", refused},
  });
  // None of the refused commands changed the stored file.
  EXPECT_EQ(store_->LogFile(), logFile_.string());

  // A plain name is opened in the current directory.
  const fs::path previousDir = fs::current_path();
  // A plain name resolves against the current directory, so it is changed to the temporary
  // directory and restored afterwards.
  fs::current_path(dir_.Path());
  Run({
      {"cmd.log.set_file", "\"app.log\"", "evt.log.file_report", "app.log"},
      {"cmd.log.get_file", "null", "evt.log.file_report", "app.log", "null"},
  });
  fs::current_path(previousDir);
  // The update notice goes to the new file only; the old file gets none.
  EXPECT_EQ(Texts(Parse(FileLines(dir_ / "app.log"))).back(),
            "info [plinth] Log file updated to app.log");
  EXPECT_EQ(std::ranges::count(LogLines(), "info [plinth] Log file updated to app.log"), 0);
}

}  // namespace
}  // namespace plinth::debug
