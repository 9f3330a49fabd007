/*
 * Checks that PrintStackOnRecover passes a normal result straight through and logs nothing, and
 * that a throw inside it is logged. The log gets an error line with "panic in <name>:" and the
 * stack. When the exception is raised again, that line is all that is logged. When it is
 * swallowed, the call ends normally and a second line names what was thrown. The fixture captures
 * the process logger in memory, so each test can compare whole log entries.
 */
#include "framework/utils/recover.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kovobus/util/log.h"
#include "kovobus/util/log_format.h"

namespace plinth {
namespace {

namespace log = kovobus::log;

// Routes the process logger to a list of "<level>|<message>" entries.
class RecoverTest : public ::testing::Test {
 protected:
  // One object serves as both formatter and output, so each log entry becomes exactly one stored
  // "<level>|<message>" string; the mutex guards the list against writes from other threads.
  class Lines final : public log::Output, public log::Formatter {
   public:
    void Format(const log::Entry& e, std::string& out) const override {
      out = std::string(log::LevelName(e.level)) + "|" + std::string(e.message);
    }
    void Write(std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    }
    std::mutex mu;
    std::vector<std::string> lines;
  };

  void SetUp() override {
    // The formatter is installed before the output so no entry reaches the capture in another
    // format; the previous output is kept for TearDown to restore.
    log::SetFormatter(lines_);
    previous_ = log::SetOutput(lines_);
  }
  void TearDown() override {
    log::SetOutput(previous_);
    // The formatter is reset to the "text" one rather than to a saved one, so later tests log as
    // usual.
    log::SetFormatter(log::FormatterFor("text"));
  }

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::shared_ptr<log::Output> previous_;
};

// noinline keeps GuardedRun as a frame of its own, so its name can appear in the logged stack that
// LogsTheStackAndRaisesAgain looks for.
[[gnu::noinline]] void GuardedRun(bool raise_again) {
  PrintStackOnRecover("Execute", raise_again, [] { throw std::runtime_error("boom"); });
}

TEST_F(RecoverTest, PassesResultsThrough) {
  EXPECT_EQ(PrintStackOnRecover("calc", false, [] { return 42; }), 42);
  bool ran = false;
  PrintStackOnRecover("task", true, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(lines_->lines.empty());
}

TEST_F(RecoverTest, LogsTheStackAndRaisesAgain) {
  EXPECT_THROW(GuardedRun(true), std::runtime_error);
  // With the exception raised again, only the stack line is logged, not the "error|boom" message
  // line.
  ASSERT_EQ(lines_->lines.size(), 1u);
  const std::string& line = lines_->lines[0];
  EXPECT_TRUE(line.starts_with("error|panic in Execute:\n")) << line;
  EXPECT_NE(line.find("GuardedRun"), std::string::npos) << line;
}

TEST_F(RecoverTest, LogsTheFailureAndEndsNormally) {
  EXPECT_NO_THROW(GuardedRun(false));
  // A thrown int is no std::exception, so the message falls back to "failure of an unknown kind"
  // and the swallowed call yields 0 for its int result.
  int result = PrintStackOnRecover("calc", false, []() -> int { throw 7; });
  EXPECT_EQ(result, 0);

  ASSERT_EQ(lines_->lines.size(), 4u);
  EXPECT_TRUE(lines_->lines[0].starts_with("error|panic in Execute:\n"));
  EXPECT_EQ(lines_->lines[1], "error|boom");
  EXPECT_TRUE(lines_->lines[2].starts_with("error|panic in calc:\n"));
  EXPECT_EQ(lines_->lines[3], "error|failure of an unknown kind");
}

}  // namespace
}  // namespace plinth
