#include "kovobus/util/thread_dump.h"

#include <fmt/format.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "kovobus/util/stack.h"
#include "kovobus/util/text.h"

namespace kovobus {
namespace {

constexpr int kMaxFrames = 64;

enum SlotState : int { kAwaiting, kCapturing, kDone, kAbandoned };

// Where one thread leaves its stack. Written only by that thread's signal
// handler, between kCapturing and kDone; read by the dumping thread after it
// saw kDone.
struct Slot {
  pid_t tid = 0;
  std::atomic<int> state{kAwaiting};
  int count = 0;
  std::uintptr_t interrupted_pc = 0;
  void* frames[kMaxFrames];
};

struct Request {
  explicit Request(std::size_t n) : size(n), slots(std::make_unique<Slot[]>(n)) {}
  std::size_t size;
  std::unique_ptr<Slot[]> slots;
};

// The dump in progress, if any. A handler counts itself in g_in_handler
// before it reads g_request, and the dumping thread clears g_request before it
// reads g_in_handler (both sequentially consistent), so once the count is
// seen at zero no handler can still reach the request and it may be freed.
std::atomic<Request*> g_request{nullptr};
std::atomic<int> g_in_handler{0};
// Posted by every handler on its way out (sem_post is async-signal-safe);
// initialised once, never destroyed.
sem_t g_answered;

pid_t CurrentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::uintptr_t InterruptedPc(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__arm__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.arm_pc);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;  // unknown: the handler's own frames stay in the dump
#endif
}

// Set while this thread's handler unwinds its stack. Initial-exec: the
// variable lives in static TLS, so reading it in a handler never allocates.
thread_local bool t_capturing __attribute__((tls_model("initial-exec"))) = false;

// Runs on the interrupted thread: no allocation, no locks. Installed with
// SA_NODEFER, so a thread's SigBlk shows only what the thread itself blocks,
// also while it is on its way out of the previous dump's handler; the next
// dump may then interrupt that handler, which is harmless except in the
// middle of an unwinding (only a stuck, abandoned one): that nested signal is
// left unanswered.
void OnDumpSignal(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  g_in_handler.fetch_add(1);
  if (Request* request = t_capturing ? nullptr : g_request.load()) {
    const pid_t self = CurrentTid();
    for (std::size_t i = 0; i < request->size; ++i) {
      Slot& slot = request->slots[i];
      if (slot.tid != self) continue;
      int expected = kAwaiting;
      if (slot.state.compare_exchange_strong(expected, kCapturing)) {
        t_capturing = true;
        slot.count = CaptureStackFrames(slot.frames);
        t_capturing = false;
        slot.interrupted_pc = InterruptedPc(context);
        slot.state.store(kDone, std::memory_order_release);
      }
      break;
    }
  }
  g_in_handler.fetch_sub(1);
  ::sem_post(&g_answered);
  errno = saved_errno;
}

Result<> InstallHandler() {
  static bool installed = false;  // guarded by the dump lock
  if (installed) return {};
  const int sig = ThreadDumpSignal();
  struct sigaction current {};
  if (::sigaction(sig, nullptr, &current) != 0) {
    return Failf("thread dump: read action of signal {} err: {}", sig, std::strerror(errno));
  }
  if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) {
    return Failf("thread dump: signal {} is already handled elsewhere", sig);
  }
  if (::sem_init(&g_answered, 0, 0) != 0) {
    return Failf("thread dump: init semaphore err: {}", std::strerror(errno));
  }
  // The first unwinding may load the unwinder's library, which must not
  // happen inside a handler.
  void* warm_up[4];
  CaptureStackFrames(warm_up);
  struct sigaction action {};
  action.sa_sigaction = OnDumpSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (::sigaction(sig, &action, nullptr) != 0) {
    return Failf("thread dump: install handler for signal {} err: {}", sig, std::strerror(errno));
  }
  installed = true;
  return {};
}

std::optional<std::string> ReadProcFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

std::string TaskPath(pid_t tid, std::string_view file) {
  return fmt::format("/proc/self/task/{}/{}", tid, file);
}

Result<std::vector<pid_t>> ListThreads() {
  std::error_code ec;
  std::vector<pid_t> tids;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    pid_t tid = 0;
    auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), tid);
    if (err == std::errc() && ptr == name.data() + name.size()) tids.push_back(tid);
  }
  if (ec) return Failf("thread dump: list threads err: {}", ec.message());
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::string ThreadName(pid_t tid) {
  std::string name = ReadProcFile(TaskPath(tid, "comm")).value_or("");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Whether the thread blocks `sig` (it would never answer).
bool SignalBlocked(pid_t tid, int sig) {
  std::optional<std::string> status = ReadProcFile(TaskPath(tid, "status"));
  if (!status) return false;
  constexpr std::string_view kKey = "\nSigBlk:";
  auto pos = status->find(kKey);
  if (pos == std::string::npos) return false;
  pos = status->find_first_not_of(" \t", pos + kKey.size());
  if (pos == std::string::npos) return false;
  std::uint64_t mask = 0;
  std::from_chars(status->data() + pos, status->data() + status->size(), mask, 16);
  return sig <= 64 && (mask >> (sig - 1) & 1u) != 0;
}

timespec DeadlineAfter(std::chrono::milliseconds timeout) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  auto ns = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) +
            std::max(timeout, std::chrono::milliseconds(0));
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ns);
  timespec deadline{};
  deadline.tv_sec = static_cast<time_t>(secs.count());
  deadline.tv_nsec = static_cast<long>((ns - secs).count());
  return deadline;
}

// Waits for the next handler to finish; false once the deadline passed.
bool WaitForAnswer(const timespec& deadline) {
  while (::sem_clockwait(&g_answered, CLOCK_MONOTONIC, &deadline) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

enum class Outcome { kDumping, kSignalled, kBlocked, kGone, kNoAnswer };

struct Thread {
  pid_t tid;
  Outcome outcome;
  Slot* slot;  // for signalled threads
};

std::string SlotFrames(const Slot& slot) {
  std::span<void* const> frames(slot.frames, static_cast<std::size_t>(slot.count));
  // Drop the handler's own frames: the stack starts at the interrupted
  // instruction when it can be found.
  if (slot.interrupted_pc == 0) return FormatStackFrames(frames, false, "  ");
  auto at = std::find(frames.begin(), frames.end(), reinterpret_cast<void*>(slot.interrupted_pc));
  if (at != frames.end()) {
    return FormatStackFrames(frames.subspan(static_cast<std::size_t>(at - frames.begin())),
                             /*first_is_exact=*/true, "  ");
  }
  // Unwinding ended at the signal frame: the interrupted code has no unwind
  // tables (on ARM, most of the C library's functions, such as its lock
  // wait). Its instruction is all there is to show.
  void* const interrupted[] = {reinterpret_cast<void*>(slot.interrupted_pc)};
  return FormatStackFrames(interrupted, /*first_is_exact=*/true, "  ");
}

}  // namespace

int ThreadDumpSignal() {
  // Clear of the lowest real-time signals, which libraries that use them tend
  // to take first.
  return SIGRTMIN + 4;
}

Result<std::string> DumpAllThreadStacks(std::chrono::milliseconds answer_timeout) {
  static std::mutex* dump_mu = new std::mutex;  // never destroyed: dumps may run during exit
  std::lock_guard lock(*dump_mu);
  if (auto installed = InstallHandler(); !installed) return Fail(installed.error());
  auto tids = ListThreads();
  if (!tids) return Fail(tids.error());

  const pid_t self = CurrentTid();
  const int sig = ThreadDumpSignal();
  auto request = std::make_unique<Request>(tids->size());
  std::vector<Thread> threads;
  for (std::size_t i = 0; i < tids->size(); ++i) {
    request->slots[i].tid = (*tids)[i];
    threads.push_back(Thread{(*tids)[i], Outcome::kSignalled, &request->slots[i]});
  }
  g_request.store(request.get());

  const timespec deadline = DeadlineAfter(answer_timeout);
  for (Thread& t : threads) {
    if (t.tid == self) {
      t.outcome = Outcome::kDumping;
    } else if (SignalBlocked(t.tid, sig)) {
      t.outcome = Outcome::kBlocked;
    } else if (::syscall(SYS_tgkill, ::getpid(), t.tid, sig) != 0) {
      t.outcome = errno == ESRCH ? Outcome::kGone : Outcome::kNoAnswer;
    }
  }
  auto all_answered = [&] {
    return std::all_of(threads.begin(), threads.end(), [](const Thread& t) {
      return t.outcome != Outcome::kSignalled ||
             t.slot->state.load(std::memory_order_acquire) == kDone;
    });
  };
  while (!all_answered() && WaitForAnswer(deadline)) {
  }
  for (Thread& t : threads) {
    if (t.outcome != Outcome::kSignalled) continue;
    int expected = kAwaiting;
    t.slot->state.compare_exchange_strong(expected, kAbandoned);
    if (t.slot->state.load(std::memory_order_acquire) != kDone) t.outcome = Outcome::kNoAnswer;
  }

  // Taken before the request is withdrawn, so the text below is built
  // whatever happens to the request.
  void* own[kMaxFrames];
  int own_count = CaptureStackFrames(own);

  g_request.store(nullptr);
  const timespec drain_deadline = DeadlineAfter(answer_timeout);
  while (g_in_handler.load() != 0 && WaitForAnswer(drain_deadline)) {
  }
  // A handler still running (its thread stopped mid-way) may yet write to its
  // slot: the request is then left to it rather than freed.
  if (g_in_handler.load() != 0) (void)request.release();

  std::string out;
  for (const Thread& t : threads) {
    if (t.outcome == Outcome::kGone) continue;
    std::string name = ThreadName(t.tid);
    switch (t.outcome) {
      case Outcome::kDumping:
        out += fmt::format("{}{} {} (dumping):\n", kThreadDumpHeaderPrefix, t.tid, Quote(name));
        // Drops CaptureStackFrames's own frame.
        out += FormatStackFrames(std::span<void* const>(own + 1, own + std::max(own_count, 1)),
                                 false, "  ");
        break;
      case Outcome::kSignalled:
        out += fmt::format("{}{} {}:\n", kThreadDumpHeaderPrefix, t.tid, Quote(name));
        out += SlotFrames(*t.slot);
        break;
      case Outcome::kBlocked:
        out +=
            fmt::format("{}{} {} (signal blocked):\n", kThreadDumpHeaderPrefix, t.tid, Quote(name));
        break;
      default:
        out += fmt::format("{}{} {} (no answer):\n", kThreadDumpHeaderPrefix, t.tid, Quote(name));
        break;
    }
  }
  return out;
}

}  // namespace kovobus
