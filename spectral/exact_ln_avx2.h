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

// Entry i: 1 / the centre of mantissa interval i, and -ln of that reciprocal,
// side by side so that one 16-byte load fetches both.
struct alignas(16) LnTables {
  double entry[kLnTableSize][2];
};

inline const LnTables& LnTable() {
  static const LnTables tables = [] {
    LnTables t;
    for (uint32_t i = 0; i < kLnTableSize; ++i) {
      const double centre = 1.0 + (static_cast<double>(i) + 0.5) / kLnTableSize;
      t.entry[i][0] = 1.0 / centre;
      t.entry[i][1] = -std::log(t.entry[i][0]);
    }
    return t;
  }();
  return tables;
}

// ln x for four positive normal doubles (other lanes give garbage, which the
// callers' tests turn away).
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
  // The four entries by plain loads (a gather is slower here).
  const __m128i low = _mm256_castsi256_si128(i);
  const __m128i high = _mm256_extracti128_si256(i, 1);
  const __m128d e0 = _mm_load_pd(t.entry[_mm_cvtsi128_si32(low)]);
  const __m128d e1 = _mm_load_pd(t.entry[_mm_extract_epi32(low, 2)]);
  const __m128d e2 = _mm_load_pd(t.entry[_mm_cvtsi128_si32(high)]);
  const __m128d e3 = _mm_load_pd(t.entry[_mm_extract_epi32(high, 2)]);
  const __m256d reciprocal =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_unpacklo_pd(e0, e1)), _mm_unpacklo_pd(e2, e3), 1);
  const __m256d logCentre =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_unpackhi_pd(e0, e1)), _mm_unpackhi_pd(e2, e3), 1);
  const __m256d m = _mm256_castsi256_pd(
      _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffll)),
                      _mm256_set1_epi64x(0x3ff0000000000000ll)));
  // ln x = e ln 2 + ln(centre) + ln(1 + r), |r| <= 2^-8: the series to r^6
  // (the rest below 2^-58), in pairs of terms for a short chain.
  const __m256d r = _mm256_sub_pd(_mm256_mul_pd(m, reciprocal), _mm256_set1_pd(1.0));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d p23 = _mm256_add_pd(_mm256_set1_pd(-0.5), _mm256_mul_pd(r, _mm256_set1_pd(1.0 / 3.0)));
  const __m256d p45 = _mm256_add_pd(_mm256_set1_pd(-0.25), _mm256_mul_pd(r, _mm256_set1_pd(0.2)));
  const __m256d p456 = _mm256_add_pd(p45, _mm256_mul_pd(r2, _mm256_set1_pd(-1.0 / 6.0)));
  const __m256d p = _mm256_mul_pd(r2, _mm256_add_pd(p23, _mm256_mul_pd(r2, p456)));
  return _mm256_add_pd(
      _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2High)),
                    logCentre),
      _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2Low)), _mm256_add_pd(r, p)));
}

// Lanes whose x lies within 1/16 of 1, where the error above is no longer relative.
__attribute__((target("avx2"))) inline __m256d FarFromOneAvx2(__m256d x) {
  const __m256d away =
      _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(x, _mm256_set1_pd(1.0)));
  return _mm256_cmp_pd(away, _mm256_set1_pd(0.0625), _CMP_GE_OQ);
}

// Lanes of x (any doubles) that are positive and finite as floats: (0, 1e39).
__attribute__((target("avx2"))) inline __m256d PositiveFiniteAvx2(__m256d x) {
  return _mm256_and_pd(_mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GT_OQ),
                       _mm256_cmp_pd(x, _mm256_set1_pd(1.0e39), _CMP_LT_OQ));
}

// The lanes of v (any doubles) whose 29 bits below the float's last, the bits
// that the rounding to float drops, lie more than 2^13 units from their
// half-way pattern 2^28. The sign bit is not among them, so either sign reads
// alike; the edge of a binade is a float, not a rounding boundary. Every value
// within 2^13 double units of v then rounds to the same float as v, provided
// that float is normal and finite (the callers' part). Shared by
// RoundsUnambiguouslyAvx2 and the band levels' logarithm; make mathcheck
// (bands_check, mathcheck, chroma_check) finds every logarithm, cosine and
// sine that relies on it identical to the library call for all 2^32 inputs
// (64- and 32-bit builds).
__attribute__((target("avx2"))) inline __m256i FarFromHalfWayAvx2(__m256d v) {
  const __m256i below = _mm256_sub_epi64(
      _mm256_and_si256(_mm256_castpd_si256(v), _mm256_set1_epi64x(0x1fffffff)),
      _mm256_set1_epi64x(0x10000000));
  return _mm256_or_si256(_mm256_cmpgt_epi64(below, _mm256_set1_epi64x(0x2000)),
                         _mm256_cmpgt_epi64(_mm256_set1_epi64x(-0x2000), below));
}

// The lanes whose float rounding of v is beyond doubt: v is computed to within
// a relative 2^-40 (at most 2^13 of its double units), its dropped bits are
// far from half-way, and |v| lies in [2^-126, the largest float) so that the
// float is normal and finite. Every value that close to v then rounds to the
// same float. The same test as exact_rounding.h's, read off the bits.
__attribute__((target("avx2"))) inline __m256d RoundsUnambiguouslyAvx2(__m256d v) {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
  const __m256d range =
      _mm256_and_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(1.17549435082228750797e-38), _CMP_GE_OQ),
                    _mm256_cmp_pd(magnitude, _mm256_set1_pd(3.40282346638528859812e38), _CMP_LT_OQ));
  return _mm256_and_pd(_mm256_castsi256_pd(FarFromHalfWayAvx2(v)), range);
}

// The decimal logarithm of ExactLog10s in four lanes (exact_log10.h): ln x
// times 1 / ln 10, and the mask of the lanes whose float rounding stands (the
// others take the library call).
__attribute__((target("avx2"))) inline __m256d Log10LanesAvx2(__m256d x, const LnTables& t,
                                                              __m256d* good) {
  const __m256d y = _mm256_mul_pd(LnAvx2(x, t), _mm256_set1_pd(0.43429448190325182765));
  *good = _mm256_and_pd(RoundsUnambiguouslyAvx2(y),
                        _mm256_and_pd(PositiveFiniteAvx2(x), FarFromOneAvx2(x)));
  return y;
}

// Loads n < 4 floats (n = 4: all four); the lanes past n hold `fill`. Plain
// loads of one and two floats (masked loads and stores are slow on some
// processors), touching nothing past n.
__attribute__((target("avx2"))) inline __m128 LoadFloats4(const float* in, uint32_t n, float fill) {
  if (n >= 4) return _mm_loadu_ps(in);
  const __m128 fills = _mm_set1_ps(fill);
  if (n == 0) return fills;
  if (n == 1) return _mm_move_ss(fills, _mm_load_ss(in));
  const __m128 low = _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(in)));
  const __m128 high = n == 3 ? _mm_move_ss(fills, _mm_load_ss(in + 2)) : fills;
  return _mm_movelh_ps(low, high);
}

// The same in double lanes.
__attribute__((target("avx2"))) inline __m256d LoadFloatsAvx2(const float* in, uint32_t n,
                                                              float fill) {
  return _mm256_cvtps_pd(LoadFloats4(in, n, fill));
}

// Stores the first n (at most 4) of four floats.
__attribute__((target("avx2"))) inline void StoreFloatsAvx2(float* out, uint32_t n, __m128 v) {
  if (n >= 4) {
    _mm_storeu_ps(out, v);
    return;
  }
  if (n == 0) return;
  if (n == 1) {
    _mm_store_ss(out, v);
    return;
  }
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_castps_si128(v));
  if (n == 3) _mm_store_ss(out + 2, _mm_movehl_ps(v, v));
}
