// The band levels' exact logarithm against the library call, for all 2^32
// float inputs, bit for bit (NaNs, infinities, signed zeros and subnormals
// included). Run by `make mathcheck` in the 64-bit and the 32-bit build;
// exits non-zero on any difference.
#include "mathcheck_util.h"
#include "engine/simd.h"
#include "spectral/band_analysis.h"

namespace {

using namespace mathcheck;

}  // namespace

int main() {
  std::printf("%u-bit build\n", static_cast<unsigned>(8 * sizeof(void*)));
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) {
    std::printf("BandLog10s, avx2: skipped, no AVX2 on this processor\n");
    return 0;
  }
  const bool ok = Report("BandLog10s, avx2 == float(log10(double(x)))",
                         OverAllFloats([](uint32_t first, Result* result) {
                           float in[kChunk];
                           float out[kChunk];
                           for (uint32_t i = 0; i < kChunk; ++i) in[i] = FloatOf(first + i);
                           BandLog10s(in, kChunk, out, kSimdAvx2);
                           for (uint32_t i = 0; i < kChunk; ++i) {
                             const float call =
                                 static_cast<float>(std::log10(static_cast<double>(in[i])));
                             if (!SameBits(out[i], call)) Note(result, first + i);
                           }
                         }));
  return ok ? 0 : 1;
}
