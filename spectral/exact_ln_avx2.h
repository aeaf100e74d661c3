// The natural logarithm in four double lanes that the exact logarithms of the
// AVX2 level share: ln x from a table of 128 mantissa intervals and a short
// series in double. For a positive normal double the absolute error stays
// below about 2^-51; away from x = 1 (|x - 1| >= 1/16, so |ln x| > 0.06) that is
// a relative error below 2^-46, far inside the margin of exact_rounding.h.
// Included only by files built for x86 with <immintrin.h>.
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstdint>

constexpr uint32_t kLnTableSize = 128;

struct LnTables {
  double reciprocal[kLnTableSize];  // 1 / the centre of mantissa interval i
  double logCentre[kLnTableSize];   // -ln of that reciprocal
};

inline const LnTables& LnTable() {
  static const LnTables tables = [] {
    LnTables t;
    for (uint32_t i = 0; i < kLnTableSize; ++i) {
      const double centre = 1.0 + (static_cast<double>(i) + 0.5) / kLnTableSize;
      t.reciprocal[i] = 1.0 / centre;
      t.logCentre[i] = -std::log(t.reciprocal[i]);
    }
    return t;
  }();
  return tables;
}

// ln x for four positive normal doubles (other lanes give garbage, which the
// callers' rounding test turns away).
__attribute__((target("avx2"))) inline __m256d LnAvx2(__m256d x, const LnTables& t) {
  constexpr double kLn2High = 6.93147180369123816490e-01;  // e * kLn2High is exact
  constexpr double kLn2Low = 1.90821492927058770002e-10;
  const __m256i bits = _mm256_castpd_si256(x);
  // The exponent as a double: its 11 bits placed under 2^52, then 2^52 + 1023 taken away.
  const __m256d e = _mm256_sub_pd(
      _mm256_castsi256_pd(
          _mm256_or_si256(_mm256_srli_epi64(bits, 52), _mm256_set1_epi64x(0x4330000000000000ll))),
      _mm256_set1_pd(4503599627370496.0 + 1023.0));
  const __m256i i =
      _mm256_and_si256(_mm256_srli_epi64(bits, 45), _mm256_set1_epi64x(kLnTableSize - 1));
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
  return _mm256_add_pd(
      _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2High)),
                    _mm256_i64gather_pd(t.logCentre, i, 8)),
      _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2Low)), _mm256_mul_pd(r, p)));
}

// Lanes whose x lies within 1/16 of 1, where the error above is no longer relative.
__attribute__((target("avx2"))) inline __m256d FarFromOneAvx2(__m256d x) {
  const __m256d away =
      _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(x, _mm256_set1_pd(1.0)));
  return _mm256_cmp_pd(away, _mm256_set1_pd(0.0625), _CMP_GE_OQ);
}
