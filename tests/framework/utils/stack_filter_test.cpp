/*
 * Checks FilterStackDumpByKeywords, which splits a thread dump into sections that each start at a
 * "thread N ..." header. It keeps only the sections whose frame lines hold a keyword as a whole
 * word, ignoring case, and joins them with one empty line. Keywords are treated as regular
 * expressions, and an invalid one makes the function return the dump unchanged. The last test
 * makes a real dump with kovobus::DumpAllThreadStacks while a named thread is blocked on a held
 * mutex, and expects that thread's section to survive the filter.
 */
#include "framework/utils/stack_filter.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "kovobus/util/thread_dump.h"

namespace plinth {
namespace {

// Shared by the table test and the live dump, so the real blocked thread must match one of these
// words in its frames.
const std::vector<std::string> kKeywords = {"mutex", "semaphore", "panic", "lock"};

TEST(StackFilterTest, KeepsOnlySectionsWithAWholeKeyword) {
  struct Case {
    const char* name;
    std::string dump;
    std::string want;
  };
  // In the second case, "mutexes" and "unlocked" hold keywords only inside longer words, so
  // nothing is kept. Kept output loses its final newline, as the first and fifth cases show.
  const Case cases[] = {
      {"only the second section has the word",
       "thread 1 \"main\":\n"
       "  main() at main.cpp:3\n"
       "thread 2 \"worker\":\n"
       "  std::MUTEX::lock() at x.h:1 (inlined)\n"
       "  Worker::Run() at w.cpp:9\n"
       "thread 3 \"idle\":\n"
       "  Idle() at i.cpp:1\n",
       "thread 2 \"worker\":\n"
       "  std::MUTEX::lock() at x.h:1 (inlined)\n"
       "  Worker::Run() at w.cpp:9"},
      {"a longer word does not mark",
       "thread 1 \"a\":\n  count mutexes\nthread 2 \"b\":\n  unlocked\n", ""},
      {"the header is not tested", "thread 1 \"lock holder\":\n  Run()\n", ""},
      {"lines before the first header are dropped",
       "preamble with mutex\nthread 1 \"a\":\n  sem_wait semaphore\n",
       "thread 1 \"a\":\n  sem_wait semaphore"},
      {"kept sections are separated by one empty line",
       "thread 1 \"a\":\n  Panic here\nthread 2 \"b\":\n  x\nthread 3 \"c\":\n  std::mutex\n\n",
       "thread 1 \"a\":\n  Panic here\n\nthread 3 \"c\":\n  std::mutex"},
      {"no sections", "nothing to see\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilterStackDumpByKeywords(c.dump, kKeywords), c.want) << c.name;
  }
}

TEST(StackFilterTest, KeywordsArePatternText) {
  const std::string dump = "thread 1 \"a\":\n  sem_wait\nthread 2 \"b\":\n  semaphore\n";
  // "sem.*" matches both "sem_wait" and "semaphore", so both sections are kept, separated by an
  // empty line.
  EXPECT_EQ(FilterStackDumpByKeywords(dump, {"sem.*"}),
            "thread 1 \"a\":\n  sem_wait\n\n"
            "thread 2 \"b\":\n  semaphore");
  // An invalid expression loses nothing.
  EXPECT_EQ(FilterStackDumpByKeywords(dump, {"(unclosed"}), dump);
}

// Waits until the kernel reports the thread asleep. The kernel offers no event
// for this, so its state is read again every millisecond.
bool WaitUntilAsleep(pid_t tid) {
  // In /proc/<pid>/task/<tid>/stat the state letter follows the thread name in parentheses.
  // rfind(')') is used because the name itself may hold a ')', and the state sits two characters
  // after it, past the space. 'S' is interruptible sleep. 10000 tries at 1 ms each bound the wait
  // at about ten seconds.
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 10000; ++i) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST(StackFilterTest, DumpOfAThreadBlockedOnAMutexIsKept) {
#if defined(__arm__)
  GTEST_SKIP() << "the armel C library has no unwind tables for its lock wait and does not "
                  "export its name: the blocked thread's stack is one unnamed C library frame";
#endif
  // The mutex is held before the worker starts, so the worker's lock_guard is sure to block. The
  // name given by pthread_setname_np is what the dump's section header shows.
  std::mutex held;
  std::unique_lock hold(held);
  std::promise<pid_t> started;
  auto tid = started.get_future();
  std::jthread blocked([&] {
    pthread_setname_np(pthread_self(), "dump-locked");
    // The kernel thread id is needed for the /proc path; std::thread ids do not give it.
    started.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    std::lock_guard wait(held);
  });
  ASSERT_TRUE(WaitUntilAsleep(tid.get()));

  // The dump is taken while the mutex is still held, so the worker is still inside its lock wait.
  auto dump = kovobus::DumpAllThreadStacks(std::chrono::milliseconds(300));
  // The lock is given up before any assertion, so an early return does not leave the jthread's
  // joining destructor waiting on a mutex still held by this thread.
  hold.unlock();
  ASSERT_TRUE(dump.has_value()) << dump.error().Text();
  std::string kept = FilterStackDumpByKeywords(*dump, kKeywords);

#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds signals back while a thread is inside its
  // pthread_mutex_lock interceptor: the dump gives up on it in bounded time.
  EXPECT_NE(dump->find("\"dump-locked\" (no answer):"), std::string::npos) << *dump;
#else
  // The header appears as "\"dump-locked\":" only when the filter kept that section, which means
  // its frames named a lock or mutex.
  EXPECT_NE(kept.find("\"dump-locked\":"), std::string::npos) << *dump;
#endif
}

}  // namespace
}  // namespace plinth
