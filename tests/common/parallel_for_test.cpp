// ParallelFor and BackgroundFor: every index runs exactly once whatever
// threads the system grants, a huge thread count is capped, and a process
// limit slows a run without aborting it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "host/common/parallel_for.h"

namespace {

using namespace brenn;

// How often each index ran, and the slots and threads that ran them.
struct Tally {
  explicit Tally(size_t count) : runs(count) {}
  std::vector<std::atomic<int>> runs;
  std::mutex mutex;
  std::set<int> slots;
  std::set<std::thread::id> threads;

  ParallelBody Body() {
    return [this](size_t i, int slot) {
      ++runs[i];
      std::lock_guard<std::mutex> lock(mutex);
      slots.insert(slot);
      threads.insert(std::this_thread::get_id());
    };
  }
  bool EachOnce() const {
    for (const std::atomic<int>& r : runs)
      if (r != 1) return false;
    return true;
  }
};

// A thread start that grants the first `grant` threads and refuses the rest.
parallel_detail::ThreadStart Granting(int grant, std::atomic<int>* asked) {
  return [grant, asked](std::function<void()> body, std::thread* thread) {
    if ((*asked)++ >= grant) return false;
    return parallel_detail::StartThread(std::move(body), thread);
  };
}

TEST(ParallelFor, EveryIndexRunsOnceWhateverThreadsAreGranted) {
  struct Case {
    int threads, grant;
    size_t count;
    size_t slotsUsed;  // at most
  };
  for (const Case& c : std::vector<Case>{{8, 100, 1000, 8}, {8, 3, 1000, 4}, {8, 0, 1000, 1}, {1, 100, 50, 1},
                                          {0, 100, 50, 1}, {-5, 100, 50, 1}, {6, 100, 3, 3}, {6, 100, 0, 0}}) {
    Tally tally(c.count);
    std::atomic<int> asked{0};
    parallel_detail::ParallelForWith(c.count, c.threads, tally.Body(), Granting(c.grant, &asked));
    EXPECT_TRUE(tally.EachOnce()) << c.threads << " threads, " << c.grant << " granted";
    EXPECT_LE(tally.slots.size(), c.slotsUsed);
    EXPECT_EQ(tally.slots.size(), tally.threads.size());
    for (int slot : tally.slots) EXPECT_LT(size_t(slot), std::max<size_t>(c.slotsUsed, 1));
    // A refused start ends the starting.
    EXPECT_LE(asked.load(), std::min(c.grant + 1, std::max(c.threads, 1)));
  }
}

TEST(ParallelFor, AHugeThreadCountIsCapped) {
  Tally tally(100000);
  std::atomic<int> asked{0};
  parallel_detail::ParallelForWith(100000, 100000, tally.Body(), Granting(1 << 30, &asked));
  EXPECT_TRUE(tally.EachOnce());
  EXPECT_EQ(asked.load(), kMaxParallelThreads - 1);
  EXPECT_LE(tally.slots.size(), size_t(kMaxParallelThreads));
}

TEST(ParallelFor, BackgroundForLeavesTheCallerFree) {
  // The caller waits for the last index while the threads run them.
  Tally tally(200);
  std::atomic<bool> last{false};
  BackgroundFor run(200, 4, [&](size_t i, int slot) {
    tally.Body()(i, slot);
    if (i == 199) last = true;
  });
  while (!last) std::this_thread::yield();
  run.Wait();
  EXPECT_TRUE(tally.EachOnce());
  EXPECT_EQ(tally.threads.count(std::this_thread::get_id()), 0u);
}

// Runs fn in a child process that may start no thread at all (the user's
// process limit set to the processes it has). Root is not held to the
// limit, so a child of root first becomes nobody. The child's exit status:
// 0 when fn returned true, 77 when the limit could not be set.
int UnderProcessLimit(const std::function<bool()>& fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    const rlimit none{1, 1};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(77);
    // The limit must hold, or the test shows nothing.
    std::thread probe;
    if (parallel_detail::StartThread([] {}, &probe)) {
      probe.join();
      _exit(77);
    }
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ParallelFor, UnderAProcessLimitTheCallerRunsEverything) {
  const int status = UnderProcessLimit([] {
    Tally a(500), b(500);
    ParallelFor(500, 16, a.Body());
    BackgroundFor run(500, 16, b.Body());
    run.Wait();
    return a.EachOnce() && b.EachOnce() && a.threads.size() == 1 && b.threads.size() == 1;
  });
  if (status == 77) GTEST_SKIP() << "no process limit can be set here";
  EXPECT_EQ(status, 0);
}

}  // namespace
