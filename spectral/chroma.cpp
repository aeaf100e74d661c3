#include "spectral/chroma.h"

#include <cmath>
#include <cstring>

#include "spectral/chroma_internal.h"
#include "spectral/exact_log10.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "spectral/exact_ln_avx2.h"
#define BRENN_CHROMA_VECTORS 1
#endif

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kRatioGuard = 2.220446049250313e-16;  // 2^-52, keeps A = 0 finite
constexpr float kAuditoryScale = 0.1079f;
constexpr float kSemitoneLog = 0.0577622652053833f;  // ln 2 / 12
// Half-unit bins of the auditory scale; E stays below 30 up to the top bin,
// so n is at most 60. Bins beyond n are read as zero.
constexpr uint32_t kHistogramBins = 128;

float ToFloat(double x) { return static_cast<float>(x); }

// Round half away from zero.
int32_t RoundHalfAway(double x) {
  return static_cast<int32_t>(x < 0.0 ? x - 0.5 : x + 0.5);
}

}  // namespace

float DifferenceGain(uint32_t k) {
  const float omega = ToFloat(kTwoPi * static_cast<double>(k) / 256.0);
  const float c = ToFloat(std::cos(static_cast<double>(omega)));
  const float s = ToFloat(std::sin(static_cast<double>(omega)));
  const float d = 1.0f - c;
  const float squares = d * d + s * s;
  const float root = ToFloat(std::sqrt(static_cast<double>(squares)));
  return omega / root;
}

void PeakRatio(const float* a, const float* b, float* ratio) {
  for (uint32_t k = 0; k < kSpectrumBins; ++k) {
    ratio[k] = ToFloat(static_cast<double>(b[k]) / (static_cast<double>(a[k]) + kRatioGuard));
  }
}

void FindSpectralPeaks(const float* a, const float* b, float* frequencies, uint32_t* bins,
                       uint32_t* count) {
  float ratio[kSpectrumBins];
  PeakRatio(a, b, ratio);
  uint32_t n = 0;
  for (uint32_t k = 1; k + 1 < kSpectrumBins; ++k) {
    if (!(a[k - 1] < a[k] && a[k + 1] < a[k])) continue;
    // c - 1 is the frequency in bins that the difference filter's gain implies.
    const float c = ToFloat(static_cast<double>(DifferenceGain(k)) * 256.0 *
                                static_cast<double>(ratio[k]) / kTwoPi +
                            1.0);
    if (!(std::fabs(c - static_cast<float>(k + 1)) < 1.0f)) continue;
    frequencies[n] = (c - 1.0f) * 11025.0f * (1.0f / 256.0f);
    bins[n] = k;
    ++n;
  }
  *count = n;
}

float AuditoryScale(float f) {
  return ToFloat(std::log(1.0 + 0.00437 * static_cast<double>(f)) /
                 static_cast<double>(kAuditoryScale));
}

float ChromaLog(ChromaLogKind kind, float x) {
  switch (kind) {
    case kLogAuditoryScale:
      return AuditoryScale(x);
    case kLogSemitones:
      return ToFloat(std::log(static_cast<double>(x) / 440.0) / static_cast<double>(kSemitoneLog));
    case kLogDecimal:
      break;
  }
  return ToFloat(std::log10(static_cast<double>(x)));
}

#ifdef BRENN_CHROMA_VECTORS
namespace {

// The auditory-scale and semitone logarithms in four double lanes: ln u from
// the shared lane form (exact_ln_avx2.h) for the auditory scale's argument
// u = 1 + 0.00437 f, formed as ChromaLog forms it, and ln x - ln 440 for the
// semitones; then times the reciprocal of ChromaLog's divisor. These stay
// within a relative 2^-45 of ChromaLog's double quotient. A lane is kept only
// where every value within 2^-40 of it rounds to the same float, so the
// library's quotient rounds to it too; a logarithm's argument within 1/16 of
// 1 (its error no longer relative), not positive and finite, or a result too
// close to a rounding boundary, takes ChromaLog itself.
// make mathcheck: identical to ChromaLog for all 2^32 inputs, both kinds
// (64- and 32-bit builds).
// One group of four of ChromaLogsAvx2: the results, and the mask of the
// lanes that stand.
__attribute__((target("avx2"))) inline __m256d ChromaLogLanesAvx2(bool auditory, __m256d x,
                                                                  const LnTables& t,
                                                                  __m256d* good) {
  const __m256d reciprocal = _mm256_set1_pd(
      auditory ? 1.0 / static_cast<double>(kAuditoryScale) : 1.0 / static_cast<double>(kSemitoneLog));
  __m256d y;
  if (auditory) {
    const __m256d u =
        _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(_mm256_set1_pd(0.00437), x));
    y = _mm256_mul_pd(LnAvx2(u, t), reciprocal);
    *good = _mm256_and_pd(PositiveFiniteAvx2(u), FarFromOneAvx2(u));
  } else {
    y = _mm256_mul_pd(_mm256_sub_pd(LnAvx2(x, t), _mm256_set1_pd(6.0867747269123065)),
                      reciprocal);
    // |x / 440 - 1| >= 1/16
    const __m256d away =
        _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(x, _mm256_set1_pd(440.0)));
    *good = _mm256_and_pd(PositiveFiniteAvx2(x),
                          _mm256_cmp_pd(away, _mm256_set1_pd(27.5), _CMP_GE_OQ));
  }
  *good = _mm256_and_pd(*good, RoundsUnambiguouslyAvx2(y));
  return y;
}

__attribute__((target("avx2"))) void ChromaLogsAvx2(ChromaLogKind kind, const float* values,
                                                    uint32_t count, float* results) {
  const LnTables& t = LnTable();
  const bool auditory = kind == kLogAuditoryScale;
  // Blocks of at most 64, one bit each for the lanes that do not stand.
  for (uint32_t block = 0; block < count; block += 64) {
    const float* in = values + block;
    float* out = results + block;
    const uint32_t n = count - block < 64 ? count - block : 64;
    uint64_t fallback = 0;
    uint32_t at = 0;
    // Two groups at a time while eight remain, so that their chains overlap.
    for (; at + 8 <= n; at += 8) {
      __m256d good0;
      __m256d good1;
      const __m256d y0 =
          ChromaLogLanesAvx2(auditory, _mm256_cvtps_pd(_mm_loadu_ps(in + at)), t, &good0);
      const __m256d y1 =
          ChromaLogLanesAvx2(auditory, _mm256_cvtps_pd(_mm_loadu_ps(in + at + 4)), t, &good1);
      _mm_storeu_ps(out + at, _mm256_cvtpd_ps(y0));
      _mm_storeu_ps(out + at + 4, _mm256_cvtpd_ps(y1));
      const uint32_t lanes = static_cast<uint32_t>(_mm256_movemask_pd(good0)) |
                             static_cast<uint32_t>(_mm256_movemask_pd(good1)) << 4;
      fallback |= static_cast<uint64_t>(~lanes & 0xffu) << at;
    }
    for (; at < n; at += 4) {
      const uint32_t here = n - at < 4 ? n - at : 4;
      __m256d good;
      const __m256d y =
          ChromaLogLanesAvx2(auditory, LoadFloatsAvx2(in + at, here, 2000.0f), t, &good);
      StoreFloatsAvx2(out + at, here, _mm256_cvtpd_ps(y));
      const uint32_t all = (1u << here) - 1;
      fallback |= static_cast<uint64_t>(~static_cast<uint32_t>(_mm256_movemask_pd(good)) & all)
                  << at;
    }
    for (; fallback != 0; fallback &= fallback - 1) {
      const uint32_t i = static_cast<uint32_t>(__builtin_ctzll(fallback));
      out[i] = ChromaLog(kind, in[i]);
    }
  }
}

// c0 + z c1 in every lane.
__attribute__((target("avx2"))) inline __m256d TermPairAvx2(__m256d z, double c0, double c1) {
  return _mm256_add_pd(_mm256_set1_pd(c0), _mm256_mul_pd(z, _mm256_set1_pd(c1)));
}

// cos and sin of a float angle in four double lanes. The angle less the
// nearest multiple k of pi/2 in three parts (the first product and difference
// exact for |x| < 16), then the Taylor series of sin to r^15 and of cos to r^16
// on |r| <= pi/4 + 2^-40, in pairs of terms for short chains: relative error
// below 2^-50 for both. Quadrant k mod 4 picks and signs them. A lane is kept
// only where its rounding to float is beyond doubt (exact_ln_avx2.h); angles
// not below 16 in magnitude take the library calls.
// make mathcheck: identical to float(cos(double(x))) and float(sin(double(x)))
// for all 2^32 inputs (64- and 32-bit builds).
// One group of four: the floats of cos and sin, and the masks of the lanes
// that stand.
__attribute__((target("avx2"))) inline void CosSinLanesAvx2(__m256d x, __m128* cosines,
                                                            __m128* sines, int* cosLanes,
                                                            int* sinLanes) {
  // pi/2 = kHalfPi1 + kHalfPi2 + kHalfPi2Tail; the first two have 33 bits.
  const double kHalfPi1 = 1.57079632673412561417e+00;
  const double kHalfPi2 = 6.07710050630396597660e-11;
  const double kHalfPi2Tail = 2.02226624879595063154e-21;
  const __m256d signBit = _mm256_set1_pd(-0.0);
  {
    const __m256d k = _mm256_round_pd(_mm256_mul_pd(x, _mm256_set1_pd(0.63661977236758134308)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d r = _mm256_sub_pd(x, _mm256_mul_pd(k, _mm256_set1_pd(kHalfPi1)));
    r = _mm256_sub_pd(r, _mm256_mul_pd(k, _mm256_set1_pd(kHalfPi2)));
    r = _mm256_sub_pd(r, _mm256_mul_pd(k, _mm256_set1_pd(kHalfPi2Tail)));
    const __m256d z = _mm256_mul_pd(r, r);
    const __m256d z2 = _mm256_mul_pd(z, z);
    const __m256d z4 = _mm256_mul_pd(z2, z2);
    // sin r = r + r z (s1 + s2 z + ... + s7 z^6), s_i = (-1)^i / (2i + 1)!
    const __m256d s12 = TermPairAvx2(z, -1.0 / 6.0, 1.0 / 120.0);
    const __m256d s34 = TermPairAvx2(z, -1.0 / 5040.0, 1.0 / 362880.0);
    const __m256d s56 = TermPairAvx2(z, -1.0 / 39916800.0, 1.0 / 6227020800.0);
    const __m256d s567 = _mm256_add_pd(s56, _mm256_mul_pd(z2, _mm256_set1_pd(-1.0 / 1307674368000.0)));
    const __m256d ps = _mm256_add_pd(_mm256_add_pd(s12, _mm256_mul_pd(z2, s34)),
                                     _mm256_mul_pd(z4, s567));
    const __m256d sinR = _mm256_add_pd(r, _mm256_mul_pd(_mm256_mul_pd(r, z), ps));
    // cos r = 1 + z (c1 + c2 z + ... + c8 z^7), c_i = (-1)^i / (2i)!
    const __m256d c12 = TermPairAvx2(z, -0.5, 1.0 / 24.0);
    const __m256d c34 = TermPairAvx2(z, -1.0 / 720.0, 1.0 / 40320.0);
    const __m256d c56 = TermPairAvx2(z, -1.0 / 3628800.0, 1.0 / 479001600.0);
    const __m256d c78 = TermPairAvx2(z, -1.0 / 87178291200.0, 1.0 / 20922789888000.0);
    const __m256d pc = _mm256_add_pd(_mm256_add_pd(c12, _mm256_mul_pd(z2, c34)),
                                     _mm256_mul_pd(z4, _mm256_add_pd(c56, _mm256_mul_pd(z2, c78))));
    const __m256d cosR = _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(z, pc));
    // Quadrant q: cos x = cos r, -sin r, -cos r, sin r; sin x = sin r, cos r, -sin r, -cos r.
    const __m256i q = _mm256_cvtepi32_epi64(_mm256_cvtpd_epi32(k));
    const __m256d swap = _mm256_castsi256_pd(_mm256_slli_epi64(q, 63));
    const __m256d cosSign = _mm256_and_pd(
        _mm256_castsi256_pd(_mm256_slli_epi64(_mm256_add_epi64(q, _mm256_set1_epi64x(1)), 62)),
        signBit);
    const __m256d sinSign = _mm256_and_pd(_mm256_castsi256_pd(_mm256_slli_epi64(q, 62)), signBit);
    const __m256d cosX = _mm256_xor_pd(_mm256_blendv_pd(cosR, sinR, swap), cosSign);
    const __m256d sinX = _mm256_xor_pd(_mm256_blendv_pd(sinR, cosR, swap), sinSign);
    const __m256d inRange =
        _mm256_cmp_pd(_mm256_andnot_pd(signBit, x), _mm256_set1_pd(16.0), _CMP_LT_OQ);
    *cosines = _mm256_cvtpd_ps(cosX);
    *sines = _mm256_cvtpd_ps(sinX);
    *cosLanes = _mm256_movemask_pd(_mm256_and_pd(inRange, RoundsUnambiguouslyAvx2(cosX)));
    *sinLanes = _mm256_movemask_pd(_mm256_and_pd(inRange, RoundsUnambiguouslyAvx2(sinX)));
  }
}

// The library calls for the lanes of a group that do not stand.
inline void CosSinFallbacks(const float* theta, uint32_t here, int cosLanes, int sinLanes,
                            float* cosOut, float* sinOut) {
  for (uint32_t l = 0; l < here; ++l) {
    const double angle = static_cast<double>(theta[l]);
    if ((cosLanes & (1 << l)) == 0) cosOut[l] = ToFloat(std::cos(angle));
    if ((sinLanes & (1 << l)) == 0) sinOut[l] = ToFloat(std::sin(angle));
  }
}

__attribute__((target("avx2"))) void PeakAngleCosSinAvx2(const float* theta, uint32_t n,
                                                         float* cosOut, float* sinOut) {
  for (uint32_t at = 0; at < n; at += 4) {
    const uint32_t here = n - at < 4 ? n - at : 4;
    __m128 cosines;
    __m128 sines;
    int cosLanes;
    int sinLanes;
    CosSinLanesAvx2(LoadFloatsAvx2(theta + at, here, 1.0f), &cosines, &sines, &cosLanes,
                    &sinLanes);
    StoreFloatsAvx2(cosOut + at, here, cosines);
    StoreFloatsAvx2(sinOut + at, here, sines);
    const int all = (1 << here) - 1;
    if ((cosLanes & sinLanes & all) == all) continue;
    CosSinFallbacks(theta + at, here, cosLanes, sinLanes, cosOut + at, sinOut + at);
  }
}

}  // namespace
#endif

void ChromaLogs(ChromaLogKind kind, const float* in, uint32_t n, float* out, SimdLevel simd) {
  if (kind == kLogDecimal) {
    ExactLog10s(in, n, out, simd);
    return;
  }
#ifdef BRENN_CHROMA_VECTORS
  if (simd >= kSimdAvx2) {
    ChromaLogsAvx2(kind, in, n, out);
    return;
  }
#endif
  for (uint32_t i = 0; i < n; ++i) out[i] = ChromaLog(kind, in[i]);
}

void PeakAngleCosSin(const float* theta, uint32_t n, float* cosOut, float* sinOut,
                     SimdLevel simd) {
#ifdef BRENN_CHROMA_VECTORS
  if (simd >= kSimdAvx2) {
    PeakAngleCosSinAvx2(theta, n, cosOut, sinOut);
    return;
  }
#else
  (void)simd;
#endif
  for (uint32_t i = 0; i < n; ++i) {
    cosOut[i] = ToFloat(std::cos(static_cast<double>(theta[i])));
    sinOut[i] = ToFloat(std::sin(static_cast<double>(theta[i])));
  }
}

#ifdef BRENN_CHROMA_VECTORS
namespace {

// The lanes below take scales that no candidate of a spectrum exceeds (the
// top bin's is about 30), so that every histogram index lies inside it.
bool ScalesInRange(const float* scale, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (!(scale[i] > -1.0e6f && scale[i] <= 60.0f)) return false;
  }
  return true;
}

// For each set of four lane bits, the set lanes in order (then any).
constexpr int32_t kPackOrder[16][4] = {
    {0, 0, 0, 0}, {0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}, {2, 0, 0, 0}, {0, 2, 0, 0},
    {1, 2, 0, 0}, {0, 1, 2, 0}, {3, 0, 0, 0}, {0, 3, 0, 0}, {1, 3, 0, 0}, {0, 1, 3, 0},
    {2, 3, 0, 0}, {0, 2, 3, 0}, {1, 2, 3, 0}, {0, 1, 2, 3}};

// RoundHalfAway of four doubles (exact: |x| < 2^28), as 32-bit integers.
__attribute__((target("avx2"))) inline __m128i RoundHalfAwayAvx2(__m256d x) {
  const __m256d half = _mm256_blendv_pd(_mm256_set1_pd(0.5), _mm256_set1_pd(-0.5),
                                        _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_LT_OQ));
  return _mm256_cvttpd_epi32(_mm256_add_pd(x, half));
}

// halfSteps[i] = RoundHalfAway(2 scale[i]) for n values, and 2 in the spare
// lanes of the last group of four.
__attribute__((target("avx2"))) void HalfStepsAvx2(const float* scale, uint32_t n,
                                                   int32_t* halfSteps) {
  for (uint32_t at = 0; at < n; at += 4) {
    const uint32_t here = n - at < 4 ? n - at : 4;
    const __m256d twice = _mm256_mul_pd(_mm256_set1_pd(2.0), LoadFloatsAvx2(scale + at, here, 1.0f));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(halfSteps + at), RoundHalfAwayAvx2(twice));
  }
}

// The histogram and the salience test of the lower-half candidates, the bin
// indices, powers and tests four at a time; the histogram's sums in the plain
// order. halfSteps[i] is RoundHalfAway(2 scale[i]) (four spare entries), the
// bins of the plain form are then min(step, n) and max(step - 2, 1), floored at
// 1: RoundHalfAway(2 s - 2) = RoundHalfAway(2 s) - 2 wherever 2 s >= 2 (both
// exact sums of a float's double with halves and 2), and both are below 1 for
// 2 s < 2. candidateAmps holds the lower half's magnitudes and four spare
// entries. Returns the number selected.
__attribute__((target("avx2"))) uint32_t SalientAvx2(float* candidateAmps, const float* candidateFrequencies,
                                                     uint32_t lower, const int32_t* halfSteps, uint32_t n,
                                                     float* frequencies, float* selectedAmps) {
  int32_t up[kMaxPeaks + 4];    // the bin each candidate adds to, plus one
  int32_t down[kMaxPeaks + 4];  // the bin its floor is read from
  float* amp = candidateAmps;
  float power[kMaxPeaks + 4];
  _mm_storeu_ps(amp + lower, _mm_setzero_ps());  // the last group's spare lanes
  const __m128i top = _mm_set1_epi32(static_cast<int>(n));
  const __m128i one = _mm_set1_epi32(1);
  for (uint32_t at = 0; at < lower; at += 4) {
    const __m128i step = _mm_loadu_si128(reinterpret_cast<const __m128i*>(halfSteps + at));
    const __m128i j1 = _mm_max_epi32(_mm_min_epi32(step, top), one);
    const __m128i j2 = _mm_max_epi32(_mm_sub_epi32(step, _mm_set1_epi32(2)), one);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(up + at), j1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(down + at), j2);
    const __m128 v = _mm_loadu_ps(amp + at);
    _mm_storeu_ps(power + at, _mm_mul_ps(v, v));
  }
  float histogram[kHistogramBins];
  for (uint32_t j = 0; j < kHistogramBins; j += 8) {
    _mm256_storeu_ps(histogram + j, _mm256_setzero_ps());
    __asm__ volatile("" ::: "memory");  // plain stores, not the library's fill
  }
  for (uint32_t i = 0; i < lower; ++i) histogram[up[i] - 1] += power[i];
  // Each bin with its old upper neighbour: a block reads its last neighbour
  // before it stores, and the next block's bins are still old.
  uint32_t j = 0;
  for (; j + 9 <= n; j += 8) {
    _mm256_storeu_ps(histogram + j,
                     _mm256_mul_ps(_mm256_add_ps(_mm256_loadu_ps(histogram + j),
                                                 _mm256_loadu_ps(histogram + j + 1)),
                                   _mm256_set1_ps(0.5f)));
  }
  for (; j + 1 < n; ++j) histogram[j] = (histogram[j] + histogram[j + 1]) * 0.5f;
  uint64_t keep = 0;
  for (uint32_t at = 0; at < lower; at += 4) {
    const int32_t* d = down + at;
    const __m128 floor = _mm_setr_ps(histogram[d[0]], histogram[d[1]], histogram[d[2]], histogram[d[3]]);
    const __m128 p = _mm_loadu_ps(power + at);
    // An empty bin lets the candidate pass.
    const __m128 pass = _mm_or_ps(_mm_cmpeq_ps(floor, _mm_setzero_ps()),
                                  _mm_cmpge_ps(_mm_div_ps(p, floor), _mm_set1_ps(1.0f)));
    keep |= static_cast<uint64_t>(_mm_movemask_ps(pass)) << at;
  }
  if (lower < 64) keep &= (uint64_t{1} << lower) - 1;
  // Packed a group at a time, as the estimates are.
  uint32_t selected = 0;
  for (uint32_t at = 0; at < lower; at += 4) {
    const uint32_t bits = static_cast<uint32_t>(keep >> at) & 0xfu;
    const __m128i order = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPackOrder[bits]));
    _mm_storeu_ps(frequencies + selected,
                  _mm_permutevar_ps(_mm_loadu_ps(candidateFrequencies + at), order));
    _mm_storeu_ps(selectedAmps + selected, _mm_permutevar_ps(_mm_loadu_ps(amp + at), order));
    selected += static_cast<uint32_t>(__builtin_popcount(bits));
  }
  return selected;
}

}  // namespace
#endif

namespace {

uint32_t BitsOf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

float FloatOfBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

int32_t PlainHalfStep(float f) { return RoundHalfAway(2.0 * static_cast<double>(AuditoryScale(f))); }

// Frequencies in (0, kHalfStepTop) in buckets of 8 Hz, on the auditory scale's
// half steps: the step at the bucket's start and the first float of the bucket
// a step above it (its end if none). The half step of a float rises with it
// (the scale does, make mathcheck, and so do the doubling and the rounding),
// so each bucket's first float above its start is found by bisection on the
// floats' bits, with the plain form's own calls; the step rises by about 0.6
// over a bucket at its steepest (0 Hz), and the table is used only if no bucket
// holds more than one step.
constexpr uint32_t kHalfStepBuckets = static_cast<uint32_t>(kHalfStepTop / 8.0f);

struct HalfSteps {
  int32_t base[kHalfStepBuckets];
  float next[kHalfStepBuckets];
  bool valid;
};

const HalfSteps& HalfStepTable() {
  static const HalfSteps table = [] {
    HalfSteps t;
    t.valid = true;
    for (uint32_t q = 0; q < kHalfStepBuckets; ++q) {
      const uint32_t start = BitsOf(8.0f * static_cast<float>(q));
      const uint32_t end = BitsOf(8.0f * static_cast<float>(q + 1));
      const int32_t base = PlainHalfStep(FloatOfBits(start));
      // The first float above base lies in (low, high]; high = end: none.
      uint32_t low = start;
      uint32_t high = end;
      while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        if (PlainHalfStep(FloatOfBits(middle)) > base) {
          high = middle;
        } else {
          low = middle;
        }
      }
      t.base[q] = base;
      t.next[q] = FloatOfBits(high);
      if (PlainHalfStep(FloatOfBits(end - 1)) > base + 1) t.valid = false;
    }
    return t;
  }();
  return table;
}

}  // namespace

int32_t AuditoryHalfStep(float f) {
  const HalfSteps& t = HalfStepTable();
  if (!(t.valid && f >= 0.0f && f < kHalfStepTop)) return PlainHalfStep(f);
  // f / 8 is exact and below the bucket count.
  const uint32_t q = static_cast<uint32_t>(f * 0.125f);
  return t.base[q] + (f >= t.next[q] ? 1 : 0);
}

namespace {

// The levels in dB of the selected magnitudes, all at once.
void FinishSelection(const float* selectedAmps, uint32_t selected, float* amplitudes,
                     SimdLevel simd) {
  float logs[kMaxPeaks];
  ChromaLogs(kLogDecimal, selectedAmps, selected, logs, simd);
  for (uint32_t i = 0; i < selected; ++i) {
    const float level = 20.0f * logs[i];
    amplitudes[i] = level > 0.0f ? level : 0.0f;
  }
}

// The lower half of the candidates that stand out on the auditory scale, at
// the vector levels: candidateAmps[i] is the magnitude a at candidate i (the
// lower half, and four spare entries). Returns the number selected, with their
// frequencies and magnitudes.
uint32_t SelectLowerHalf(float* candidateAmps, const float* candidateFrequencies,
                         uint32_t candidateCount, float* frequencies, float* selectedAmps,
                         SimdLevel simd) {
  const uint32_t lower = (candidateCount + 1) / 2;
  uint32_t selected = 0;
#ifdef BRENN_CHROMA_VECTORS
  // At AVX2 the half steps of the lower half come from their table, and the
  // top candidate's scale is not needed: with the top at 100 Hz or more (a
  // scale above 3, so n >= 7) and no candidate above it, n is at least 3 and
  // every step, so that each floor read, at max(step - 2, 1) <= n - 2, is the
  // mean of two bins, whatever n is. Any n from there to 127 then selects the
  // same peaks; the smoothing stops at the one past the largest step.
  if (simd >= kSimdAvx2 && candidateCount > 0 && lower <= kMaxPeaks / 2 &&
      HalfStepTable().valid) {
    const float topFrequency = candidateFrequencies[candidateCount - 1];
    bool inTable = topFrequency >= 100.0f && topFrequency < kHalfStepTop;
    int32_t halfSteps[kMaxPeaks / 2 + 4];
    int32_t largest = 1;
    const HalfSteps& t = HalfStepTable();
    for (uint32_t i = 0; i < lower; ++i) {
      const float f = candidateFrequencies[i];
      inTable = inTable && f >= 0.0f && f <= topFrequency;
      const uint32_t q = inTable ? static_cast<uint32_t>(f * 0.125f) : 0;
      const int32_t step = t.base[q] + (f >= t.next[q] ? 1 : 0);
      halfSteps[i] = step;
      largest = step > largest ? step : largest;
    }
    for (uint32_t i = lower; i < lower + 4; ++i) halfSteps[i] = 1;  // the last group's spare lanes
    if (inTable) {
      const uint32_t n = static_cast<uint32_t>(largest + 1 < 3 ? 3 : largest + 1);
      return SalientAvx2(candidateAmps, candidateFrequencies, lower, halfSteps, n, frequencies,
                         selectedAmps);
    }
  }
#endif
  float scale[kMaxPeaks + 1];
  float top = 0.0f;
  if (candidateCount > 0) {
    // The candidates' frequencies never fall from bin to bin (each estimate lies
    // strictly within one bin of its own, and maxima are two bins apart), and
    // the scale never falls as the frequency rises (make mathcheck: holds for
    // every positive float, 64- and 32-bit builds): the last candidate has the
    // largest scale.
    // Only the lower half needs its own; the last candidate's goes after it.
    float in[kMaxPeaks + 1];
    for (uint32_t i = 0; i < lower; ++i) in[i] = candidateFrequencies[i];
    in[lower] = candidateFrequencies[candidateCount - 1];
    ChromaLogs(kLogAuditoryScale, in, lower + 1, scale, simd);
    const float last = scale[lower];
    if (last > top) top = last;
  }
  uint32_t n = static_cast<uint32_t>(std::ceil(static_cast<double>(top) * 2.0));
  if (n > kHistogramBins - 1) n = kHistogramBins - 1;

#ifdef BRENN_CHROMA_VECTORS
  if (simd >= kSimdAvx2 && ScalesInRange(scale, lower)) {
    int32_t halfSteps[kMaxPeaks + 4];
    HalfStepsAvx2(scale, lower, halfSteps);
    selected = SalientAvx2(candidateAmps, candidateFrequencies, lower, halfSteps, n, frequencies,
                           selectedAmps);
  } else
#endif
  {
    float histogram[kHistogramBins] = {};
    for (uint32_t i = 0; i < lower; ++i) {
      int32_t j = RoundHalfAway(2.0 * static_cast<double>(scale[i]));
      if (j > static_cast<int32_t>(n)) j = static_cast<int32_t>(n);
      if (j < 1) j = 1;
      const float amp = candidateAmps[i];
      histogram[j - 1] += amp * amp;
    }
    for (uint32_t j = 0; j + 1 < n; ++j) histogram[j] = (histogram[j] + histogram[j + 1]) * 0.5f;

    for (uint32_t i = 0; i < lower; ++i) {
      int32_t j = RoundHalfAway(2.0 * static_cast<double>(scale[i]) - 2.0);
      if (j < 1) j = 1;
      const float amp = candidateAmps[i];
      const float power = amp * amp;
      const float floor = histogram[j];
      const bool keep = floor == 0.0f || power / floor >= 1.0f;
      // Written either way, kept by the count: no branch to mispredict.
      frequencies[selected] = candidateFrequencies[i];
      selectedAmps[selected] = amp;
      selected += keep ? 1u : 0u;
    }
  }
  return selected;
}

}  // namespace

void SelectSalientPeaks(const float* a, const float* candidateFrequencies,
                        const uint32_t* candidateBins, uint32_t candidateCount,
                        float* frequencies, float* amplitudes, uint32_t* count,
                        SimdLevel simd) {
  const uint32_t lower = (candidateCount + 1) / 2;
  if (simd != kSimdScalar) {
    float candidateAmps[kMaxPeaks + 4];
    for (uint32_t i = 0; i < lower; ++i) candidateAmps[i] = a[candidateBins[i]];
    float selectedAmps[kMaxPeaks];
    *count = SelectLowerHalf(candidateAmps, candidateFrequencies, candidateCount, frequencies,
                             selectedAmps, simd);
    FinishSelection(selectedAmps, *count, amplitudes, simd);
    return;
  }
  float scale[kMaxPeaks + 1];
  float top = 0.0f;
  for (uint32_t i = 0; i < candidateCount; ++i) {
    scale[i] = AuditoryScale(candidateFrequencies[i]);
    if (scale[i] > top) top = scale[i];
  }
  uint32_t n = static_cast<uint32_t>(std::ceil(static_cast<double>(top) * 2.0));
  if (n > kHistogramBins - 1) n = kHistogramBins - 1;

  float histogram[kHistogramBins] = {};
  for (uint32_t i = 0; i < lower; ++i) {
    int32_t j = RoundHalfAway(2.0 * static_cast<double>(scale[i]));
    if (j > static_cast<int32_t>(n)) j = static_cast<int32_t>(n);
    if (j < 1) j = 1;
    const float amp = a[candidateBins[i]];
    histogram[j - 1] += amp * amp;
  }
  for (uint32_t j = 0; j + 1 < n; ++j) histogram[j] = (histogram[j] + histogram[j + 1]) * 0.5f;

  uint32_t selected = 0;
  float selectedAmps[kMaxPeaks];
  for (uint32_t i = 0; i < lower; ++i) {
    int32_t j = RoundHalfAway(2.0 * static_cast<double>(scale[i]) - 2.0);
    if (j < 1) j = 1;
    const float amp = a[candidateBins[i]];
    const float power = amp * amp;
    // With a single candidate low enough that n = 1, bin 1 was never written;
    // an empty bin lets the candidate pass.
    const float floor = histogram[j];
    if (!(floor == 0.0f || power / floor >= 1.0f)) continue;
    frequencies[selected] = candidateFrequencies[i];
    selectedAmps[selected] = amp;
    ++selected;
  }
  for (uint32_t i = 0; i < selected; ++i) {
    const float level = 20.0f * ToFloat(std::log10(static_cast<double>(selectedAmps[i])));
    amplitudes[i] = level > 0.0f ? level : 0.0f;
  }
  *count = selected;
}

namespace {

// The angle of each peak within its semitone, the plain form's steps (with
// UnitFraction for fmod where asked).
void PeakAnglesPlain(const float* semitones, uint32_t n, float* theta, bool unitFraction) {
  for (uint32_t i = 0; i < n; ++i) {
    double fraction = unitFraction ? UnitFraction(semitones[i])
                                   : std::fmod(static_cast<double>(semitones[i]), 1.0);
    if (fraction < 0.0) fraction += 1.0;
    const float phi = ToFloat(fraction);
    theta[i] = ToFloat(static_cast<double>(phi) * kTwoPi);
  }
}

#ifdef BRENN_CHROMA_VECTORS
// PeakAnglesPlain four at a time: UnitFraction's s - trunc(s) (a zero with the
// sign of s), then the double steps per lane. A group with a value not below
// 2^23 in magnitude (or not a number) takes the plain steps.
// One group of four; false (and theta untouched) when a lane is not below 2^23
// in magnitude or not a number.
__attribute__((target("avx2"))) inline bool PeakAngleLanesAvx2(__m128 s, __m128* theta) {
  const __m128 signBit = _mm_set1_ps(-0.0f);
  const __m128 small = _mm_cmplt_ps(_mm_andnot_ps(signBit, s), _mm_set1_ps(8388608.0f));
  if (_mm_movemask_ps(small) != 0xf) return false;
  __m128 fraction = _mm_sub_ps(s, _mm_round_ps(s, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
  fraction = _mm_blendv_ps(fraction, _mm_and_ps(s, signBit),
                           _mm_cmpeq_ps(fraction, _mm_setzero_ps()));
  __m256d f = _mm256_cvtps_pd(fraction);
  f = _mm256_blendv_pd(f, _mm256_add_pd(f, _mm256_set1_pd(1.0)),
                       _mm256_cmp_pd(f, _mm256_setzero_pd(), _CMP_LT_OQ));
  const __m128 phi = _mm256_cvtpd_ps(f);
  *theta = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(phi), _mm256_set1_pd(kTwoPi)));
  return true;
}

__attribute__((target("avx2"))) void PeakAnglesAvx2(const float* semitones, uint32_t n,
                                                    float* theta) {
  for (uint32_t at = 0; at < n; at += 4) {
    const uint32_t here = n - at < 4 ? n - at : 4;
    __m128 angles;
    if (PeakAngleLanesAvx2(LoadFloats4(semitones + at, here, 0.5f), &angles)) {
      StoreFloatsAvx2(theta + at, here, angles);
    } else {
      PeakAnglesPlain(semitones + at, here, theta + at, true);
    }
  }
}

// PeakAngles and PeakAngleCosSin in one pass, a group of four at a time.
__attribute__((target("avx2"))) void PeakCosSinAvx2(const float* semitones, uint32_t n,
                                                    float* cosOut, float* sinOut) {
  for (uint32_t at = 0; at < n; at += 4) {
    const uint32_t here = n - at < 4 ? n - at : 4;
    alignas(16) float theta[4];
    __m128 angles;
    if (PeakAngleLanesAvx2(LoadFloats4(semitones + at, here, 0.5f), &angles)) {
      _mm_store_ps(theta, angles);
    } else {
      PeakAnglesPlain(semitones + at, here, theta, true);
      for (uint32_t l = here; l < 4; ++l) theta[l] = 1.0f;
      angles = _mm_load_ps(theta);
    }
    __m128 cosines;
    __m128 sines;
    int cosLanes;
    int sinLanes;
    CosSinLanesAvx2(_mm256_cvtps_pd(angles), &cosines, &sines, &cosLanes, &sinLanes);
    StoreFloatsAvx2(cosOut + at, here, cosines);
    StoreFloatsAvx2(sinOut + at, here, sines);
    const int all = (1 << here) - 1;
    if ((cosLanes & sinLanes & all) == all) continue;
    CosSinFallbacks(theta, here, cosLanes, sinLanes, cosOut + at, sinOut + at);
  }
}
#endif

}  // namespace

void PeakAngles(const float* semitones, uint32_t n, float* theta, SimdLevel simd) {
#ifdef BRENN_CHROMA_VECTORS
  if (simd >= kSimdAvx2) {
    PeakAnglesAvx2(semitones, n, theta);
    return;
  }
#else
  (void)simd;
#endif
  PeakAnglesPlain(semitones, n, theta, simd != kSimdScalar);
}

namespace {

// The tuning and the fold of the peaks into the classes, from their
// semitones (count > 0).
void FoldPeaks(float* tuningCosSum, float* tuningSinSum, const float* semitones,
               const float* amplitudes, uint32_t count, float* frameChroma, SimdLevel simd) {
  if (simd == kSimdScalar) {
    for (uint32_t i = 0; i < count; ++i) {
      double fraction = std::fmod(static_cast<double>(semitones[i]), 1.0);
      if (fraction < 0.0) fraction += 1.0;
      const float phi = ToFloat(fraction);
      const float theta = ToFloat(static_cast<double>(phi) * kTwoPi);
      *tuningCosSum += ToFloat(std::cos(static_cast<double>(theta)));
      *tuningSinSum += ToFloat(std::sin(static_cast<double>(theta)));
    }
  } else {
    // The cosines and sines all at once (at AVX2 with the angles, a group of
    // four at a time; below, the angles first).
    float cosines[kMaxPeaks];
    float sines[kMaxPeaks];
#ifdef BRENN_CHROMA_VECTORS
    if (simd >= kSimdAvx2) {
      PeakCosSinAvx2(semitones, count, cosines, sines);
    } else
#endif
    {
      float theta[kMaxPeaks];
      PeakAngles(semitones, count, theta, simd);
      PeakAngleCosSin(theta, count, cosines, sines, simd);
    }
    // The sums held in registers (the two may share memory for all the
    // compiler knows), in the same order.
    float cosSum = *tuningCosSum;
    float sinSum = *tuningSinSum;
    for (uint32_t i = 0; i < count; ++i) {
      cosSum += cosines[i];
      sinSum += sines[i];
    }
    *tuningCosSum = cosSum;
    *tuningSinSum = sinSum;
  }
  const float tau = ToFloat(
      std::atan2(static_cast<double>(*tuningSinSum), static_cast<double>(*tuningCosSum)) / kTwoPi);

  for (uint32_t i = 0; i < count; ++i) {
    const int32_t p = RoundHalfAway(static_cast<double>(semitones[i]) - static_cast<double>(tau));
    int32_t pitchClass = p % 12;
    if (pitchClass < 0) pitchClass += 12;
    frameChroma[pitchClass] += amplitudes[i];
  }
}

#ifdef BRENN_CHROMA_VECTORS
// The semitones of the selected peaks' frequencies and the decimal logarithms
// of their magnitudes in one pass, a group of each at a time so that the two
// chains overlap: the lanes of ChromaLogsAvx2 and of ExactLog10s, the library
// calls for the lanes that do not stand.
__attribute__((target("avx2"))) void PeakLogsAvx2(const float* frequencies, const float* amps,
                                                  uint32_t n, float* semitones, float* logs) {
  const LnTables& t = LnTable();
  for (uint32_t at = 0; at < n; at += 4) {
    const uint32_t here = n - at < 4 ? n - at : 4;
    __m256d semitonesGood;
    __m256d logsGood;
    const __m256d y = ChromaLogLanesAvx2(false, LoadFloatsAvx2(frequencies + at, here, 2000.0f), t,
                                         &semitonesGood);
    const __m256d z = Log10LanesAvx2(LoadFloatsAvx2(amps + at, here, 2.0f), t, &logsGood);
    StoreFloatsAvx2(semitones + at, here, _mm256_cvtpd_ps(y));
    StoreFloatsAvx2(logs + at, here, _mm256_cvtpd_ps(z));
    const int all = (1 << here) - 1;
    const int semitoneLanes = _mm256_movemask_pd(semitonesGood);
    const int logLanes = _mm256_movemask_pd(logsGood);
    if ((semitoneLanes & logLanes & all) == all) continue;
    for (uint32_t l = 0; l < here; ++l) {
      if ((semitoneLanes & (1 << l)) == 0) {
        semitones[at + l] = ChromaLog(kLogSemitones, frequencies[at + l]);
      }
      if ((logLanes & (1 << l)) == 0) logs[at + l] = ChromaLog(kLogDecimal, amps[at + l]);
    }
  }
}
#endif

}  // namespace

void MapPeaksToChroma(float* tuningCosSum, float* tuningSinSum, const float* frequencies,
                      const float* amplitudes, uint32_t count, float* frameChroma,
                      SimdLevel simd) {
  for (uint32_t k = 0; k < kPitchClasses; ++k) frameChroma[k] = 1.0f;
  if (count == 0) return;
  float semitones[kMaxPeaks] = {};  // (zeroed: the compiler cannot see that ChromaLogs fills it)
  ChromaLogs(kLogSemitones, frequencies, count, semitones, simd);
  FoldPeaks(tuningCosSum, tuningSinSum, semitones, amplitudes, count, frameChroma, simd);
}

#ifdef BRENN_CHROMA_VECTORS
namespace {
void ExactSqrtArraySse2(const float* in, float* out, uint32_t n) {
  const uint32_t whole = n - n % 4;
  for (uint32_t i = 0; i < whole; i += 4) _mm_storeu_ps(out + i, _mm_sqrt_ps(_mm_loadu_ps(in + i)));
  for (uint32_t i = whole; i < n; ++i) out[i] = ExactSqrt(in[i]);
}

__attribute__((target("avx2"))) void ExactSqrtArrayAvx2(const float* in, float* out, uint32_t n) {
  const uint32_t whole = n - n % 8;
  for (uint32_t i = 0; i < whole; i += 8) {
    _mm256_storeu_ps(out + i, _mm256_sqrt_ps(_mm256_loadu_ps(in + i)));
  }
  for (uint32_t i = whole; i < n; ++i) out[i] = ExactSqrt(in[i]);
}
}  // namespace
#endif

void ExactSqrtArray(const float* in, float* out, uint32_t n, SimdLevel simd) {
#ifdef BRENN_CHROMA_VECTORS
  if (simd >= kSimdAvx2) {
    ExactSqrtArrayAvx2(in, out, n);
    return;
  }
  if (simd >= kSimdSse2) {
    ExactSqrtArraySse2(in, out, n);
    return;
  }
#else
  (void)simd;
#endif
  for (uint32_t i = 0; i < n; ++i) out[i] = ToFloat(std::sqrt(static_cast<double>(in[i])));
}

// s - trunc(s) is exact; a zero takes the sign of s, as fmod's does. Beyond
// 2^23 (all integers), and for infinities and NaNs, the library call answers.
// make mathcheck: identical to std::fmod(double(s), 1.0) for all 2^32 inputs
// (64- and 32-bit builds).
double UnitFraction(float s) {
  if (!(std::fabs(s) < 8388608.0f)) return std::fmod(static_cast<double>(s), 1.0);
  const float whole = static_cast<float>(static_cast<int32_t>(s));
  float fraction = s - whole;
  if (fraction == 0.0f) fraction = std::signbit(s) ? -0.0f : 0.0f;
  return static_cast<double>(fraction);
}

const float* DifferenceGainTable() {
  struct Table {
    float gain[kSpectrumBins];
  };
  static const Table table = [] {
    Table t;
    for (uint32_t k = 0; k < kSpectrumBins; ++k) t.gain[k] = DifferenceGain(k);
    return t;
  }();
  return table.gain;
}

namespace {

// Bit k of the mask is set when bin k (1..126) is a strict local maximum.
void StrictMaxima(const float* a, uint32_t mask[4], SimdLevel simd) {
  std::memset(mask, 0, 4 * sizeof(uint32_t));
  uint32_t k = 1;
#ifdef BRENN_CHROMA_VECTORS
  if (simd >= kSimdSse2) {
    for (; k + 4 <= kSpectrumBins - 1; k += 4) {
      const __m128 centre = _mm_loadu_ps(a + k);
      const __m128 left = _mm_loadu_ps(a + k - 1);
      const __m128 right = _mm_loadu_ps(a + k + 1);
      const __m128 peak = _mm_and_ps(_mm_cmplt_ps(left, centre), _mm_cmplt_ps(right, centre));
      const uint32_t bits = static_cast<uint32_t>(_mm_movemask_ps(peak));
      mask[k / 32] |= bits << (k % 32);
      if (k % 32 > 28) mask[k / 32 + 1] |= bits >> (32 - k % 32);
    }
  }
#else
  (void)simd;
#endif
  for (; k + 1 < kSpectrumBins; ++k) {
    if (a[k - 1] < a[k] && a[k + 1] < a[k]) mask[k / 32] |= 1u << (k % 32);
  }
}

#ifdef BRENN_CHROMA_VECTORS
// For each set of eight lane bits, the set lanes in order, one byte each
// (then zeros).
struct CompressOrders {
  uint64_t order[256];
};

constexpr CompressOrders MakeCompressOrders() {
  CompressOrders t{};
  for (uint32_t bits = 0; bits < 256; ++bits) {
    uint64_t order = 0;
    uint32_t n = 0;
    for (uint32_t lane = 0; lane < 8; ++lane) {
      if ((bits >> lane & 1u) != 0) order |= static_cast<uint64_t>(lane) << (8 * n++);
    }
    t.order[bits] = order;
  }
  return t;
}

constexpr CompressOrders kCompressOrders = MakeCompressOrders();

// The lane permutation that moves the set lanes of eight to the front, in order.
__attribute__((target("avx2"))) inline __m256i CompressOrderAvx2(uint32_t bits) {
  return _mm256_cvtepu8_epi32(
      _mm_loadl_epi64(reinterpret_cast<const __m128i*>(&kCompressOrders.order[bits])));
}

// The strict maxima among bins 1..126 in increasing order, with what their
// estimates read, packed so that the estimates load whole lanes.
struct MaximaLanes {
  uint32_t bin[kMaxPeaks + 8];
  float a[kMaxPeaks + 8];     // the magnitude
  float diff[kMaxPeaks + 8];  // the difference spectrum's power
  float gain[kMaxPeaks + 8];  // DifferenceGain
};

// The strict maxima eight bins at a time, each group's maxima (and their
// values) moved to its front and written whole (the next group's overwrite the
// rest): bins 1..120 in fifteen groups, then 121..126 from the group at 119.
// Entries count..count+7 are left at bin 1 with zero values, so that a last
// short group of the estimates reads whole lanes. Returns the count.
__attribute__((target("avx2"))) uint32_t StrictMaximaAvx2(const float* a, const float* diff,
                                                           const float* gain, MaximaLanes* out) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  uint32_t m = 0;
  for (uint32_t k = 1; k <= 121; k += 8) {
    // The last group starts at 119; its first two bins were the previous group's.
    const uint32_t at = k == 121 ? 119 : k;
    const __m256 centre = _mm256_loadu_ps(a + at);
    const __m256 peak = _mm256_and_ps(_mm256_cmp_ps(_mm256_loadu_ps(a + at - 1), centre, _CMP_LT_OQ),
                                      _mm256_cmp_ps(_mm256_loadu_ps(a + at + 1), centre, _CMP_LT_OQ));
    uint32_t bits = static_cast<uint32_t>(_mm256_movemask_ps(peak));
    if (at == 119) bits &= 0xfcu;
    const __m256i order = CompressOrderAvx2(bits);
    const __m256i bins = _mm256_add_epi32(lanes, _mm256_set1_epi32(static_cast<int>(at)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out->bin + m),
                        _mm256_permutevar8x32_epi32(bins, order));
    _mm256_storeu_ps(out->a + m, _mm256_permutevar8x32_ps(centre, order));
    _mm256_storeu_ps(out->diff + m, _mm256_permutevar8x32_ps(_mm256_loadu_ps(diff + at), order));
    _mm256_storeu_ps(out->gain + m, _mm256_permutevar8x32_ps(_mm256_loadu_ps(gain + at), order));
    m += static_cast<uint32_t>(__builtin_popcount(bits));
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out->bin + m), _mm256_set1_epi32(1));
  _mm256_storeu_ps(out->a + m, _mm256_setzero_ps());
  _mm256_storeu_ps(out->diff + m, _mm256_setzero_ps());
  _mm256_storeu_ps(out->gain + m, _mm256_setzero_ps());
  return m;
}

// The candidates' estimates eight at a time from the packed maxima (the
// difference spectrum's power rooted here, by sqrtps, as ExactSqrtArray roots
// it), each lane the plain form's operations in its order; the ones that pass
// are moved to the front of each group and written whole, with their
// magnitudes.
//
// The plain form's c = (g 256 r) / 2 pi + 1 in double: g 256 r is exact (a
// power of two times a product of two floats), and the quotient is taken here
// as the product with the double nearest 1 / (2 pi). That quotient lies within
// two of its double units of the plain one (each of the reciprocal and the
// product rounds once), the sum with 1 (not below 1) within six units of the
// plain sum, far inside the 2^13 units that RoundsUnambiguouslyAvx2 asks of
// the float rounding: a lane that passes that test rounds to the plain form's
// c. The others (about one lane in 2^15, the share of sums that close to a
// rounding boundary, and every lane that is not finite) take the plain
// division.
__attribute__((target("avx2"))) uint32_t EstimatesAvx2(const MaximaLanes& maxima, uint32_t count,
                                                        float* frequencies, float* amps) {
  const __m256d guard = _mm256_set1_pd(kRatioGuard);
  const __m256d inverseTwoPi = _mm256_set1_pd(1.0 / kTwoPi);
  const __m256d one = _mm256_set1_pd(1.0);
  uint32_t n = 0;
  for (uint32_t at = 0; at < count; at += 8) {
    // Lanes past the count hold bin 1 and zeros (StrictMaximaAvx2) and are dropped.
    const __m256i k = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(maxima.bin + at));
    const __m256 ak = _mm256_loadu_ps(maxima.a + at);
    const __m256 bk = _mm256_sqrt_ps(_mm256_loadu_ps(maxima.diff + at));
    // gain times 256 is exact in float too.
    const __m256 gk = _mm256_mul_ps(_mm256_loadu_ps(maxima.gain + at), _mm256_set1_ps(256.0f));
    const uint32_t here = count - at < 8 ? count - at : 8;
    const uint32_t live = (1u << here) - 1;
    // The ratio b / (a + 2^-52) in double, rounded to float. Where a >= 2 the
    // guard vanishes in the sum (it is at most half a unit of a's double, a
    // tie going to a's even last bit), and the double quotient of two floats
    // rounded to float is their float quotient (double carries more than
    // twice a float's bits and two more, so the double rounding is harmless):
    // one division in eight float lanes. Below 2, four double lanes each.
    const uint32_t large = static_cast<uint32_t>(
        _mm256_movemask_ps(_mm256_cmp_ps(ak, _mm256_set1_ps(2.0f), _CMP_GE_OQ)));
    __m256 ratio;
    if ((large & live) == live) {
      ratio = _mm256_div_ps(bk, ak);
    } else {
      __m128 halves[2];
      for (int h = 0; h < 2; ++h) {
        const __m128 aHalf = h == 0 ? _mm256_castps256_ps128(ak) : _mm256_extractf128_ps(ak, 1);
        const __m128 bHalf = h == 0 ? _mm256_castps256_ps128(bk) : _mm256_extractf128_ps(bk, 1);
        halves[h] = _mm256_cvtpd_ps(
            _mm256_div_pd(_mm256_cvtps_pd(bHalf), _mm256_add_pd(_mm256_cvtps_pd(aHalf), guard)));
      }
      ratio = _mm256_insertf128_ps(_mm256_castps128_ps256(halves[0]), halves[1], 1);
    }
    __m256d v[2];
    int good = 0;
    for (int h = 0; h < 2; ++h) {
      const __m128 gHalf = h == 0 ? _mm256_castps256_ps128(gk) : _mm256_extractf128_ps(gk, 1);
      const __m128 rHalf = h == 0 ? _mm256_castps256_ps128(ratio) : _mm256_extractf128_ps(ratio, 1);
      const __m256d scaled = _mm256_mul_pd(_mm256_cvtps_pd(gHalf), _mm256_cvtps_pd(rHalf));
      v[h] = _mm256_add_pd(_mm256_mul_pd(scaled, inverseTwoPi), one);
      good |= _mm256_movemask_pd(RoundsUnambiguouslyAvx2(v[h])) << (4 * h);
    }
    __m256 c = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(v[0])),
                                    _mm256_cvtpd_ps(v[1]), 1);
    if ((static_cast<uint32_t>(good) & live) != live) {
      alignas(32) float lanes[8];
      _mm256_store_ps(lanes, c);
      for (uint32_t l = 0; l < here; ++l) {
        if ((good >> l & 1) != 0) continue;
        const uint32_t i = at + l;
        const float ratio = ToFloat(static_cast<double>(ExactSqrt(maxima.diff[i])) /
                                    (static_cast<double>(maxima.a[i]) + kRatioGuard));
        lanes[l] = ToFloat(static_cast<double>(maxima.gain[i]) * 256.0 *
                               static_cast<double>(ratio) / kTwoPi +
                           1.0);
      }
      c = _mm256_load_ps(lanes);
    }
    const __m256 centre = _mm256_cvtepi32_ps(_mm256_add_epi32(k, _mm256_set1_epi32(1)));
    const __m256 off = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), _mm256_sub_ps(c, centre));
    const uint32_t bits =
        static_cast<uint32_t>(_mm256_movemask_ps(_mm256_cmp_ps(off, _mm256_set1_ps(1.0f), _CMP_LT_OQ))) &
        live;
    const __m256 f = _mm256_mul_ps(
        _mm256_mul_ps(_mm256_sub_ps(c, _mm256_set1_ps(1.0f)), _mm256_set1_ps(11025.0f)),
        _mm256_set1_ps(1.0f / 256.0f));
    const __m256i order = CompressOrderAvx2(bits);
    _mm256_storeu_ps(frequencies + n, _mm256_permutevar8x32_ps(f, order));
    _mm256_storeu_ps(amps + n, _mm256_permutevar8x32_ps(ak, order));
    n += static_cast<uint32_t>(__builtin_popcount(bits));
  }
  return n;
}
#endif

// FindSpectralPeaks with the bin gains from their table and the ratio formed
// only where a candidate needs it.
void FindSpectralPeaksFast(const float* a, const float* b, float* frequencies, uint32_t* bins,
                           uint32_t* count, SimdLevel simd) {
  const float* gain = DifferenceGainTable();
  uint32_t mask[4];
  StrictMaxima(a, mask, simd);
  uint32_t n = 0;
  for (uint32_t word = 0; word < 4; ++word) {
    uint32_t bits = mask[word];
    while (bits != 0) {
      const uint32_t k = 32 * word + static_cast<uint32_t>(__builtin_ctz(bits));
      bits &= bits - 1;
      const float ratio =
          ToFloat(static_cast<double>(b[k]) / (static_cast<double>(a[k]) + kRatioGuard));
      const float c = ToFloat(static_cast<double>(gain[k]) * 256.0 * static_cast<double>(ratio) /
                                  kTwoPi +
                              1.0);
      if (!(std::fabs(c - static_cast<float>(k + 1)) < 1.0f)) continue;
      frequencies[n] = (c - 1.0f) * 11025.0f * (1.0f / 256.0f);
      bins[n] = k;
      ++n;
    }
  }
  *count = n;
}

}  // namespace

#ifdef BRENN_CHROMA_VECTORS
namespace {

// AnalyseChroma at AVX2: the difference spectrum rooted at the maxima only,
// the candidates' magnitudes carried with them, and the selected peaks'
// semitones and levels in one pass.
void AnalyseChromaAvx2(const float* frameSpectrum, const float* diffSpectrum, ChromaState* state) {
  float a[kSpectrumBins];
  ExactSqrtArray(frameSpectrum, a, kSpectrumBins, kSimdAvx2);
  MaximaLanes maxima;
  const uint32_t m = StrictMaximaAvx2(a, diffSpectrum, DifferenceGainTable(), &maxima);
  // Eight spare entries: the estimates write whole groups of eight.
  float candidateFrequencies[kMaxPeaks + 8];
  float candidateAmps[kMaxPeaks + 8];
  const uint32_t candidateCount = EstimatesAvx2(maxima, m, candidateFrequencies, candidateAmps);
  float frequencies[kMaxPeaks];
  float selectedAmps[kMaxPeaks];
  const uint32_t count = SelectLowerHalf(candidateAmps, candidateFrequencies, candidateCount,
                                         frequencies, selectedAmps, kSimdAvx2);
  float logs[kMaxPeaks];
  float semitones[kMaxPeaks];
  PeakLogsAvx2(frequencies, selectedAmps, count, semitones, logs);
  float amplitudes[kMaxPeaks];
  for (uint32_t i = 0; i < count; ++i) {
    const float level = 20.0f * logs[i];
    amplitudes[i] = level > 0.0f ? level : 0.0f;
  }
  float frameChroma[kPitchClasses];
  for (uint32_t k = 0; k < kPitchClasses; ++k) frameChroma[k] = 1.0f;
  if (count > 0) {
    FoldPeaks(&state->tuningCosSum, &state->tuningSinSum, semitones, amplitudes, count,
              frameChroma, kSimdAvx2);
  }
  UpdateChromaFeatures(state, frameChroma, kSimdAvx2);
}

}  // namespace
#endif

void AnalyseChroma(const float* frameSpectrum, const float* diffSpectrum, ChromaState* state,
                   SimdLevel simd) {
#ifdef BRENN_CHROMA_VECTORS
  if (simd >= kSimdAvx2) {
    AnalyseChromaAvx2(frameSpectrum, diffSpectrum, state);
    return;
  }
#endif
  float a[kSpectrumBins];
  float b[kSpectrumBins];
  float candidateFrequencies[kMaxPeaks];
  uint32_t candidateBins[kMaxPeaks];
  uint32_t candidateCount = 0;
  if (simd == kSimdScalar) {
    for (uint32_t k = 0; k < kSpectrumBins; ++k) {
      a[k] = ToFloat(std::sqrt(static_cast<double>(frameSpectrum[k])));
      b[k] = ToFloat(std::sqrt(static_cast<double>(diffSpectrum[k])));
    }
    FindSpectralPeaks(a, b, candidateFrequencies, candidateBins, &candidateCount);
  } else {
    ExactSqrtArray(frameSpectrum, a, kSpectrumBins, simd);
    ExactSqrtArray(diffSpectrum, b, kSpectrumBins, simd);
    FindSpectralPeaksFast(a, b, candidateFrequencies, candidateBins, &candidateCount, simd);
  }

  float frequencies[kMaxPeaks];
  float amplitudes[kMaxPeaks];
  uint32_t count = 0;
  SelectSalientPeaks(a, candidateFrequencies, candidateBins, candidateCount, frequencies,
                     amplitudes, &count, simd);

  float frameChroma[kPitchClasses];
  MapPeaksToChroma(&state->tuningCosSum, &state->tuningSinSum, frequencies, amplitudes, count,
                   frameChroma, simd);
  UpdateChromaFeatures(state, frameChroma, simd);
}
