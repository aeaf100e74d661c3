// The bit-reversal reordering that starts every split-radix transform of up to
// 512 points, shared by the plain transform and the 512-point one in lanes.
#pragma once

#include <cstdint>

namespace bitrev {

constexpr uint32_t kMaxN = 512;

// The partner of every index among 512 points: l counts up from 0 in reversed
// bit order, one step for each j.
struct Partners {
  uint16_t of[kMaxN];
};

constexpr Partners MakePartners() {
  Partners r{};
  uint32_t l = 0;
  for (uint32_t j = 1; j < kMaxN; ++j) {
    uint32_t step = kMaxN >> 1;
    while (l & step) {
      l ^= step;
      step >>= 1;
    }
    l |= step;
    r.of[j] = static_cast<uint16_t>(l);
  }
  return r;
}

inline constexpr Partners kPartners = MakePartners();

// Puts re and im of n = 2^b points (2 <= n <= 512) in bit-reversed order,
// swapping each pair once. Among n points j's partner is its partner among
// 512 shifted down by 9 - b: j < n leaves the high bits clear, and reversed
// they are the low bits that the shift drops.
inline __attribute__((always_inline)) void Reorder(uint32_t n, float* re, float* im) {
  uint32_t shift = 0;
  while ((kMaxN >> shift) > n) ++shift;
  for (uint32_t j = 1; j + 1 < n; ++j) {
    const uint32_t l = static_cast<uint32_t>(kPartners.of[j]) >> shift;
    if (j < l) {
      const float tr = re[j];
      re[j] = re[l];
      re[l] = tr;
      const float ti = im[j];
      im[j] = im[l];
      im[l] = ti;
    }
  }
}

}  // namespace bitrev
