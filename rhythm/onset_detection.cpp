#include "rhythm/onset_detection.h"

#include <cmath>
#include <cstring>

#include "rhythm/tempo_filters.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BRENN_ONSET_VECTORS 1
#endif

// Band weights applied to (energy + 1) before the power-law compression.
const float kBandWeights[kBands] = {
    0.042546336f, 0.07215019f, 0.10761307f, 0.14730191f, 0.1898215f,  0.23409724f,
    0.2793986f,   0.32536125f, 0.37204695f, 0.4200819f,  0.47093588f, 0.5274494f,
    0.59480625f,  0.6823023f,  0.80649006f, 0.99626875f, 1.2982957f,  1.7686374f,
    2.3988695f,   2.922502f,   2.8094459f,  2.0110493f,  1.2040974f,  0.7589014f};

// Onset ratio thresholds per band group, group 0 first.
const float kOnsetThresholds[kGroups] = {1.3117f, 1.5124f, 1.3157f, 1.5772f};

namespace {
constexpr uint32_t kBandsPerGroup = kBands / kGroups;
constexpr double kCompressionExponent = 0.38121;
constexpr float kAttackNew = 0.9905018f;
constexpr float kAttackPrevious = 0.009498161f;
constexpr float kReleaseNew = 0.1481223f;
constexpr float kReleasePrevious = 0.8518777f;
constexpr double kRatioGuard = 2.220446049250313e-16;  // 2^-52

// The exact compression of the vector levels: ln w from a table of 128
// mantissa intervals and a series to r^5 / 5 (|r| < 2^-8), exp from a table of
// 2^(j/128) and a series to t^4 / 24 (|t| < 2^-8.5), both in double; the
// result is used only where every value within 2^-40 of it (relative, far
// beyond the method's error of about 2^-46) rounds to the same float, so the
// library's own result rounds to it too.
constexpr uint32_t kTableSize = 128;
constexpr double kLn2High = 6.93147180369123816490e-01;  // e * kLn2High is exact
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kStepsPerLn2 = 184.66496523378731;  // 128 / ln 2
constexpr double kShifter = 6755399441055744.0;      // 1.5 * 2^52: rounds to an integer

struct alignas(16) CompressionTables {
  // 1 / the centre of mantissa interval i, then -ln of that reciprocal: one
  // 16-byte load gives both.
  double ln[kTableSize][2];
  double twoTo[kTableSize];  // 2^(j / 128)
};

const CompressionTables& Tables() {
  static const CompressionTables tables = [] {
    CompressionTables t;
    for (uint32_t i = 0; i < kTableSize; ++i) {
      const double centre = 1.0 + (static_cast<double>(i) + 0.5) / kTableSize;
      t.ln[i][0] = 1.0 / centre;
      t.ln[i][1] = -std::log(t.ln[i][0]);
      t.twoTo[i] = std::exp2(static_cast<double>(i) / kTableSize);
    }
    return t;
  }();
  return tables;
}

float PlainCompression(float w) {
  return static_cast<float>(std::pow(static_cast<double>(w), kCompressionExponent));
}
}  // namespace

#ifdef BRENN_ONSET_VECTORS
namespace {
// The table entries of four lanes, loaded one by one: four loads and a
// shuffle are quicker here than the gather instructions.
__attribute__((target("avx2"), always_inline)) inline void LnEntries(const CompressionTables& t,
                                                                     __m256i index,
                                                                     __m256d* reciprocal,
                                                                     __m256d* logCentre) {
  alignas(32) int64_t at[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
  const __m256d even = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(t.ln[at[0]])),
                                            _mm_load_pd(t.ln[at[2]]), 1);
  const __m256d odd = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(t.ln[at[1]])),
                                           _mm_load_pd(t.ln[at[3]]), 1);
  *reciprocal = _mm256_unpacklo_pd(even, odd);
  *logCentre = _mm256_unpackhi_pd(even, odd);
}

__attribute__((target("avx2"), always_inline)) inline __m256d TwoToEntries(
    const CompressionTables& t, __m256i index) {
  alignas(32) int64_t at[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
  const __m128d low = _mm_loadh_pd(_mm_load_sd(&t.twoTo[at[0]]), &t.twoTo[at[1]]);
  const __m128d high = _mm_loadh_pd(_mm_load_sd(&t.twoTo[at[2]]), &t.twoTo[at[3]]);
  return _mm256_insertf128_pd(_mm256_castpd128_pd256(low), high, 1);
}

// The lanes whose y rounds to a float unambiguously. The 29 low mantissa
// bits of a double are what rounding to float drops, and the rounding
// boundaries of y's binade lie where they are 2^28: y is taken when they are
// more than 2^13 away (2^-40 to 2^-39 of y). Its input must lie in (0, 1e39),
// which keeps the float of x^0.38121 normal and finite (1e-18 to 1e15).
__attribute__((target("avx2"), always_inline)) inline __m256d ClearOfFloatMidpoints(__m256d y,
                                                                                   __m256d x) {
  const __m256i dropped =
      _mm256_and_si256(_mm256_castpd_si256(y), _mm256_set1_epi64x((1ll << 29) - 1));
  const __m256i clear = _mm256_or_si256(
      _mm256_cmpgt_epi64(_mm256_set1_epi64x((1ll << 28) - (1ll << 13)), dropped),
      _mm256_cmpgt_epi64(dropped, _mm256_set1_epi64x((1ll << 28) + (1ll << 13))));
  const __m256d inRange = _mm256_and_pd(_mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GT_OQ),
                                        _mm256_cmp_pd(x, _mm256_set1_pd(1.0e39), _CMP_LT_OQ));
  return _mm256_and_pd(_mm256_castsi256_pd(clear), inRange);
}

// The exact compression of 4 * N values in N groups of four double lanes,
// step by step across the groups so that their independent chains overlap; a
// lane whose input is not positive and finite, or whose result is too close
// to a rounding boundary, takes the library call. Every lane runs the same
// operations in the same order whatever N is.
template <uint32_t N>
__attribute__((target("avx2"), always_inline)) inline void ExactCompressionAvx2(const float* w,
                                                                                float* out) {
  const CompressionTables& t = Tables();
  __m256d x[N], e[N], r[N], p[N], logCentre[N];
  for (uint32_t v = 0; v < N; ++v) {
    x[v] = _mm256_cvtps_pd(_mm_loadu_ps(w + 4 * v));
    const __m256i bits = _mm256_castpd_si256(x[v]);
    // The exponent as a double: its 11 bits placed under 2^52, then 2^52 + 1023 taken away.
    const __m256i biased = _mm256_srli_epi64(bits, 52);
    e[v] = _mm256_sub_pd(
        _mm256_castsi256_pd(_mm256_or_si256(biased, _mm256_set1_epi64x(0x4330000000000000ll))),
        _mm256_set1_pd(4503599627370496.0 + 1023.0));
    const __m256i i =
        _mm256_and_si256(_mm256_srli_epi64(bits, 45), _mm256_set1_epi64x(kTableSize - 1));
    __m256d reciprocal;
    LnEntries(t, i, &reciprocal, &logCentre[v]);
    const __m256d m = _mm256_castsi256_pd(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffll)),
                        _mm256_set1_epi64x(0x3ff0000000000000ll)));
    r[v] = _mm256_sub_pd(_mm256_mul_pd(m, reciprocal), _mm256_set1_pd(1.0));
    p[v] = _mm256_set1_pd(1.0 / 5.0);
  }
  const double lnSeries[4] = {-1.0 / 4.0, 1.0 / 3.0, -0.5, 1.0};
  for (double c : lnSeries) {
    for (uint32_t v = 0; v < N; ++v)
      p[v] = _mm256_add_pd(_mm256_set1_pd(c), _mm256_mul_pd(r[v], p[v]));
  }
  __m256d u[N], shifted[N], rest[N], q[N];
  for (uint32_t v = 0; v < N; ++v) {
    const __m256d ln = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(e[v], _mm256_set1_pd(kLn2High)),
                      logCentre[v]),
        _mm256_add_pd(_mm256_mul_pd(e[v], _mm256_set1_pd(kLn2Low)), _mm256_mul_pd(r[v], p[v])));
    u[v] = _mm256_mul_pd(ln, _mm256_set1_pd(kCompressionExponent));
    shifted[v] = _mm256_add_pd(_mm256_mul_pd(u[v], _mm256_set1_pd(kStepsPerLn2)),
                               _mm256_set1_pd(kShifter));
    const __m256d kd = _mm256_sub_pd(shifted[v], _mm256_set1_pd(kShifter));
    rest[v] = _mm256_sub_pd(
        _mm256_sub_pd(u[v], _mm256_mul_pd(kd, _mm256_set1_pd(kLn2High / kTableSize))),
        _mm256_mul_pd(kd, _mm256_set1_pd(kLn2Low / kTableSize)));
    q[v] = _mm256_set1_pd(1.0 / 24.0);
  }
  const double expSeries[4] = {1.0 / 6.0, 0.5, 1.0, 1.0};
  for (double c : expSeries) {
    for (uint32_t v = 0; v < N; ++v)
      q[v] = _mm256_add_pd(_mm256_set1_pd(c), _mm256_mul_pd(rest[v], q[v]));
  }
  int lanes[N];
  for (uint32_t v = 0; v < N; ++v) {
    // k, from the low bits of the shifted sum, made positive by 64 * 128 so that
    // a logical shift divides it by 128 rounding down.
    const __m256i kPlus = _mm256_add_epi64(
        _mm256_sub_epi64(_mm256_castpd_si256(shifted[v]),
                         _mm256_castpd_si256(_mm256_set1_pd(kShifter))),
        _mm256_set1_epi64x(64 * kTableSize));
    const __m256i j = _mm256_and_si256(kPlus, _mm256_set1_epi64x(kTableSize - 1));
    const __m256i whole = _mm256_sub_epi64(_mm256_srli_epi64(kPlus, 7), _mm256_set1_epi64x(64));
    const __m256d scale = _mm256_castsi256_pd(
        _mm256_slli_epi64(_mm256_add_epi64(whole, _mm256_set1_epi64x(1023)), 52));
    const __m256d y = _mm256_mul_pd(_mm256_mul_pd(TwoToEntries(t, j), scale), q[v]);
    _mm_storeu_ps(out + 4 * v, _mm256_cvtpd_ps(y));
    lanes[v] = _mm256_movemask_pd(ClearOfFloatMidpoints(y, x[v]));
  }
  for (uint32_t v = 0; v < N; ++v) {
    if (lanes[v] == 0xf) continue;
    for (uint32_t l = 0; l < 4; ++l) {
      if ((lanes[v] & (1 << l)) == 0) out[4 * v + l] = PlainCompression(w[4 * v + l]);
    }
  }
}

// All 24 bands in one pass: each lane's result is a chain of some forty
// dependent double operations, and six independent groups in flight hide
// that latency far better than three passes of two.
__attribute__((target("avx2"))) void ExactCompressionBandsAvx2(const float* w, float* out) {
  ExactCompressionAvx2<kBands / 4>(w, out);
}
}  // namespace
#endif

// make mathcheck: identical to float(pow(double(w), 0.38121)) for all 2^32
// inputs at every level (64- and 32-bit builds).
void ExactCompressionBands(const float* w, float* out, SimdLevel simd) {
#ifdef BRENN_ONSET_VECTORS
  if (simd >= kSimdAvx2) {
    ExactCompressionBandsAvx2(w, out);
    return;
  }
#else
  (void)simd;
#endif
  for (uint32_t i = 0; i < kBands; ++i) out[i] = PlainCompression(w[i]);
}

void WeightBands(const float* frameBands, float* weighted) {
  for (uint32_t i = 0; i < kBands; ++i) weighted[i] = (frameBands[i] + 1.0f) * kBandWeights[i];
}

namespace {
// The plain form: one group at a time.
void SmoothGroupsScalar(const float* level, RhythmState* state, float* frameProfile) {
  const uint32_t slot = state->profileRingIndex;
  const uint32_t previousSlot = (slot + 2) % 3;
  for (uint32_t j = 0; j < kGroups; ++j) {
    const float previous = state->profileRing[previousSlot][j];
    float smoothed;
    if (level[j] > previous) {
      smoothed = kAttackNew * level[j] + kAttackPrevious * previous;
    } else {
      smoothed = kReleaseNew * level[j] + kReleasePrevious * previous;
    }
    frameProfile[j] = smoothed;
    state->profileRing[slot][j] = smoothed;
    if (state->profileRingPrimed == 0) {
      state->profileRing[(slot + 1) % 3][j] = smoothed;
      state->profileRing[(slot + 2) % 3][j] = smoothed;
    }
  }
}

void DetectOnsetsScalar(RhythmState* state, float* frameOnsets) {
  const uint32_t p = state->onsetHistoryIndex;
  const uint32_t current = (state->profileRingIndex + 2) % 3;  // the slot just written
  for (uint32_t j = 0; j < kGroups; ++j) {
    const float cur = state->profileRing[current][j];
    float least = state->profileRing[0][j];
    if (state->profileRing[1][j] < least) least = state->profileRing[1][j];
    if (state->profileRing[2][j] < least) least = state->profileRing[2][j];
    const float ratio = static_cast<float>(static_cast<double>(cur) /
                                           (static_cast<double>(least) + kRatioGuard));
    float marker = 0.0f;
    if (ratio > kOnsetThresholds[j]) {
      if (state->onsetAbove[j] == 0) {
        state->onsetAbove[j] = 1;
        marker = 1.0f;
      }
    } else {
      state->onsetAbove[j] = 0;
    }
    state->onsetHistory[j][p] = marker;
    frameOnsets[j] = marker;
  }
}

#ifdef BRENN_ONSET_VECTORS
// The four groups in four lanes, both smoothings formed and one chosen per
// lane by the comparison the plain form branches on.
void SmoothGroupsSse2(const float* level, RhythmState* state, float* frameProfile) {
  const uint32_t slot = state->profileRingIndex;
  const uint32_t previousSlot = (slot + 2) % 3;
  const __m128 l = _mm_loadu_ps(level);
  const __m128 previous = _mm_loadu_ps(state->profileRing[previousSlot]);
  const __m128 attack = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(kAttackNew), l),
                                   _mm_mul_ps(_mm_set1_ps(kAttackPrevious), previous));
  const __m128 release = _mm_add_ps(_mm_mul_ps(_mm_set1_ps(kReleaseNew), l),
                                    _mm_mul_ps(_mm_set1_ps(kReleasePrevious), previous));
  const __m128 rising = _mm_cmpgt_ps(l, previous);
  const __m128 smoothed = _mm_or_ps(_mm_and_ps(rising, attack), _mm_andnot_ps(rising, release));
  _mm_storeu_ps(frameProfile, smoothed);
  _mm_storeu_ps(state->profileRing[slot], smoothed);
  if (state->profileRingPrimed == 0) {
    _mm_storeu_ps(state->profileRing[(slot + 1) % 3], smoothed);
    _mm_storeu_ps(state->profileRing[(slot + 2) % 3], smoothed);
  }
}

// minps(a, b) is a < b ? a : b, the plain form's replacement rule; the ratio
// in two double lanes twice; the rising edge from masks.
void DetectOnsetsSse2(RhythmState* state, float* frameOnsets) {
  const uint32_t p = state->onsetHistoryIndex;
  const uint32_t current = (state->profileRingIndex + 2) % 3;
  const __m128 cur = _mm_loadu_ps(state->profileRing[current]);
  __m128 least = _mm_loadu_ps(state->profileRing[0]);
  least = _mm_min_ps(_mm_loadu_ps(state->profileRing[1]), least);
  least = _mm_min_ps(_mm_loadu_ps(state->profileRing[2]), least);
  const __m128d guard = _mm_set1_pd(kRatioGuard);
  const __m128 low =
      _mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(cur), _mm_add_pd(_mm_cvtps_pd(least), guard)));
  const __m128 high =
      _mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(cur, cur)),
                              _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(least, least)), guard)));
  const __m128 ratio = _mm_movelh_ps(low, high);
  const __m128i above = _mm_castps_si128(_mm_cmpgt_ps(ratio, _mm_loadu_ps(kOnsetThresholds)));
  const __m128i wasBelow = _mm_cmpeq_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(state->onsetAbove)), _mm_setzero_si128());
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state->onsetAbove),
                   _mm_and_si128(above, _mm_set1_epi32(1)));
  const __m128 marker =
      _mm_and_ps(_mm_castsi128_ps(_mm_and_si128(wasBelow, above)), _mm_set1_ps(1.0f));
  _mm_storeu_ps(frameOnsets, marker);
  for (uint32_t j = 0; j < kGroups; ++j) state->onsetHistory[j][p] = frameOnsets[j];
}
#endif
}  // namespace

void UpdateProfile(const float* weighted, RhythmState* state, float* frameProfile,
                   SimdLevel simd) {
  float compressed[kBands];
  ExactCompressionBands(weighted, compressed, simd);
  float level[kGroups];
  for (uint32_t j = 0; j < kGroups; ++j) {
    float sum = 0.0f;
    for (uint32_t i = kBandsPerGroup * j; i < kBandsPerGroup * (j + 1); ++i) sum += compressed[i];
    level[j] = sum / 6.0f;
  }
#ifdef BRENN_ONSET_VECTORS
  if (simd >= kSimdSse2) {
    SmoothGroupsSse2(level, state, frameProfile);
  } else {
    SmoothGroupsScalar(level, state, frameProfile);
  }
#else
  SmoothGroupsScalar(level, state, frameProfile);
#endif
  const uint32_t slot = state->profileRingIndex;
  state->profileRingIndex = slot >= 2 ? 0 : slot + 1;
  state->profileRingPrimed = 1;
}

void DetectOnsets(RhythmState* state, float* frameOnsets, SimdLevel simd) {
#ifdef BRENN_ONSET_VECTORS
  if (simd >= kSimdSse2) {
    DetectOnsetsSse2(state, frameOnsets);
  } else {
    DetectOnsetsScalar(state, frameOnsets);
  }
#else
  (void)simd;
  DetectOnsetsScalar(state, frameOnsets);
#endif
  const uint32_t p = state->onsetHistoryIndex;
  state->onsetHistoryIndex = p >= kHistory - 1 ? 0 : p + 1;
}

void AnalyseRhythmFrame(const float* frameBands, RhythmState* state, float* frameProfile,
                        float* frameOnsets, SimdLevel simd) {
  float weighted[kBands];
  WeightBands(frameBands, weighted);
  UpdateProfile(weighted, state, frameProfile, simd);
  DetectOnsets(state, frameOnsets, simd);
  RunTempoFiltersWithEnergy(state, simd);
}
