// The exact decimal logarithm of the AVX2 level: ln x from the shared lane
// form (exact_ln_avx2.h), times 1 / ln 10. A lane's result is used only where
// every value within 2^-40 of it (relative, far beyond the method's error of
// about 2^-46) rounds to the same float, so the library's own log10 rounds to
// it too. Arguments within 1/16 of 1 (where the
// logarithm nears 0 and the error is no longer relative), not positive and
// finite, or results too close to a rounding boundary, take the library call.
#include "spectral/exact_log10.h"

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "spectral/exact_ln_avx2.h"
#define BRENN_LOG10_VECTORS 1
#endif

namespace {

float PlainLog10(float x) { return static_cast<float>(std::log10(static_cast<double>(x))); }

#ifdef BRENN_LOG10_VECTORS
__attribute__((target("avx2"))) void ExactLog10sAvx2(const float* in, uint32_t n, float* out) {
  const LnTables& t = LnTable();
  for (uint32_t at = 0; at < n; at += 4) {
    const uint32_t here = n - at < 4 ? n - at : 4;
    __m256d good;
    const __m256d y = Log10LanesAvx2(LoadFloatsAvx2(in + at, here, 2.0f), t, &good);
    StoreFloatsAvx2(out + at, here, _mm256_cvtpd_ps(y));
    const int lanes = _mm256_movemask_pd(good);
    const int all = (1 << here) - 1;
    if ((lanes & all) == all) continue;
    for (uint32_t l = 0; l < here; ++l) {
      if ((lanes & (1 << l)) == 0) out[at + l] = PlainLog10(in[at + l]);
    }
  }
}
#endif

}  // namespace

// make mathcheck: identical to float(log10(double(x))) for all 2^32 inputs at
// every level (64- and 32-bit builds).
void ExactLog10s(const float* x, uint32_t n, float* out, SimdLevel simd) {
#ifdef BRENN_LOG10_VECTORS
  if (simd >= kSimdAvx2) {
    ExactLog10sAvx2(x, n, out);
    return;
  }
#else
  (void)simd;
#endif
  for (uint32_t i = 0; i < n; ++i) out[i] = PlainLog10(x[i]);
}
