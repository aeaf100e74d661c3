// The exact decimal logarithm of the AVX2 level: ln x from a table of 128
// mantissa intervals and a short series in double, times 1 / ln 10. A lane's
// result is used only where every value within 2^-40 of it (relative, far
// beyond the method's error of about 2^-46) rounds to the same float, so the
// library's own log10 rounds to it too. Arguments within 1/16 of 1 (where the
// logarithm nears 0 and the error is no longer relative), not positive and
// finite, or results too close to a rounding boundary, take the library call.
#include "spectral/exact_log10.h"

#include <cmath>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "engine/exact_rounding.h"
#define BRENN_LOG10_VECTORS 1
#endif

namespace {

float PlainLog10(float x) { return static_cast<float>(std::log10(static_cast<double>(x))); }

#ifdef BRENN_LOG10_VECTORS
constexpr uint32_t kLogTableSize = 128;
constexpr double kLn2High = 6.93147180369123816490e-01;  // e * kLn2High is exact
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kInverseLn10 = 0.43429448190325182765;

struct LogTables {
  double reciprocal[kLogTableSize];  // 1 / the centre of mantissa interval i
  double logCentre[kLogTableSize];   // -ln of that reciprocal
};

const LogTables& LogTable() {
  static const LogTables tables = [] {
    LogTables t;
    for (uint32_t i = 0; i < kLogTableSize; ++i) {
      const double centre = 1.0 + (static_cast<double>(i) + 0.5) / kLogTableSize;
      t.reciprocal[i] = 1.0 / centre;
      t.logCentre[i] = -std::log(t.reciprocal[i]);
    }
    return t;
  }();
  return tables;
}

__attribute__((target("avx2"))) void ExactLog10sAvx2(const float* in, uint32_t n, float* out) {
  const LogTables& t = LogTable();
  for (uint32_t at = 0; at < n; at += 4) {
    float chunk[4] = {2.0f, 2.0f, 2.0f, 2.0f};  // lanes past n: any valid argument
    for (uint32_t l = 0; l < 4 && at + l < n; ++l) chunk[l] = in[at + l];
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(chunk));
    const __m256i bits = _mm256_castpd_si256(x);
    // The exponent as a double: its 11 bits placed under 2^52, then 2^52 + 1023 taken away.
    const __m256d e = _mm256_sub_pd(
        _mm256_castsi256_pd(
            _mm256_or_si256(_mm256_srli_epi64(bits, 52), _mm256_set1_epi64x(0x4330000000000000ll))),
        _mm256_set1_pd(4503599627370496.0 + 1023.0));
    const __m256i i =
        _mm256_and_si256(_mm256_srli_epi64(bits, 45), _mm256_set1_epi64x(kLogTableSize - 1));
    const __m256d m = _mm256_castsi256_pd(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffll)),
                        _mm256_set1_epi64x(0x3ff0000000000000ll)));
    // ln x = e ln 2 + ln(centre) + ln(1 + r), |r| <= 2^-8, the series to r^7.
    const __m256d r = _mm256_sub_pd(_mm256_mul_pd(m, _mm256_i64gather_pd(t.reciprocal, i, 8)),
                                    _mm256_set1_pd(1.0));
    __m256d p = _mm256_set1_pd(1.0 / 7.0);
    p = _mm256_add_pd(_mm256_set1_pd(-1.0 / 6.0), _mm256_mul_pd(r, p));
    p = _mm256_add_pd(_mm256_set1_pd(1.0 / 5.0), _mm256_mul_pd(r, p));
    p = _mm256_add_pd(_mm256_set1_pd(-1.0 / 4.0), _mm256_mul_pd(r, p));
    p = _mm256_add_pd(_mm256_set1_pd(1.0 / 3.0), _mm256_mul_pd(r, p));
    p = _mm256_add_pd(_mm256_set1_pd(-0.5), _mm256_mul_pd(r, p));
    p = _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(r, p));
    const __m256d ln = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2High)),
                      _mm256_i64gather_pd(t.logCentre, i, 8)),
        _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2Low)), _mm256_mul_pd(r, p)));
    const __m256d y = _mm256_mul_pd(ln, _mm256_set1_pd(kInverseLn10));
    // |y| must lie inside the rounding interval of its float by more than the
    // margin, and that float be normal and finite.
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), y);
    __m128 rounded;
    __m256d good = UnambiguousRoundingAvx2(magnitude, x, &rounded);
    const __m256d away =
        _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(x, _mm256_set1_pd(1.0)));
    good = _mm256_and_pd(good, _mm256_cmp_pd(away, _mm256_set1_pd(0.0625), _CMP_GE_OQ));
    float results[4];
    _mm_storeu_ps(results, _mm256_cvtpd_ps(y));
    const int lanes = _mm256_movemask_pd(good);
    for (uint32_t l = 0; l < 4 && at + l < n; ++l) {
      out[at + l] = (lanes & (1 << l)) != 0 ? results[l] : PlainLog10(in[at + l]);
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
