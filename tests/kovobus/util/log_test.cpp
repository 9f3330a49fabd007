/*
 * Tests the process-wide logger: the level filter, With fields, the ostrev, json and text
 * formatters, a swappable Output and a rotating file output. LogTest fixes the time zone to UTC
 * and installs a ManualClock and a Capture output. Its TearDown restores output, clock, formatter
 * and level, because these settings are global and would otherwise leak into later tests. Capture
 * stores each written line under a mutex, so several threads can log at once.
 */
#include "kovobus/util/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "kovobus/util/log_format.h"
#include "support/temp_dir.h"

namespace kovobus::log {
namespace {

using namespace std::chrono_literals;

class Capture final : public Output {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Routes the process logger to a capture for one test, in UTC, at a fixed time.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stamps are checked as UTC text, so TZ is set and tzset reloads it before anything is
    // formatted.
    setenv("TZ", "UTC", 1);
    tzset();
    // SetOutput returns the output it replaces, which TearDown puts back.
    previous_ = SetOutput(capture_);
    SetClock(&clock_);
    SetLevel(Level::kInfo);
  }
  void TearDown() override {
    SetOutput(previous_);
    // The logger holds a pointer to clock_, which dies with the fixture, so the clock must be
    // cleared here.
    SetClock(nullptr);
    SetFormatter(FormatterFor("text"));
    SetLevel(Level::kInfo);
  }
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::shared_ptr<Output> previous_;
  ManualClock clock_{TimePoint(1709647629s) + 250ms};  // 2024-03-05T14:07:09.25Z
};

TEST_F(LogTest, OstrevLines) {
  SetFormatter(FormatterFor("ostrev"));
  With({{"address", 12}}).Infof("Start manager");
  Warnf("[kovobus] Main msg queue overflow");
  // Fields print after the message sorted by key, whatever order they were given in, and an Error
  // prints as its text.
  With({{"zeta", "z z"}, {"error", Error("boom")}, {"ratio", 0.5}, {"ok", true}})
      .Errorf("failed {}", 1);
  // Trace is the lowest level, so every call below is written.
  SetLevel(Level::kTrace);
  Tracef("t");
  Debugf("d");
  // In this fixture Fatalf and Panicf only write a line; the test carries on after them.
  With({{"k", -3}}).Fatalf("f");
  Panicf("p");
  ASSERT_EQ(capture_->lines.size(), 7u);
  // An ostrev line holds a two-digit year, month-day, time to the second, a one-letter level
  // (FATAL and PANIC in full), the message, then the fields.
  EXPECT_EQ(capture_->lines[0], "24 03-05 14:07:09 I Start manager address=12\n");
  EXPECT_EQ(capture_->lines[1], "24 03-05 14:07:09 W [kovobus] Main msg queue overflow\n");
  EXPECT_EQ(capture_->lines[2],
            "24 03-05 14:07:09 E failed 1 error=boom ok=true ratio=0.5 zeta=z z\n");
  EXPECT_EQ(capture_->lines[3], "24 03-05 14:07:09 T t\n");
  EXPECT_EQ(capture_->lines[4], "24 03-05 14:07:09 D d\n");
  EXPECT_EQ(capture_->lines[5], "24 03-05 14:07:09 FATAL f k=-3\n");
  EXPECT_EQ(capture_->lines[6], "24 03-05 14:07:09 PANIC p\n");

  // The stamp follows the formatter's layout.
  auto formatter = std::make_shared<OstrevFormatter>();
  formatter->TimestampFormat = "%Y-%m-%d %H:%M";
  SetFormatter(formatter);
  Infof("laid out");
  EXPECT_EQ(capture_->lines.back(), "2024-03-05 14:07 I laid out\n");
}

TEST_F(LogTest, JsonLinesSortKeysAndUseSpaceStamp) {
  SetFormatter(FormatterFor("json"));
  // The json form adds level, msg and time as ordinary keys sorted among the fields, with a space
  // between date and time and fractional seconds.
  With({{"topic", "a/\"b\""}, {"count", 3u}, {"error", Error("x")}}).Warnf("[kovobus] hi");
  ASSERT_EQ(capture_->lines.size(), 1u);
  EXPECT_EQ(
      capture_->lines[0],
      R"({"count":3,"error":"x","level":"warning","msg":"[kovobus] hi","time":"2024-03-05 14:07:09.25","topic":"a/\"b\""})"
      "\n");
}

TEST_F(LogTest, TextLinesHaveColourAndFullStamp) {
  SetFormatter(FormatterFor("xml"));  // any unknown format is the text form
  With({{"service", "enmira"}}).Infof("hello");
  ASSERT_EQ(capture_->lines.size(), 1u);
  const std::string& line = capture_->lines[0];
  // The text form colours the level and each field key with ANSI escapes and stamps in ISO form
  // with fractional seconds.
  EXPECT_EQ(line.rfind("\x1b[36mINFO\x1b[0m[2024-03-05T14:07:09.25] hello", 0), 0u) << line;
  EXPECT_NE(line.find("\x1b[36mservice\x1b[0m=enmira\n"), std::string::npos) << line;
}

TEST_F(LogTest, LevelFiltersBeforeFormatting) {
  SetFormatter(FormatterFor("ostrev"));
  int formatted = 0;
  // At kWarn, Info and Debug calls are dropped and only the Errorf line reaches the capture.
  SetLevel(Level::kWarn);
  Infof("hidden {}", (++formatted, 1));  // arguments are evaluated, formatting is not done
  Debugf("hidden");
  Errorf("shown");
  EXPECT_EQ(capture_->lines.size(), 1u);
  EXPECT_TRUE(Enabled(Level::kWarn));
  EXPECT_FALSE(Enabled(Level::kInfo));
}

TEST(LogLevelTest, ParsesNamesIgnoringCase) {
  struct Case {
    const char* text;
    Level level;
    const char* name;
  };
  // Names match in any letter case, both warn and warning are accepted, and LevelName gives
  // warning as the canonical spelling.
  const Case cases[] = {
      {"panic", Level::kPanic, "panic"},    {"FATAL", Level::kFatal, "fatal"},
      {"Error", Level::kError, "error"},    {"warn", Level::kWarn, "warning"},
      {"WARNING", Level::kWarn, "warning"}, {"info", Level::kInfo, "info"},
      {"DEBUG", Level::kDebug, "debug"},    {"trace", Level::kTrace, "trace"},
  };
  for (const Case& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.level);
    EXPECT_EQ(LevelName(*got), c.name);
  }
  // Empty text and near misses such as warnings are refused rather than matched by prefix.
  for (const char* bad : {"", "verbose", "loud", "warnings"}) {
    EXPECT_FALSE(ParseLevel(bad).has_value()) << bad;
  }
}

TEST_F(LogTest, SwappingToRotatingFilesWhileThreadsLogLosesAndTearsNothing) {
  SetFormatter(FormatterFor("ostrev"));
  testing_support::TempDir dir;
  // Four threads write 2000 lines each while the output is switched five times to new rotating
  // files; every line must end up exactly once and whole, in the capture or in one of the files.
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::jthread> writers;
  std::atomic<bool> go{false};
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) Infof("writer={} line={} {}", t, i, std::string(40, 'x'));
    });
  }
  go = true;
  std::vector<std::string> files;
  for (int f = 0; f < 5; ++f) {
    std::string path = (dir / ("log" + std::to_string(f) + ".log")).string();
    // About 80 bytes times 8000 lines is far below 5 MiB, so no file rotates and only the five
    // named files need reading.
    auto out = NewRotatingFileOutput(path, 5 * 1024 * 1024, 4);
    ASSERT_TRUE(out.has_value()) << out.error().Text();
    SetOutput(*out);
    files.push_back(path);
    std::this_thread::sleep_for(2ms);
  }
  // Clearing the vector joins every writer, so all lines are written before the counting starts.
  writers.clear();
  SetOutput(capture_);  // drops the last file writer

  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  auto account = [&](const std::string& line) {
    int t, i;
    ASSERT_EQ(std::sscanf(line.c_str(), "24 03-05 14:07:09 I writer=%d line=%d", &t, &i), 2)
        << line;
    // The length catches torn or merged lines: the fixed prefix, the digits of i, then a space and
    // 40 x characters, which is 41 more bytes.
    ASSERT_EQ(line.size(), std::string("24 03-05 14:07:09 I writer=0 line=").size() +
                               std::to_string(i).size() + 41)
        << line;
    ASSERT_FALSE(seen[t][i]);
    seen[t][i] = true;
  };
  for (const std::string& line : capture_->lines) account(line.substr(0, line.size() - 1));
  for (const std::string& path : files) {
    std::string text = testing_support::ReadFile(path);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      // Every file must end with a newline; a line cut short by a swap would have none.
      ASSERT_NE(end, std::string::npos) << "torn last line in " << path;
      account(text.substr(start, end - start));
      start = end + 1;
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(seen[t][i]) << t << " " << i;
  }
}

TEST(LogOutputTest, RotatingFileRotatesBySize) {
  testing_support::TempDir dir;
  // A 1000-byte limit with 2 backups; 100 lines of 100 bytes force several rotations.
  auto out = NewRotatingFileOutput((dir / "app.log").string(), 1000, 2);
  ASSERT_TRUE(out.has_value());
  std::string line(99, 'a');
  line.push_back('\n');
  for (int i = 0; i < 100; ++i) (*out)->Write(line);
  EXPECT_TRUE(std::filesystem::exists(dir / "app.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "app.1.log"));
  // Backups are numbered from 1 before the extension, and with 2 backups no app.3.log is kept.
  EXPECT_TRUE(std::filesystem::exists(dir / "app.2.log"));
  EXPECT_FALSE(std::filesystem::exists(dir / "app.3.log"));
  EXPECT_LE(std::filesystem::file_size(dir / "app.log"), 1000u);
}

TEST(LogOutputTest, UnwritableFileIsAnError) {
  // Failing to open the file is reported as an error value rather than as an output.
  auto out = NewRotatingFileOutput("/proc/definitely/not/here.log", 1000, 2);
  EXPECT_FALSE(out.has_value());
}

}  // namespace
}  // namespace kovobus::log
