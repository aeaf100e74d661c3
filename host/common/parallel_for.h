// The host's one pool of worker threads: ParallelFor runs a function for
// every index of a range on a few threads, and BackgroundFor does the same
// while the calling thread goes on (to take the results in order, say).
//
// A thread that cannot be started is not an error: the system refuses
// threads under a process limit (RLIMIT_NPROC, a container's pids limit),
// and a run that has fewer threads than it asked for is slower, never
// aborted. Whatever starts, every index runs exactly once.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace brenn {

// The most threads one run uses, whatever it is asked for: more only add
// stacks and contention (and a caller passing a huge count by mistake would
// otherwise meet the process limit first).
constexpr int kMaxParallelThreads = 256;

// fn(index, slot): one index of the range; slot (0 .. threads - 1) tells
// the threads apart (per-thread scratch, temporary file names). One slot
// runs one index at a time. fn must not throw.
using ParallelBody = std::function<void(size_t index, int slot)>;

// Runs fn for every index below count and returns when all have run. It
// uses min(threads, count, kMaxParallelThreads) threads (at least one), the
// calling thread among them, so threads - 1 are started. Indexes are handed
// out in rising order as threads become free, so one slow index holds up no
// other. Threads the system refuses are done without: the ones that
// started, the caller's at least, run the rest.
void ParallelFor(size_t count, int threads, const ParallelBody& fn);

// ParallelFor on threads of its own: the constructor returns while the
// indexes run, and Wait (or the destructor) returns when all have run. fn
// runs on the started threads only, so the caller may wait on what fn
// produces. When not even this one thread can be started, the constructor
// runs ParallelFor itself, the calling thread among its threads, and
// returns when every index has run (the caller then finds all of them done).
class BackgroundFor {
 public:
  BackgroundFor(size_t count, int threads, ParallelBody fn);
  ~BackgroundFor() { Wait(); }
  BackgroundFor(const BackgroundFor&) = delete;
  BackgroundFor& operator=(const BackgroundFor&) = delete;
  void Wait();

 private:
  ParallelBody fn_;
  std::thread driver_;
};

namespace parallel_detail {

// Starts a thread running body into *thread; false when the system refuses.
using ThreadStart = std::function<bool(std::function<void()> body, std::thread* thread)>;
bool StartThread(std::function<void()> body, std::thread* thread);

// ParallelFor and BackgroundFor's start with the thread start replaced (the
// tests refuse threads with it).
void ParallelForWith(size_t count, int threads, const ParallelBody& fn, const ThreadStart& start);

}  // namespace parallel_detail

}  // namespace brenn
