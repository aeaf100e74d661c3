// Allocation failure injection for the engine tests: the test program replaces
// malloc and friends with counting wrappers around the C library's own. Not
// available under AddressSanitizer, which owns these functions itself.
#pragma once

#include <cstdint>

namespace allochook {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAvailable = false;
#else
constexpr bool kAvailable = true;
#endif

// While armed, the allocation with index failAt (0-based) fails; calls counts
// every allocation attempt and live the allocations not yet freed.
void Arm(int64_t failAt);
void Disarm();
int64_t Calls();
int64_t Live();
uint64_t BytesAllocated();
// The most usable bytes (malloc_usable_size) that allocations made while
// armed held at once.
uint64_t PeakBytes();

}  // namespace allochook
