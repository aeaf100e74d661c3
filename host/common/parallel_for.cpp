#include "host/common/parallel_for.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <vector>

namespace brenn {

namespace parallel_detail {

bool StartThread(std::function<void()> body, std::thread* thread) {
  try {
    *thread = std::thread(std::move(body));
    return true;
  } catch (const std::system_error&) {
    return false;  // EAGAIN under a process limit
  }
}

void ParallelForWith(size_t count, int threads, const ParallelBody& fn, const ThreadStart& start) {
  if (count == 0) return;
  const size_t wanted = std::min({size_t(std::max(threads, 1)), count, size_t(kMaxParallelThreads)});
  std::atomic<size_t> next{0};
  auto run = [&](int slot) {
    for (size_t i = next++; i < count; i = next++) fn(i, slot);
  };
  std::vector<std::thread> started;
  started.reserve(wanted - 1);
  // Slot 0 is the caller's; a refused start leaves the rest to the threads
  // that run (a system refusing one thread refuses the next one too).
  for (size_t slot = 1; slot < wanted; ++slot) {
    std::thread thread;
    if (!start([&run, slot] { run(int(slot)); }, &thread)) break;
    started.push_back(std::move(thread));
  }
  run(0);
  for (std::thread& t : started) t.join();
}

}  // namespace parallel_detail

void ParallelFor(size_t count, int threads, const ParallelBody& fn) {
  parallel_detail::ParallelForWith(count, threads, fn, parallel_detail::StartThread);
}

BackgroundFor::BackgroundFor(size_t count, int threads, ParallelBody fn) : fn_(std::move(fn)) {
  // The caller's share of ParallelFor goes to a thread of its own, so that
  // the caller is free; without it the caller runs everything.
  if (!parallel_detail::StartThread([this, count, threads] { ParallelFor(count, threads, fn_); }, &driver_))
    ParallelFor(count, threads, fn_);
}

void BackgroundFor::Wait() {
  if (driver_.joinable()) driver_.join();
}

}  // namespace brenn
