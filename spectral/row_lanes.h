// Statistics over the block window of several history rows at once: lane r of
// a vector holds row r, so each row's sum still runs through the window one
// frame at a time, in the plain order, while the rows share the registers.
#pragma once

#include <cstdint>
#include <cstring>

#include "format/frame_constants.h"
#include "engine/lanes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace rowlanes {

// out[t] = ring[(start + t) mod 640] for t = 0..511, in at most two copies.
inline void LinearWindow(const float* ring, uint32_t start, float* out) {
  const uint32_t first = kHistory - start < kBlockWindow ? kHistory - start : kBlockWindow;
  std::memcpy(out, ring + start, first * sizeof(float));
  std::memcpy(out + first, ring, (kBlockWindow - first) * sizeof(float));
}

// cols[i] lane l = rows[l][t + i] for i, l < the vector width.
template <class V>
BRENN_INLINE void LoadColumns(const float* const* rows, uint32_t t, V* cols) {
  constexpr uint32_t kWidth = lanes::Traits<V>::kWidth;
#pragma GCC unroll 8
  for (uint32_t i = 0; i < kWidth; ++i) cols[i] = lanes::Load<V>(rows[i] + t);
  lanes::Traits<V>::Transpose(cols);
}

}  // namespace rowlanes

#pragma GCC diagnostic pop
