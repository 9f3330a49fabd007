#include "kovobus/util/thread_dump.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "kovobus/util/channel.h"
#include "support/emulation.h"

namespace kovobus {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The section whose header names `name`: header and frame lines.
std::vector<std::string> Section(const std::string& dump, const std::string& name) {
  std::vector<std::string> section;
  bool inside = false;
  for (const std::string& line : Lines(dump)) {
    if (IsThreadDumpHeader(line)) inside = line.find("\"" + name + "\"") != std::string::npos;
    if (inside) section.push_back(line);
  }
  return section;
}

// A named thread that waits on a channel until the fixture goes; optionally
// with the dump's signal blocked.
class WaitingThread {
 public:
  WaitingThread(const char* name, bool block_dump_signal) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::jthread([this, name, block_dump_signal, &ready] {
      pthread_setname_np(pthread_self(), name);
      if (block_dump_signal) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, ThreadDumpSignal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      ready.set_value();
      wake_.Take();
    });
    started.wait();
  }
  ~WaitingThread() { wake_.Close(); }

 private:
  Channel<int> wake_{1};
  std::jthread thread_;
};

TEST(ThreadDumpTest, OneSectionPerThreadWithNameAndFrames) {
  WaitingThread waiter("dump-waiter", false);
  WaitingThread deaf("dump-deaf", true);

  auto dump = DumpAllThreadStacks();
  ASSERT_TRUE(dump.has_value()) << dump.error().Text();

  std::size_t headers = 0;
  for (const std::string& line : Lines(*dump)) {
    if (IsThreadDumpHeader(line)) {
      ++headers;
      EXPECT_EQ(line.back(), ':') << line;
    } else {
      EXPECT_TRUE(line.starts_with("  ")) << line;
    }
  }
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++threads;
  }
  EXPECT_EQ(headers, threads) << *dump;

  auto waiting = Section(*dump, "dump-waiter");
  ASSERT_GE(waiting.size(), 2u) << *dump;
  EXPECT_TRUE(waiting[0].ends_with("\"dump-waiter\":")) << waiting[0];

  auto blocked = Section(*dump, "dump-deaf");
  ASSERT_EQ(blocked.size(), 1u) << *dump;
  // Under an emulator the kernel sees the emulator's signal mask, not the
  // thread's: the deaf thread is only seen not to answer.
  EXPECT_TRUE(blocked[0].ends_with(testing_support::kUnderEmulator
                                       ? "\"dump-deaf\" (no answer):"
                                       : "\"dump-deaf\" (signal blocked):"))
      << blocked[0];

  const std::string own_header = fmt::format("thread {} ", ::syscall(SYS_gettid));
  bool own_seen = false;
  for (const std::string& line : Lines(*dump)) {
    if (line.starts_with(own_header)) {
      own_seen = true;
      EXPECT_TRUE(line.ends_with("(dumping):")) << line;
    }
  }
  EXPECT_TRUE(own_seen) << *dump;
  EXPECT_NE(dump->find("ThreadDumpTest_OneSectionPerThreadWithNameAndFrames_Test::TestBody()"),
            std::string::npos)
      << *dump;
}

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer holds the signal back from a thread blocked in an
// intercepted call (the dumpers waiting for the dump lock never answer, the
// waiter may answer late) and keeps it blocked while its own handler runs,
// whatever the handler's flags: there the dumps are only checked to succeed
// and to list the waiter, with a short wait for the answers.
constexpr bool kAnswersArePrompt = false;
constexpr std::chrono::milliseconds kAnswerTimeout{100};
#else
constexpr bool kAnswersArePrompt = true;
constexpr std::chrono::milliseconds kAnswerTimeout{1000};
#endif

TEST(ThreadDumpTest, RepeatedAndConcurrentDumpsAllSucceed) {
  WaitingThread waiter("dump-waiter", false);
  // Back-to-back dumps from several threads: each must see the waiter
  // answer, even when it is still on its way out of the previous dump's
  // handler (it must never be taken for a thread that blocks the signal).
  constexpr int kDumpers = 3;
  constexpr int kDumpsEach = 30;
  std::vector<std::jthread> dumpers;
  std::atomic<int> ok{0};
  for (int i = 0; i < kDumpers; ++i) {
    dumpers.emplace_back([&] {
      for (int j = 0; j < kDumpsEach; ++j) {
        auto dump = DumpAllThreadStacks(kAnswerTimeout);
        if (!dump) continue;
        auto section = Section(*dump, "dump-waiter");
        if (section.empty()) continue;
        if (kAnswersArePrompt &&
            (section[0].ends_with("(signal blocked):") || section.size() < 2)) {
          continue;
        }
        ok.fetch_add(1);
      }
    });
  }
  dumpers.clear();
  EXPECT_EQ(ok.load(), kDumpers * kDumpsEach);
}

}  // namespace
}  // namespace kovobus
