// The millisecond tick counter the instance measures its times with.
#pragma once

#include <cstdint>

// Milliseconds of a monotonic clock, wrapping at 2^32; take differences in
// unsigned 32-bit arithmetic.
uint32_t TickCountMs();

// The same clock read at the system timer's resolution (a few milliseconds),
// for a fraction of the cost of TickCountMs: an audio write lasts a few
// microseconds, and reading the fine clock twice a write cost about 1% of
// the module's time. A single interval reads 0 or a whole timer period;
// the sum of the many intervals of a stream is as good an estimate as the
// fine clock's, whose millisecond reads are just as coarse for each write.
uint32_t CoarseTickCountMs();
