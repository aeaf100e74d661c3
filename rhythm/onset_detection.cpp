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

// The exact compression of the vector levels, in double: with x = 2^e m
// (1 <= m < 2) and c the exponent, x^c = 2^(c e) * (1 / rho_i)^c * (m rho_i)^c,
// where rho_i is 1 / the centre of the mantissa's interval i of 128, so that
// s = m rho_i - 1 is below 2^-8 in size. 2^(c e) and rho_i^-c come from tables
// and (1 + s)^c from its binomial series to s^5 (the rest is below 2^-53).
// The result, within about 2^-50 of x^c, is used only where every value
// within 2^-40 of it (relative) rounds to the same float, so the library's
// own result rounds to it too.
constexpr uint32_t kTableSize = 128;
// Exponent table entries: the biased double exponents 874 (2^-149, the least
// float) to 1150 (2^127) from index 0 on; the index is taken modulo 512, so
// that every input, even one that falls back, reads inside the table.
constexpr uint32_t kScaleEntries = 512;
constexpr int64_t kLeastBiasedExponent = 1023 - 149;
// The binomial series of (1 + s)^c: c, c (c - 1) / 2, ...
constexpr double kBinomial1 = kCompressionExponent;
constexpr double kBinomial2 = kBinomial1 * (kCompressionExponent - 1.0) / 2.0;
constexpr double kBinomial3 = kBinomial2 * (kCompressionExponent - 2.0) / 3.0;
constexpr double kBinomial4 = kBinomial3 * (kCompressionExponent - 3.0) / 4.0;
constexpr double kBinomial5 = kBinomial4 * (kCompressionExponent - 4.0) / 5.0;

struct alignas(32) CompressionTables {
  // rho_i, then rho_i^-c: one 16-byte load gives both.
  double mantissa[kTableSize][2];
  double scale[kScaleEntries];  // 2^(c e), index e + 149
};

const CompressionTables& Tables() {
  static const CompressionTables tables = [] {
    CompressionTables t;
    for (uint32_t i = 0; i < kTableSize; ++i) {
      const double centre = 1.0 + (static_cast<double>(i) + 0.5) / kTableSize;
      t.mantissa[i][0] = 1.0 / centre;
      t.mantissa[i][1] = std::pow(t.mantissa[i][0], -kCompressionExponent);
    }
    for (uint32_t j = 0; j < kScaleEntries; ++j) {
      const int e = static_cast<int>(kLeastBiasedExponent + j) - 1023;
      t.scale[j] = e <= 127 ? std::pow(std::ldexp(1.0, e), kCompressionExponent) : 1.0;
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
__attribute__((target("avx2"), always_inline)) inline void MantissaEntries(
    const CompressionTables& t, __m256i index, __m256d* reciprocal, __m256d* power) {
  alignas(32) int64_t at[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
  const __m256d even =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(t.mantissa[at[0]])),
                           _mm_load_pd(t.mantissa[at[2]]), 1);
  const __m256d odd =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_load_pd(t.mantissa[at[1]])),
                           _mm_load_pd(t.mantissa[at[3]]), 1);
  *reciprocal = _mm256_unpacklo_pd(even, odd);
  *power = _mm256_unpackhi_pd(even, odd);
}

__attribute__((target("avx2"), always_inline)) inline __m256d ScaleEntries(
    const CompressionTables& t, __m256i index) {
  alignas(32) int64_t at[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
  const __m128d low = _mm_loadh_pd(_mm_load_sd(&t.scale[at[0]]), &t.scale[at[1]]);
  const __m128d high = _mm_loadh_pd(_mm_load_sd(&t.scale[at[2]]), &t.scale[at[3]]);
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
  __m256d x[N], s[N], p[N], factor[N];
  for (uint32_t v = 0; v < N; ++v) {
    x[v] = _mm256_cvtps_pd(_mm_loadu_ps(w + 4 * v));
    const __m256i bits = _mm256_castpd_si256(x[v]);
    const __m256i e = _mm256_and_si256(
        _mm256_sub_epi64(_mm256_srli_epi64(bits, 52), _mm256_set1_epi64x(kLeastBiasedExponent)),
        _mm256_set1_epi64x(kScaleEntries - 1));
    const __m256i i =
        _mm256_and_si256(_mm256_srli_epi64(bits, 45), _mm256_set1_epi64x(kTableSize - 1));
    __m256d reciprocal, power;
    MantissaEntries(t, i, &reciprocal, &power);
    factor[v] = _mm256_mul_pd(ScaleEntries(t, e), power);
    const __m256d m = _mm256_castsi256_pd(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffll)),
                        _mm256_set1_epi64x(0x3ff0000000000000ll)));
    s[v] = _mm256_sub_pd(_mm256_mul_pd(m, reciprocal), _mm256_set1_pd(1.0));
    p[v] = _mm256_set1_pd(kBinomial5);
  }
  const double series[5] = {kBinomial4, kBinomial3, kBinomial2, kBinomial1, 1.0};
  for (double c : series) {
    for (uint32_t v = 0; v < N; ++v)
      p[v] = _mm256_add_pd(_mm256_set1_pd(c), _mm256_mul_pd(s[v], p[v]));
  }
  int lanes[N];
  for (uint32_t v = 0; v < N; ++v) {
    const __m256d y = _mm256_mul_pd(factor[v], p[v]);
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

// All 24 bands in one pass: each lane's result is a chain of some fifteen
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

// The four ratios in two double lanes twice.
__m128 OnsetRatiosSse2(__m128 cur, __m128 least) {
  const __m128d guard = _mm_set1_pd(kRatioGuard);
  const __m128 low =
      _mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(cur), _mm_add_pd(_mm_cvtps_pd(least), guard)));
  const __m128 high =
      _mm_cvtpd_ps(_mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(cur, cur)),
                              _mm_add_pd(_mm_cvtps_pd(_mm_movehl_ps(least, least)), guard)));
  return _mm_movelh_ps(low, high);
}

// The four ratios in four double lanes.
__attribute__((target("avx2"))) __m128 OnsetRatiosAvx2(__m128 cur, __m128 least) {
  return _mm256_cvtpd_ps(_mm256_div_pd(
      _mm256_cvtps_pd(cur), _mm256_add_pd(_mm256_cvtps_pd(least), _mm256_set1_pd(kRatioGuard))));
}

// minps(a, b) is a < b ? a : b, the plain form's replacement rule; the
// rising edge from masks.
template <bool kAvx2>
void DetectOnsetsSse2(RhythmState* state, float* frameOnsets) {
  const uint32_t p = state->onsetHistoryIndex;
  const uint32_t current = (state->profileRingIndex + 2) % 3;
  const __m128 cur = _mm_loadu_ps(state->profileRing[current]);
  __m128 least = _mm_loadu_ps(state->profileRing[0]);
  least = _mm_min_ps(_mm_loadu_ps(state->profileRing[1]), least);
  least = _mm_min_ps(_mm_loadu_ps(state->profileRing[2]), least);
  const __m128 ratio = kAvx2 ? OnsetRatiosAvx2(cur, least) : OnsetRatiosSse2(cur, least);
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

namespace {
// Each group's mean compressed level, its six bands added in order.
void GroupLevelsPlain(const float* weighted, float* level, SimdLevel simd) {
  float compressed[kBands];
  ExactCompressionBands(weighted, compressed, simd);
  for (uint32_t j = 0; j < kGroups; ++j) {
    float sum = 0.0f;
    for (uint32_t i = kBandsPerGroup * j; i < kBandsPerGroup * (j + 1); ++i) sum += compressed[i];
    level[j] = sum / 6.0f;
  }
}

#ifdef BRENN_ONSET_VECTORS
// The same with the four groups in four lanes: the bands go into the
// compression band i of every group side by side (each lane's compression
// does not depend on its neighbours), so that its results are the terms of
// the groups' sums, which then run in the lanes in the plain order.
__attribute__((target("avx2"))) void GroupLevelsAvx2(const float* weighted, float* level) {
  // Each four written as one vector, so that the compression's loads of them
  // are served straight from the stores.
  static_assert(kGroups == 4, "one band of every group in one vector");
  float across[kBands];
  for (uint32_t i = 0; i < kBandsPerGroup; ++i) {
    _mm_storeu_ps(across + kGroups * i,
                  _mm_setr_ps(weighted[i], weighted[kBandsPerGroup + i],
                              weighted[2 * kBandsPerGroup + i], weighted[3 * kBandsPerGroup + i]));
  }
  float compressed[kBands];
  ExactCompressionAvx2<kBandsPerGroup>(across, compressed);
  __m128 sum = _mm_setzero_ps();
  for (uint32_t i = 0; i < kBandsPerGroup; ++i) {
    sum = _mm_add_ps(sum, _mm_loadu_ps(compressed + kGroups * i));
  }
  _mm_storeu_ps(level, _mm_div_ps(sum, _mm_set1_ps(6.0f)));
}
#endif
}  // namespace

void UpdateProfile(const float* weighted, RhythmState* state, float* frameProfile,
                   SimdLevel simd) {
  float level[kGroups];
#ifdef BRENN_ONSET_VECTORS
  if (simd >= kSimdAvx2) {
    GroupLevelsAvx2(weighted, level);
  } else {
    GroupLevelsPlain(weighted, level, simd);
  }
#else
  GroupLevelsPlain(weighted, level, simd);
#endif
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
  if (simd >= kSimdAvx2) {
    DetectOnsetsSse2<true>(state, frameOnsets);
  } else if (simd >= kSimdSse2) {
    DetectOnsetsSse2<false>(state, frameOnsets);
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
