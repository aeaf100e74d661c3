// The host's conversion of decoded samples to the module's 16 bits, shared
// by the libsndfile reader (host/audio/audio_input.cpp) and FFmpeg's decoder
// (host/audio/ffmpeg_decoder.cpp).
#pragma once

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace brenn {

// Scales samples in [-1, 1] by 32768, rounds halves away from zero (as
// lround) and clips to 16 bits; NaN gives 0. Returns the samples clipped.
inline uint64_t QuantisePlain(const double* samples, size_t count, int16_t* out) {
  uint64_t clipped = 0;
  for (size_t i = 0; i < count; ++i) {
    const double v = samples[i] * 32768.0;
    int32_t q;
    if (!(v < 32767.5)) {  // also catches NaN
      q = std::isnan(v) ? 0 : 32767;
      ++clipped;
    } else if (v <= -32768.5) {  // -32768.5 itself rounds to -32769
      q = -32768;
      ++clipped;
    } else {
      // Halves away from zero, as lround: v - trunc(v) is exact here.
      q = static_cast<int32_t>(v);
      const double fraction = v - double(q);
      q += fraction >= 0.5 ? 1 : fraction <= -0.5 ? -1 : 0;
    }
    out[i] = static_cast<int16_t>(q);
  }
  return clipped;
}

// The same, four samples at a time: every lane takes the plain form's
// steps in doubles (trunc(v) is the plain form's conversion to an integer,
// v - trunc(v) is exact, adding one to an integer below 2^15 is exact), and
// the limits and NaN are blended in where the plain form branches.
__attribute__((target("avx2"))) inline uint64_t QuantiseAvx2(const double* samples, size_t count, int16_t* out) {
  const __m256d scale = _mm256_set1_pd(32768.0), top = _mm256_set1_pd(32767.5), bottom = _mm256_set1_pd(-32768.5);
  const __m256d half = _mm256_set1_pd(0.5), minusHalf = _mm256_set1_pd(-0.5), one = _mm256_set1_pd(1.0);
  const __m256d highest = _mm256_set1_pd(32767.0), lowest = _mm256_set1_pd(-32768.0), zero = _mm256_setzero_pd();
  uint64_t clipped = 0;
  size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m256d v = _mm256_mul_pd(_mm256_loadu_pd(samples + i), scale);
    const __m256d over = _mm256_cmp_pd(v, top, _CMP_NLT_UQ);  // !(v < 32767.5), NaN too
    const __m256d under = _mm256_cmp_pd(v, bottom, _CMP_LE_OQ);
    const __m256d nan = _mm256_cmp_pd(v, v, _CMP_UNORD_Q);
    const __m256d t = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256d fraction = _mm256_sub_pd(v, t);
    const __m256d up = _mm256_and_pd(_mm256_cmp_pd(fraction, half, _CMP_GE_OQ), one);
    const __m256d down = _mm256_and_pd(_mm256_cmp_pd(fraction, minusHalf, _CMP_LE_OQ), one);
    __m256d r = _mm256_sub_pd(_mm256_add_pd(t, up), down);
    r = _mm256_blendv_pd(r, highest, over);
    r = _mm256_blendv_pd(r, zero, nan);
    r = _mm256_blendv_pd(r, lowest, under);
    const __m128i q = _mm256_cvtpd_epi32(r);  // whole numbers in range: exact
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(q, q));
    clipped += uint64_t(__builtin_popcount(unsigned(_mm256_movemask_pd(_mm256_or_pd(over, under)))));
  }
  return clipped + QuantisePlain(samples + i, count - i, out + i);
}

inline uint64_t QuantiseSamples(const double* samples, size_t count, int16_t* out) {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? QuantiseAvx2(samples, count, out) : QuantisePlain(samples, count, out);
}

}  // namespace brenn
