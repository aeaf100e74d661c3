// The test the exact vector paths share before they trust a lane: a double
// result v, computed to within a relative error of 2^-40, gives the library's
// float only when every value that close to it rounds to the same float.
// Included only by files built for x86 with <immintrin.h>.
#pragma once

#include <immintrin.h>

// 2^-40: the relative error bound of the vector evaluations.
constexpr double kExactRoundingMargin = 9.094947017729282379150390625e-13;

// A lane mask of the lanes whose v (positive) lies inside the rounding
// interval of its float *rounded by more than the margin, that float being
// normal and finite, and whose input x lies in (0, 1e39).
__attribute__((target("avx2"))) inline __m256d UnambiguousRoundingAvx2(__m256d v, __m256d x,
                                                                        __m128* rounded) {
  *rounded = _mm256_cvtpd_ps(v);
  const __m128i roundedBits = _mm_castps_si128(*rounded);
  const __m256d below =
      _mm256_cvtps_pd(_mm_castsi128_ps(_mm_sub_epi32(roundedBits, _mm_set1_epi32(1))));
  const __m256d above =
      _mm256_cvtps_pd(_mm_castsi128_ps(_mm_add_epi32(roundedBits, _mm_set1_epi32(1))));
  const __m256d r64 = _mm256_cvtps_pd(*rounded);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d low = _mm256_mul_pd(_mm256_add_pd(r64, below), half);
  const __m256d high = _mm256_mul_pd(_mm256_add_pd(r64, above), half);
  const __m256d margin = _mm256_mul_pd(v, _mm256_set1_pd(kExactRoundingMargin));
  __m256d good = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(v, low), margin, _CMP_GT_OQ),
                               _mm256_cmp_pd(_mm256_sub_pd(high, v), margin, _CMP_GT_OQ));
  good = _mm256_and_pd(good, _mm256_cmp_pd(r64, _mm256_set1_pd(1.17549435e-38), _CMP_GE_OQ));
  good = _mm256_and_pd(good, _mm256_cmp_pd(r64, _mm256_set1_pd(3.40282347e38), _CMP_LT_OQ));
  good = _mm256_and_pd(good, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GT_OQ));
  return _mm256_and_pd(good, _mm256_cmp_pd(x, _mm256_set1_pd(1.0e39), _CMP_LT_OQ));
}
