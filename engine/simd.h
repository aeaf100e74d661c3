// Which vector paths a session's stages may take. Every stage with a vector
// path keeps its plain scalar form beside it; all paths give the same bits.
#pragma once

#include <cstdint>

enum SimdLevel : uint32_t {
  kSimdScalar = 0,  // plain C++ only: the reference every vector path must match
  kSimdSse2 = 1,    // 4 float lanes; the baseline of both the 32-bit and the 64-bit build
  kSimdAvx2 = 2,    // 8 float lanes, when the processor and the system support AVX2
};

// The best level this processor offers, capped by the environment variable
// BRENN_SIMD ("scalar", "sse2" or "avx2"), which lets the tests force the
// fallbacks. Read once when a session is created and kept in the session.
SimdLevel DetectSimdLevel();
