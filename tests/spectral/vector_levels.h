// The vector levels this processor can run, for tests that compare every
// level's output with the plain form's (the first entry).
#pragma once

#include <vector>

#include "engine/simd.h"

inline std::vector<SimdLevel> VectorLevels() {
  std::vector<SimdLevel> levels = {kSimdScalar, kSimdSse2};
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) levels.push_back(kSimdAvx2);
#endif
  return levels;
}
