// The millisecond tick counter the instance measures its times with.
#pragma once

#include <cstdint>

// Milliseconds of a monotonic clock, wrapping at 2^32; take differences in
// unsigned 32-bit arithmetic.
uint32_t TickCountMs();
