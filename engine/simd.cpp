/*
 * Starts from the level the build and processor offer, then lets BRENN_SIMD lower it but never
 * raise it.
 */
#include "engine/simd.h"

#include <cstdlib>
#include <cstring>

SimdLevel DetectSimdLevel() {
  SimdLevel level = kSimdSse2;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) level = kSimdAvx2;
#else
  level = kSimdScalar;
#endif
  // Any other value, "avx2" included, leaves the detected level as it is.
  const char* cap = std::getenv("BRENN_SIMD");
  if (cap != nullptr) {
    if (std::strcmp(cap, "scalar") == 0) {
      level = kSimdScalar;
    } else if (std::strcmp(cap, "sse2") == 0 && level > kSimdSse2) {
      level = kSimdSse2;
    }
  }
  return level;
}
