#include "host/common/cores.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace brenn {

int UsableCores() {
  // A mask of CPU_SETSIZE (1024) CPUs is too small on larger machines, where
  // the call fails with EINVAL: the mask grows until the kernel's fits.
  for (size_t cpus = CPU_SETSIZE; cpus <= (size_t(1) << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) break;
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    const bool read = sched_getaffinity(0, bytes, set) == 0;
    const int count = read ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (count > 0) return count;
    if (!read && errno != EINVAL) break;
  }
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace brenn
