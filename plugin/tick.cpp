#include "plugin/tick.h"

#include <time.h>

namespace {
uint32_t MillisecondsOf(const timespec& now) {
  const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                      static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  // Keep the low 32 bits: the counter wraps like a host system's tick count.
  return static_cast<uint32_t>(ms);
}
}  // namespace

// The C library's monotonic clock: the module needs nothing of the C++ runtime.
uint32_t TickCountMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return MillisecondsOf(now);
}

uint32_t CoarseTickCountMs() {
  timespec now{};
#ifdef CLOCK_MONOTONIC_COARSE
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
  clock_gettime(CLOCK_MONOTONIC, &now);
#endif
  return MillisecondsOf(now);
}
