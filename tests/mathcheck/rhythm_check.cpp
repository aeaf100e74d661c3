// Checks the exact replacement the onset stage uses at the AVX2 level, the
// power-law compression of the 24 bands, against the library call for all 2^32
// float inputs, bit for bit (NaNs, infinities, signed zeros and subnormals
// included). Run by `make mathcheck` in the 64-bit and the 32-bit build;
// exits non-zero on any difference.
#include "mathcheck_util.h"
#include "engine/simd.h"
#include "rhythm/onset_detection.h"

using namespace mathcheck;

int main() {
  std::printf("%u-bit build\n", static_cast<unsigned>(8 * sizeof(void*)));
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) {
    std::printf("ExactCompressionBands, avx2: skipped, no AVX2 on this processor\n");
    return 0;
  }
  // Each chunk is cut into whole calls of 24; the last call wraps to the
  // chunk's start and checks only the values it has not seen.
  const Result r = OverAllFloats([](uint32_t first, Result* result) {
    float in[kBands];
    float out[kBands];
    for (uint32_t at = 0; at < kChunk; at += kBands) {
      for (uint32_t i = 0; i < kBands; ++i) in[i] = FloatOf(first + (at + i) % kChunk);
      ExactCompressionBands(in, out, kSimdAvx2);
      for (uint32_t i = 0; i < kBands && at + i < kChunk; ++i) {
        const float call = static_cast<float>(std::pow(static_cast<double>(in[i]), 0.38121));
        if (!SameBits(out[i], call)) Note(result, first + at + i);
      }
    }
  });
  return Report("ExactCompressionBands, avx2 == float(pow(double(w), 0.38121))", r) ? 0 : 1;
}
