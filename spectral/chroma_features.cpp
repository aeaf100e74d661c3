// Per-frame pitch-class features, long-term pitch-class accumulators and the
// two key estimates.
#include <cmath>

#include "engine/numeric.h"
#include "spectral/chroma_internal.h"
#include "engine/lanes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BRENN_CHROMA_VECTORS 1
#endif

// Weight 1 where interval j belongs to the class: seconds, tritone and
// sevenths; thirds and sixths; unison, fourth and fifth.
const float kIntervalWeights[3][kPitchClasses] = {
    {0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1},
    {0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0},
    {1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0},
};

// Major and minor key profiles for ChromaSum (rows 0, 1), ChromaRingWeightedSum
// (rows 2, 3) and ChromaKeyAverage (rows 4, 5).
const float kKeyProfiles[6][kPitchClasses] = {
    {0.110953f, 0.026565f, 0.105111f, 0.026913f, 0.107338f, 0.071017f, 0.041433f, 0.124087f,
     0.029832f, 0.09841f, 0.031784f, 0.084752f},
    {0.125158f, 0.032648f, 0.09346f, 0.097211f, 0.038027f, 0.095011f, 0.035331f, 0.122695f,
     0.071382f, 0.048795f, 0.077065f, 0.046911f},
    {0.125589f, 0.016303f, 0.097471f, 0.014051f, 0.110909f, 0.059932f, 0.030465f, 0.137064f,
     0.016491f, 0.081383f, 0.018175f, 0.076067f},
    {0.137331f, 0.018332f, 0.087377f, 0.102838f, 0.023403f, 0.076395f, 0.028004f, 0.13158f,
     0.052932f, 0.035938f, 0.057861f, 0.035606f},
    {0.140834f, 0.018236f, 0.086479f, 0.02103f, 0.111647f, 0.065035f, 0.026794f, 0.1395f,
     0.021167f, 0.066726f, 0.026884f, 0.070662f},
    {0.153603f, 0.020603f, 0.078031f, 0.074837f, 0.061157f, 0.069527f, 0.027413f, 0.143465f,
     0.052309f, 0.03112f, 0.045514f, 0.04847f},
};

// Circle-of-fifths place of every key, C major and A minor = 1.
const int32_t kKeySignaturePosition[kKeys] = {4, 11, 6, 1, 8, 3, 10, 5, 12, 7, 2, 9,
                                              1, 8, 3, 10, 5, 12, 7, 2, 9, 4, 11, 6};

// cos and sin of pi * ((7k + 4) mod 12) / 6, in double rounded once; the
// mathematically zero entries are exact zeros.
const float kFifthsCoordinates[2][kPitchClasses] = {
    {-0.5f, 0.866025388f, -1.0f, 0.866025388f, -0.5f, 0.0f, 0.5f, -0.866025388f, 1.0f,
     -0.866025388f, 0.5f, 0.0f},
    {0.866025388f, -0.5f, 0.0f, 0.5f, -0.866025388f, 1.0f, -0.866025388f, 0.5f, 0.0f, -0.5f,
     0.866025388f, -1.0f},
};

namespace {

float ToFloat(double x) { return static_cast<float>(x); }

// Exponential decay over T seconds of frames: a frame's weight falls to a
// tenth after T seconds. keep = A_T, take = D_T = 1 - a_T, both in double.
struct Decay {
  double keep;
  double take;
};

Decay DecayFor(double seconds) {
  const float exponent = ToFloat(128.0 / (11025.0 * seconds));
  const float a = ToFloat(std::pow(0.1, static_cast<double>(exponent)));
  Decay d;
  d.take = 1.0 - static_cast<double>(a);
  d.keep = 1.0 - d.take;
  return d;
}

float Blend(const Decay& d, float average, float value) {
  return ToFloat(d.keep * static_cast<double>(average) + d.take * static_cast<double>(value));
}

void NormalizeByRms(const float* in, float* out) {
  const float rms = RmsOfTwelve(in);
  for (uint32_t k = 0; k < kPitchClasses; ++k) out[k] = in[k] / rms;
}

float ProfileScore(const float* profile, const float* v, uint32_t tonic) {
  float acc = 0.0f;
  for (uint32_t j = 0; j < kPitchClasses; ++j) acc += profile[j] * v[(tonic + j) % kPitchClasses];
  return acc;
}

struct BestScore {
  float score;
  uint32_t tonic;
};

// Tonic 0 takes the first place; later tonics need a strictly greater score.
void Consider(BestScore* best, float score, uint32_t tonic) {
  if (tonic == 0 || score > best->score) {
    best->score = score;
    best->tonic = tonic;
  }
}

uint32_t ChooseKey(const BestScore& major, const BestScore& minor) {
  return minor.score < major.score ? major.tonic : 12 + minor.tonic;
}

// Sharps or flats of a key's signature, 0..6.
float SignatureSize(uint32_t key) {
  const int32_t d = (kKeySignaturePosition[key] + 5) % 12 - 6;
  return static_cast<float>(d < 0 ? -d : d);
}

// The decay factors and the ring weights depend on constants only: the
// vector levels take them from this table, made once by the same calls.
struct ChromaConstants {
  Decay d15, d7, d30;
  float ringWeight[kHistory];  // the weight of ring position i
  // The key profiles in lanes for the AVX2 scores: profileLanes[q][j] holds
  // kKeyProfiles[q][j] in all eight lanes, pairLanes[i][j] rows 2i and 2i + 1
  // at step j in lanes 0-3 and 4-7.
  alignas(32) float profileLanes[6][kPitchClasses][8];
  alignas(32) float pairLanes[3][kPitchClasses][8];
  float signatureSize[kKeys];  // SignatureSize(key)
};

const ChromaConstants& Constants() {
  static const ChromaConstants constants = [] {
    ChromaConstants c;
    c.d15 = DecayFor(15.0);
    c.d7 = DecayFor(7.5);
    c.d30 = DecayFor(30.0);
    for (uint32_t i = 0; i < kHistory; ++i) {
      c.ringWeight[i] = ToFloat(std::pow(c.d15.keep, static_cast<double>(i) + 1.0));
    }
    for (uint32_t key = 0; key < kKeys; ++key) c.signatureSize[key] = SignatureSize(key);
    for (uint32_t j = 0; j < kPitchClasses; ++j) {
      for (uint32_t l = 0; l < 8; ++l) {
        for (uint32_t q = 0; q < 6; ++q) c.profileLanes[q][j][l] = kKeyProfiles[q][j];
        for (uint32_t i = 0; i < 3; ++i) c.pairLanes[i][j][l] = kKeyProfiles[2 * i + l / 4][j];
      }
    }
    return c;
  }();
  return constants;
}

#ifdef BRENN_CHROMA_VECTORS
// The vector levels compute the same values as the plain form, scheduled
// around its serial chains. The longest are the interval features' (60
// dependent additions on the dissonant sum) and the key estimate's (the sum
// of squares, a double root, the profile scores, then the choice of the best
// tonic): neither needs the other, so the interval chains run one row of
// products at a time, and the other pieces (keys, correlations, variation,
// clarity) are written between the runs in the order of their own chains,
// where the processor computes them while each run waits on its additions.
// Products and quotients are formed in lanes, each the float operation of the
// plain code; every running sum keeps its plain order.

// Keeps the compiler from moving memory accesses across it: the pieces
// written between the runs stay between them.
#define BRENN_KEEP_ORDER() __asm__ volatile("" ::: "memory")

// The three interval rows in three lanes: lane m adds w_m[j] * product.
struct alignas(16) IntervalLanes {
  float w[kPitchClasses][4];
};
constexpr IntervalLanes MakeIntervalLanes() {
  IntervalLanes l{};
  constexpr float rows[3][kPitchClasses] = {
      {0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1},
      {0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0},
      {1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0},
  };
  for (uint32_t j = 0; j < kPitchClasses; ++j) {
    for (uint32_t m = 0; m < 3; ++m) l.w[j][m] = rows[m][j];
  }
  return l;
}
constexpr IntervalLanes kIntervalLanes = MakeIntervalLanes();

// The interval features with every term, for profiles with infinite products.
BRENN_INLINE void IntervalFeaturesSse2(const float* doubled, float* features) {
  __m128 acc = _mm_setzero_ps();
  for (uint32_t a = 0; a < kPitchClasses; ++a) {
    const __m128 ta = _mm_set1_ps(doubled[a]);
    for (uint32_t j = 0; j < kPitchClasses; j += 4) {
      const __m128 products = _mm_mul_ps(_mm_loadu_ps(doubled + a + j), ta);
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_load_ps(kIntervalLanes.w[j]),
                                       _mm_shuffle_ps(products, products, 0x00)));
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_load_ps(kIntervalLanes.w[j + 1]),
                                       _mm_shuffle_ps(products, products, 0x55)));
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_load_ps(kIntervalLanes.w[j + 2]),
                                       _mm_shuffle_ps(products, products, 0xaa)));
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_load_ps(kIntervalLanes.w[j + 3]),
                                       _mm_shuffle_ps(products, products, 0xff)));
    }
  }
  float lanes[4];
  _mm_storeu_ps(lanes, acc);
  features[0] = lanes[0];
  features[1] = lanes[1];
  features[2] = lanes[2];
}

// Every |t| <= 2^63, so that every interval product is finite.
BRENN_INLINE bool IntervalProductsFinite(const __m128* t) {
  const __m128 limit = _mm_set1_ps(9.22337204e18f);  // 2^63
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m128 ok = _mm_cmple_ps(_mm_and_ps(t[0], magnitude), limit);
  ok = _mm_and_ps(ok, _mm_cmple_ps(_mm_and_ps(t[1], magnitude), limit));
  ok = _mm_and_ps(ok, _mm_cmple_ps(_mm_and_ps(t[2], magnitude), limit));
  return _mm_movemask_ps(ok) == 0xf;
}

// The interval sums without their zero-weight terms, the three side by side
// in lanes 0-2, each in the plain form's order. Dropping a term adds
// 0 * product: for a finite product that is a zero, and a zero added changes
// no sum that starts at +0 (such a sum is never -0). So this form serves only
// where every |t| <= 2^63 (every product finite); elsewhere
// IntervalFeaturesSse2. Row a adds five term vectors, picked by one shuffle
// each from three products of four lanes, q_m = t[a+4m..a+4m+3] * t[a] (q_0
// also with its lane 0 zeroed): the dissonant sum takes j = 1, 2, 6, 10, 11,
// the imperfect -, 3, 4, 8, 9 and the perfect 0, -, -, 5, 7, a missing term
// being a +0 (lane 3 is never read).
BRENN_INLINE void IntervalRow(const float* doubled, uint32_t a, const __m128& zeroLane0,
                              __m128* sums) {
  const __m128 ta = _mm_set1_ps(doubled[a]);
  const __m128 q0 = _mm_mul_ps(_mm_loadu_ps(doubled + a), ta);
  const __m128 q1 = _mm_mul_ps(_mm_loadu_ps(doubled + a + 4), ta);
  const __m128 q2 = _mm_mul_ps(_mm_loadu_ps(doubled + a + 8), ta);
  const __m128 z = _mm_setzero_ps();
  __m128 acc = *sums;
  acc = _mm_add_ps(acc, _mm_shuffle_ps(_mm_and_ps(q0, zeroLane0), q0, _MM_SHUFFLE(0, 0, 0, 1)));
  acc = _mm_add_ps(acc, _mm_shuffle_ps(q0, z, _MM_SHUFFLE(0, 0, 3, 2)));
  acc = _mm_add_ps(acc, _mm_shuffle_ps(q1, z, _MM_SHUFFLE(0, 0, 0, 2)));
  acc = _mm_add_ps(acc, _mm_shuffle_ps(q2, q1, _MM_SHUFFLE(1, 1, 0, 2)));
  acc = _mm_add_ps(acc, _mm_shuffle_ps(q2, q1, _MM_SHUFFLE(3, 3, 1, 3)));
  *sums = acc;
}

// NormalizeToMax in lanes. The plain loop keeps the first value greater than
// every earlier one, starting from +0: that is the largest value that is not a
// NaN, or +0 when none is greater, whatever the order (two values that compare
// equal and differ in bits are only the zeros, and no zero replaces +0); maxps
// keeps its second operand when either is a NaN, like the plain comparison.
BRENN_INLINE void NormalizeToMaxSse2(const __m128* v, __m128* out) {
  __m128 m = _mm_max_ps(v[0], _mm_setzero_ps());
  m = _mm_max_ps(v[1], m);
  m = _mm_max_ps(v[2], m);
  m = _mm_max_ps(_mm_shuffle_ps(m, m, 0x4e), m);
  m = _mm_max_ps(_mm_shuffle_ps(m, m, 0xb1), m);
  for (uint32_t i = 0; i < 3; ++i) out[i] = _mm_div_ps(v[i], m);
}

// Blend in double lanes: keep * average + take * value, one rounding to float.
BRENN_INLINE void BlendSse2(const Decay& d, float* average, const __m128* value) {
  const __m128d keep = _mm_set1_pd(d.keep);
  const __m128d take = _mm_set1_pd(d.take);
  for (uint32_t k = 0; k < kPitchClasses; k += 4) {
    const __m128 a = _mm_loadu_ps(average + k);
    const __m128 v = value[k / 4];
    const __m128d low =
        _mm_add_pd(_mm_mul_pd(keep, _mm_cvtps_pd(a)), _mm_mul_pd(take, _mm_cvtps_pd(v)));
    const __m128d high = _mm_add_pd(_mm_mul_pd(keep, _mm_cvtps_pd(_mm_movehl_ps(a, a))),
                                    _mm_mul_pd(take, _mm_cvtps_pd(_mm_movehl_ps(v, v))));
    _mm_storeu_ps(average + k, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
  }
}

__attribute__((target("avx2"))) inline void BlendAvx2(const Decay& d, float* average,
                                                      const __m128* value) {
  const __m256d keep = _mm256_set1_pd(d.keep);
  const __m256d take = _mm256_set1_pd(d.take);
  for (uint32_t k = 0; k < kPitchClasses; k += 4) {
    const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(average + k));
    const __m256d v = _mm256_cvtps_pd(value[k / 4]);
    _mm_storeu_ps(average + k,
                  _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(keep, a), _mm256_mul_pd(take, v))));
  }
}

template <bool kAvx2>
BRENN_INLINE void BlendLanes(const Decay& d, float* average, const __m128* value) {
  if constexpr (kAvx2) {
    BlendAvx2(d, average, value);
  } else {
    BlendSse2(d, average, value);
  }
}

// Three vectors of twelve, vector i in lane i of column k (lane 3 zero).
BRENN_INLINE void ThreeColumns(const float* x0, const float* x1, const float* x2, __m128* columns) {
  for (uint32_t k = 0; k < kPitchClasses; k += 4) {
    __m128 r[4] = {_mm_loadu_ps(x0 + k), _mm_loadu_ps(x1 + k), _mm_loadu_ps(x2 + k),
                   _mm_setzero_ps()};
    _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
    for (uint32_t i = 0; i < 4; ++i) columns[k + i] = r[i];
  }
}

// ChromaCorrelation of three pairs, pair i in lane i: the same sums in the
// same order per lane; the final quotient per pair as the plain form (sqrtpd
// and divpd round as the scalar operations do). In three pieces.
struct Correlations {
  __m128 x[kPitchClasses];
  __m128 y[kPitchClasses];
  __m128 sumX, sumY;
  __m128 c, vx, vy;
};

BRENN_INLINE void CorrelationSums(Correlations* r) {
  __m128 sumX = _mm_setzero_ps();
  __m128 sumY = _mm_setzero_ps();
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    sumX = _mm_add_ps(sumX, r->x[k]);
    sumY = _mm_add_ps(sumY, r->y[k]);
  }
  r->sumX = sumX;
  r->sumY = sumY;
}

BRENN_INLINE void CorrelationMoments(Correlations* r) {
  const __m128 twelve = _mm_set1_ps(12.0f);
  const __m128 meanX = _mm_div_ps(r->sumX, twelve);
  const __m128 meanY = _mm_div_ps(r->sumY, twelve);
  __m128 c = _mm_setzero_ps();
  __m128 vx = _mm_setzero_ps();
  __m128 vy = _mm_setzero_ps();
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    const __m128 dx = _mm_sub_ps(r->x[k], meanX);
    const __m128 dy = _mm_sub_ps(r->y[k], meanY);
    c = _mm_add_ps(c, _mm_mul_ps(dx, dy));
    vx = _mm_add_ps(vx, _mm_mul_ps(dx, dx));
    vy = _mm_add_ps(vy, _mm_mul_ps(dy, dy));
  }
  r->c = _mm_div_ps(c, twelve);
  r->vx = _mm_div_ps(vx, twelve);
  r->vy = _mm_div_ps(vy, twelve);
}

// AVX2: the three quotients in one register of doubles.
__attribute__((target("avx2"))) inline void CorrelationQuotientsAvx2(const Correlations& r,
                                                                     float* out) {
  const __m256d q = _mm256_div_pd(
      _mm256_cvtps_pd(r.c),
      _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(r.vx), _mm256_cvtps_pd(r.vy)),
                                   _mm256_set1_pd(2.220446049250313e-16))));
  float lanes[4];
  _mm_storeu_ps(lanes, _mm256_cvtpd_ps(q));
  out[0] = lanes[0];
  out[1] = lanes[1];
  out[2] = lanes[2];
}

BRENN_INLINE void CorrelationQuotients(const Correlations& r, float* out) {
  const __m128d guard = _mm_set1_pd(2.220446049250313e-16);
  const __m128d low = _mm_div_pd(
      _mm_cvtps_pd(r.c),
      _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(r.vx), _mm_cvtps_pd(r.vy)), guard)));
  const __m128d high = _mm_div_pd(
      _mm_cvtps_pd(_mm_movehl_ps(r.c, r.c)),
      _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(r.vx, r.vx)),
                                        _mm_cvtps_pd(_mm_movehl_ps(r.vy, r.vy))),
                             guard)));
  float lanes[4];
  _mm_storeu_ps(lanes, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
  out[0] = lanes[0];
  out[1] = lanes[1];
  out[2] = lanes[2];
}

// AVX2: the six accumulators and the frame in columns of eight lanes,
// column k = (average15, average7, average30, key average | sum, frame,
// frame, ring sum) at class k, with their running sums (the correlations'
// means) and sums of squares (the key estimate's RMS: key average in lane 3,
// sum in lane 4, ring sum in lane 7), each in the plain order per lane. The
// correlation of pair i pairs lane i with lane 4 + i.
struct StateColumns {
  __m256 c[kPitchClasses];
  __m256 sums;
  __m256 squares;
};

// Four values from memory in the lower half, `high` in the upper half.
__attribute__((target("avx2"))) inline __m256 HalvesAvx2(const float* low, const __m128& high) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(low)), high, 1);
}

__attribute__((target("avx2"))) inline void StateColumnsAvx2(const ChromaState& st,
                                                             const __m128* frame,
                                                             StateColumns* out) {
  __m256 sums = _mm256_setzero_ps();
  __m256 squares = _mm256_setzero_ps();
  for (uint32_t k = 0; k < kPitchClasses; k += 4) {
    const __m256 r0 = HalvesAvx2(st.chromaAverage15 + k, _mm_loadu_ps(st.chromaSum + k));
    const __m256 r1 = HalvesAvx2(st.chromaAverage7 + k, frame[k / 4]);
    const __m256 r2 = HalvesAvx2(st.chromaAverage30 + k, frame[k / 4]);
    const __m256 r3 =
        HalvesAvx2(st.chromaKeyAverage + k, _mm_loadu_ps(st.chromaRingWeightedSum + k));
    const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
    const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
    const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
    const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
    __m256* c = out->c + k;
    c[0] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    c[1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    c[2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    c[3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    for (uint32_t m = 0; m < 4; ++m) {
      sums = _mm256_add_ps(sums, c[m]);
      squares = _mm256_add_ps(squares, _mm256_mul_ps(c[m], c[m]));
    }
  }
  out->sums = sums;
  out->squares = squares;
}

// The RMS sums of squares in lanes 0-2 (sum, ring sum, key average).
__attribute__((target("avx2"))) inline __m128 KeySquaresAvx2(const StateColumns& columns) {
  return _mm256_castps256_ps128(
      _mm256_permutevar8x32_ps(columns.squares, _mm256_setr_epi32(4, 7, 3, 3, 3, 3, 3, 3)));
}

// The correlations' three moments over twelve, pair i in lane i.
__attribute__((target("avx2"))) inline void CorrelationMomentsAvx2(const StateColumns& columns,
                                                                   Correlations* r) {
  const __m256 twelve = _mm256_set1_ps(12.0f);
  const __m256 mean = _mm256_div_ps(columns.sums, twelve);
  __m256 c = _mm256_setzero_ps();
  __m256 v = _mm256_setzero_ps();
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    const __m256 d = _mm256_sub_ps(columns.c[k], mean);
    const __m256 swapped = _mm256_permute2f128_ps(d, d, 0x01);
    c = _mm256_add_ps(c, _mm256_mul_ps(d, swapped));
    v = _mm256_add_ps(v, _mm256_mul_ps(d, d));
  }
  v = _mm256_div_ps(v, twelve);
  r->c = _mm_div_ps(_mm256_castps256_ps128(c), _mm256_castps256_ps128(twelve));
  r->vx = _mm256_castps256_ps128(v);
  r->vy = _mm256_extractf128_ps(v, 1);
}

// The key estimate in pieces. The three accumulators are normalised by their
// RMS (vector i in lane i for the sums of squares, the root in double lanes:
// sqrtpd rounds as the library's sqrt does) and written twice in a row, so
// that V[(h + j) mod 12] for the tonics h is one run of lanes at each j. The
// twelve tonics of all six profile rows (rows 0, 1 on the sum, 2, 3 on the
// ring sum, 4, 5 on the key average) are then twelve running sums per row,
// each in the plain order; AVX2 holds tonics 0-7 of a row in one register and
// tonics 8-11 of a row pair in another, SSE2 three registers of four a row.
template <bool kAvx2>
struct Keys {
  alignas(32) float v[3][2 * kPitchClasses];  // sum, ring sum, key average
  __m128 squares;
  __m256 wide[6];   // AVX2: tonics 0-7 of row q
  __m256 pairs[3];  // AVX2: tonics 8-11 of rows 2i and 2i + 1
  __m128 narrow[6][3];  // SSE2: tonics 0-3, 4-7, 8-11 of row q
  alignas(16) float s[6][kPitchClasses];  // s[q][h]: row q at tonic h
};

template <bool kAvx2>
BRENN_INLINE void KeySquares(const float* sum, const float* ring, const float* average,
                             Keys<kAvx2>* keys) {
  __m128 columns[kPitchClasses];
  ThreeColumns(sum, ring, average, columns);
  __m128 acc = _mm_setzero_ps();
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    acc = _mm_add_ps(acc, _mm_mul_ps(columns[k], columns[k]));
  }
  keys->squares = acc;
}

// AVX2: the three roots in one register of doubles, the 36 quotients in five
// registers (the sum, the sum's last four with the ring sum's first four, the
// ring sum's last eight, the key average).
__attribute__((target("avx2"))) inline void KeyNormaliseAvx2(const float* sum, const float* ring,
                                                             const float* average,
                                                             Keys<true>* keys) {
  const __m128 rms = _mm256_cvtpd_ps(
      _mm256_sqrt_pd(_mm256_div_pd(_mm256_cvtps_pd(keys->squares), _mm256_set1_pd(12.0))));
  const __m256 r = _mm256_castps128_ps256(rms);
  const __m256 rs = _mm256_permutevar8x32_ps(r, _mm256_set1_epi32(0));
  const __m256 rsr = _mm256_permutevar8x32_ps(r, _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1));
  const __m256 rr = _mm256_permutevar8x32_ps(r, _mm256_set1_epi32(1));
  const __m256 ra = _mm256_permutevar8x32_ps(r, _mm256_set1_epi32(2));
  const __m256 q0 = _mm256_div_ps(_mm256_loadu_ps(sum), rs);
  const __m256 q1 = _mm256_div_ps(
      _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(sum + 8)), _mm_loadu_ps(ring), 1),
      rsr);
  const __m256 q2 = _mm256_div_ps(_mm256_loadu_ps(ring + 4), rr);
  const __m256 q3 = _mm256_div_ps(_mm256_loadu_ps(average), ra);
  const __m128 q4 = _mm_div_ps(_mm_loadu_ps(average + 8), _mm256_castps256_ps128(ra));
  float* v0 = keys->v[0];
  float* v1 = keys->v[1];
  float* v2 = keys->v[2];
  for (uint32_t h = 0; h < 2 * kPitchClasses; h += kPitchClasses) {
    _mm256_storeu_ps(v0 + h, q0);
    _mm_storeu_ps(v0 + h + 8, _mm256_castps256_ps128(q1));
    _mm_storeu_ps(v1 + h, _mm256_extractf128_ps(q1, 1));
    _mm256_storeu_ps(v1 + h + 4, q2);
    _mm256_storeu_ps(v2 + h, q3);
    _mm_storeu_ps(v2 + h + 8, q4);
  }
}

template <bool kAvx2>
BRENN_INLINE void KeyNormalise(const float* sum, const float* ring, const float* average,
                               Keys<kAvx2>* keys) {
  if constexpr (kAvx2) {
    KeyNormaliseAvx2(sum, ring, average, keys);
    for (__m256& w : keys->wide) w = __m256{};
    for (__m256& w : keys->pairs) w = __m256{};
  } else {
    const __m128 acc = keys->squares;
    const __m128d twelve = _mm_set1_pd(12.0);
    const __m128d low = _mm_sqrt_pd(_mm_div_pd(_mm_cvtps_pd(acc), twelve));
    const __m128d high = _mm_sqrt_pd(_mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(acc, acc)), twelve));
    const __m128 rms = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
    const float* in[3] = {sum, ring, average};
    const __m128 r[3] = {_mm_shuffle_ps(rms, rms, 0x00), _mm_shuffle_ps(rms, rms, 0x55),
                         _mm_shuffle_ps(rms, rms, 0xaa)};
    for (uint32_t i = 0; i < 3; ++i) {
      for (uint32_t k = 0; k < kPitchClasses; k += 4) {
        const __m128 q = _mm_div_ps(_mm_loadu_ps(in[i] + k), r[i]);
        _mm_store_ps(keys->v[i] + k, q);
        _mm_store_ps(keys->v[i] + kPitchClasses + k, q);
      }
    }
    for (uint32_t q = 0; q < 6; ++q) {
      for (__m128& n : keys->narrow[q]) n = _mm_setzero_ps();
    }
  }
}

// Steps j0..j1-1 of the twelve profile scores of every row.
template <bool kAvx2>
BRENN_INLINE void KeyScoreStepsSse2(Keys<kAvx2>* keys, uint32_t j0, uint32_t j1) {
  for (uint32_t j = j0; j < j1; ++j) {
    for (uint32_t q = 0; q < 6; ++q) {
      const float* v = keys->v[q / 2] + j;
      const __m128 p = _mm_set1_ps(kKeyProfiles[q][j]);
      for (uint32_t i = 0; i < 3; ++i) {
        keys->narrow[q][i] = _mm_add_ps(keys->narrow[q][i], _mm_mul_ps(p, _mm_loadu_ps(v + 4 * i)));
      }
    }
  }
}

// Each window of the vector is loaded once for its two rows; the product
// p * v is v * p.
__attribute__((target("avx2"))) inline void KeyScoreStepsAvx2(Keys<true>* keys, uint32_t j0,
                                                              uint32_t j1) {
  const ChromaConstants& c = Constants();
  for (uint32_t j = j0; j < j1; ++j) {
    for (uint32_t i = 0; i < 3; ++i) {
      const float* v = keys->v[i] + j;
      const __m256 window = _mm256_loadu_ps(v);
      keys->wide[2 * i] = _mm256_add_ps(
          keys->wide[2 * i], _mm256_mul_ps(window, _mm256_load_ps(c.profileLanes[2 * i][j])));
      keys->wide[2 * i + 1] =
          _mm256_add_ps(keys->wide[2 * i + 1],
                        _mm256_mul_ps(window, _mm256_load_ps(c.profileLanes[2 * i + 1][j])));
      keys->pairs[i] = _mm256_add_ps(
          keys->pairs[i], _mm256_mul_ps(_mm256_broadcast_ps(reinterpret_cast<const __m128*>(v + 8)),
                                        _mm256_load_ps(c.pairLanes[i][j])));
    }
  }
}

template <bool kAvx2>
BRENN_INLINE void KeyScoreSteps(Keys<kAvx2>* keys, uint32_t j0, uint32_t j1) {
  if constexpr (kAvx2) {
    KeyScoreStepsAvx2(keys, j0, j1);
  } else {
    KeyScoreStepsSse2(keys, j0, j1);
  }
}

// AVX2: the columns of the four rows below straight from the score
// registers: tonics 0-7 as one 4 x 8 transpose (columns h and h + 4 in the
// two halves), tonics 8-11 from the pairs.
__attribute__((target("avx2"))) inline void KeyColumnsAvx2(const Keys<true>& keys, __m128* col) {
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256* w = keys.wide;
  const __m256 a = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(two, w[0]), w[2]), w[4]);
  const __m256 b = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(two, w[1]), w[3]), w[5]);
  const __m256 t0 = _mm256_unpacklo_ps(a, b);
  const __m256 t1 = _mm256_unpackhi_ps(a, b);
  const __m256 t2 = _mm256_unpacklo_ps(w[0], w[1]);
  const __m256 t3 = _mm256_unpackhi_ps(w[0], w[1]);
  const __m256 u[4] = {_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)),
                       _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
                       _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)),
                       _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2))};
  for (uint32_t h = 0; h < 4; ++h) {
    col[h] = _mm256_castps256_ps128(u[h]);
    col[h + 4] = _mm256_extractf128_ps(u[h], 1);
  }
  const __m256* p = keys.pairs;
  const __m256 e = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(two, p[0]), p[1]), p[2]);
  __m128 r[4] = {_mm256_castps256_ps128(e), _mm256_extractf128_ps(e, 1),
                 _mm256_castps256_ps128(p[0]), _mm256_extractf128_ps(p[0], 1)};
  _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
  for (uint32_t i = 0; i < 4; ++i) col[8 + i] = r[i];
}

// The four rows (combined and plain, major and minor) side by side, tonic h
// in step h: each lane keeps the first strictly greater score, as the plain
// loop does; max(a, b) is a > b ? a : b, the plain comparison (a NaN never
// wins).
template <bool kAvx2>
BRENN_INLINE void ChooseKeys(Keys<kAvx2>* keys, uint32_t* key1, uint32_t* key2) {
  __m128 col[kPitchClasses];
  if constexpr (kAvx2) {
    KeyColumnsAvx2(*keys, col);
  } else {
    for (uint32_t q = 0; q < 6; ++q) {
      for (uint32_t i = 0; i < 3; ++i) _mm_store_ps(keys->s[q] + 4 * i, keys->narrow[q][i]);
    }
    const float(*s)[kPitchClasses] = keys->s;
    const __m128 two = _mm_set1_ps(2.0f);
    for (uint32_t h = 0; h < kPitchClasses; h += 4) {
      const __m128 s0 = _mm_load_ps(s[0] + h);
      const __m128 s1 = _mm_load_ps(s[1] + h);
      __m128 r[4] = {_mm_add_ps(_mm_add_ps(_mm_mul_ps(two, s0), _mm_load_ps(s[2] + h)),
                                _mm_load_ps(s[4] + h)),
                     _mm_add_ps(_mm_add_ps(_mm_mul_ps(two, s1), _mm_load_ps(s[3] + h)),
                                _mm_load_ps(s[5] + h)),
                     s0, s1};
      _MM_TRANSPOSE4_PS(r[0], r[1], r[2], r[3]);
      for (uint32_t i = 0; i < 4; ++i) col[h + i] = r[i];
    }
  }
  __m128 score = col[0];
  __m128i tonic = _mm_setzero_si128();
  for (uint32_t h = 1; h < kPitchClasses; ++h) {
    const __m128i greater = _mm_castps_si128(_mm_cmpgt_ps(col[h], score));
    score = _mm_max_ps(col[h], score);
    const __m128i hv = _mm_set1_epi32(static_cast<int32_t>(h));
    tonic = _mm_or_si128(_mm_and_si128(greater, hv), _mm_andnot_si128(greater, tonic));
  }
  alignas(16) float best[4];
  alignas(16) uint32_t tonics[4];
  _mm_store_ps(best, score);
  _mm_store_si128(reinterpret_cast<__m128i*>(tonics), tonic);
  *key1 = ChooseKey(BestScore{best[0], tonics[0]}, BestScore{best[1], tonics[1]});
  *key2 = ChooseKey(BestScore{best[2], tonics[2]}, BestScore{best[3], tonics[3]});
}

// A running sum of twelve values in the plain order.
BRENN_INLINE float SumOfTwelve(const float* v) {
  float acc = 0.0f;
  for (uint32_t k = 0; k < kPitchClasses; ++k) acc += v[k];
  return acc;
}

// The frame features of the vector levels.
template <bool kAvx2>
BRENN_INLINE void FeaturesLanes(ChromaState* state, const float* frameChroma, float* features) {
  const ChromaConstants& constants = Constants();
  // The profile is read one value at a time: its producer writes it value by
  // value, and a wider load from such stores waits until they retire.
  const float* f = frameChroma;
  const __m128 frame[3] = {_mm_setr_ps(f[0], f[1], f[2], f[3]), _mm_setr_ps(f[4], f[5], f[6], f[7]),
                           _mm_setr_ps(f[8], f[9], f[10], f[11])};

  // t, the frame's profile over its maximum, written twice in a row. It goes
  // to memory first: the interval rows read it back in windows that no single
  // store holds, which wait until the stores retire.
  __m128 tv[3];
  NormalizeToMaxSse2(frame, tv);
  alignas(32) float t[2 * kPitchClasses];
  for (uint32_t i = 0; i < 3; ++i) {
    _mm_store_ps(t + 4 * i, tv[i]);
    _mm_store_ps(t + kPitchClasses + 4 * i, tv[i]);
  }
  const bool finite = IntervalProductsFinite(tv);

  // The accumulators: the key estimate starts from them.
  const uint32_t index = state->chromaHistoryIndex;
  // The ring weights of the positions 0..639 from the table; a stray index
  // keeps the call.
  const float weight =
      index < kHistory ? constants.ringWeight[index]
                       : ToFloat(std::pow(constants.d15.keep, static_cast<double>(index) + 1.0));
  const __m128 w = _mm_set1_ps(weight);
  for (uint32_t k = 0; k < kPitchClasses; k += 4) {
    float* sum = state->chromaSum + k;
    float* ring = state->chromaRingWeightedSum + k;
    _mm_storeu_ps(sum, _mm_add_ps(_mm_loadu_ps(sum), frame[k / 4]));
    _mm_storeu_ps(ring, _mm_add_ps(_mm_loadu_ps(ring), _mm_mul_ps(w, frame[k / 4])));
  }
  BlendLanes<kAvx2>(constants.d15, state->chromaKeyAverage, frame);
  Keys<kAvx2> keys;
  Correlations corr;
  StateColumns columns;
  if constexpr (kAvx2) {
    BlendLanes<kAvx2>(constants.d15, state->chromaAverage15, frame);
    BlendLanes<kAvx2>(constants.d7, state->chromaAverage7, frame);
    BlendLanes<kAvx2>(constants.d30, state->chromaAverage30, frame);
    StateColumnsAvx2(*state, frame, &columns);
    keys.squares = KeySquaresAvx2(columns);
  } else {
    KeySquares(state->chromaSum, state->chromaRingWeightedSum, state->chromaKeyAverage, &keys);
  }
  // The normalised accumulators are stored early too, for the score steps'
  // windows.
  KeyNormalise(state->chromaSum, state->chromaRingWeightedSum, state->chromaKeyAverage, &keys);
  BRENN_KEEP_ORDER();

  // The interval sums, one row at a time where every product is finite.
  __m128 interval = _mm_setzero_ps();
  const __m128 zeroLane0 = _mm_castsi128_ps(_mm_setr_epi32(0, -1, -1, -1));
  auto run = [&](uint32_t a) {
    if (finite) IntervalRow(t, a, zeroLane0, &interval);
    BRENN_KEEP_ORDER();
  };

  if constexpr (!kAvx2) {
    BlendLanes<kAvx2>(constants.d15, state->chromaAverage15, frame);
    BlendLanes<kAvx2>(constants.d7, state->chromaAverage7, frame);
    BlendLanes<kAvx2>(constants.d30, state->chromaAverage30, frame);
  }
  BRENN_KEEP_ORDER();
  run(0);
  run(1);
  if constexpr (!kAvx2) {
    ThreeColumns(state->chromaAverage15, state->chromaAverage7, state->chromaAverage30, corr.x);
    ThreeColumns(state->chromaSum, frameChroma, frameChroma, corr.y);
    CorrelationSums(&corr);
  }
  BRENN_KEEP_ORDER();
  run(2);
  KeyScoreSteps(&keys, 0, 4);
  BRENN_KEEP_ORDER();
  run(3);
  KeyScoreSteps(&keys, 4, 8);
  BRENN_KEEP_ORDER();
  run(4);
  KeyScoreSteps(&keys, 8, 12);
  BRENN_KEEP_ORDER();
  run(5);
  if constexpr (kAvx2) {
    CorrelationMomentsAvx2(columns, &corr);
  } else {
    CorrelationMoments(&corr);
  }
  BRENN_KEEP_ORDER();
  run(6);
  uint32_t key1 = 0;
  uint32_t key2 = 0;
  ChooseKeys(&keys, &key1, &key2);
  features[7] = key1 < 12 ? 1.0f : -1.0f;
  features[8] = constants.signatureSize[key1];
  features[9] = key2 < 12 ? 1.0f : -1.0f;
  features[10] = constants.signatureSize[key2];
  BRENN_KEEP_ORDER();
  run(7);
  // SampleVariance and the mean with their one sum.
  const float mean = SumOfTwelve(t) / 12.0f;
  BRENN_KEEP_ORDER();
  run(8);
  alignas(16) float deviations[kPitchClasses];
  const __m128 m = _mm_set1_ps(mean);
  for (uint32_t i = 0; i < 3; ++i) {
    const __m128 d = _mm_sub_ps(tv[i], m);
    _mm_store_ps(deviations + 4 * i, _mm_mul_ps(d, d));
  }
  const float squares = SumOfTwelve(deviations);
  if constexpr (kAvx2) {
    CorrelationQuotientsAvx2(corr, features + 4);
  } else {
    CorrelationQuotients(corr, features + 4);
  }
  BRENN_KEEP_ORDER();
  run(9);
  // The clarity: the products in lanes, the two sums in the plain order.
  __m128 u[3];
  const __m128 sums[3] = {_mm_loadu_ps(state->chromaSum), _mm_loadu_ps(state->chromaSum + 4),
                          _mm_loadu_ps(state->chromaSum + 8)};
  NormalizeToMaxSse2(sums, u);
  alignas(16) float px[kPitchClasses];
  alignas(16) float py[kPitchClasses];
  for (uint32_t i = 0; i < 3; ++i) {
    _mm_store_ps(px + 4 * i, _mm_mul_ps(_mm_loadu_ps(kFifthsCoordinates[0] + 4 * i), u[i]));
    _mm_store_ps(py + 4 * i, _mm_mul_ps(_mm_loadu_ps(kFifthsCoordinates[1] + 4 * i), u[i]));
  }
  BRENN_KEEP_ORDER();
  run(10);
  const float x = SumOfTwelve(px) / 12.0f;
  const float y = SumOfTwelve(py) / 12.0f;
  features[3] = ExactSqrt(squares / 11.0f) / mean;
  BRENN_KEEP_ORDER();
  run(11);
  features[11] = ExactSqrt(x * x + y * y);
  if (finite) {
    alignas(16) float sums[4];
    _mm_store_ps(sums, interval);
    features[0] = sums[0];
    features[1] = sums[1];
    features[2] = sums[2];
  } else {
    IntervalFeaturesSse2(t, features);
  }
}
#undef BRENN_KEEP_ORDER

// EstimateKeys at the vector levels.
template <bool kAvx2>
BRENN_INLINE void KeysLanes(const ChromaState& state, uint32_t* key1, uint32_t* key2) {
  Keys<kAvx2> keys;
  KeySquares(state.chromaSum, state.chromaRingWeightedSum, state.chromaKeyAverage, &keys);
  KeyNormalise(state.chromaSum, state.chromaRingWeightedSum, state.chromaKeyAverage, &keys);
  KeyScoreSteps(&keys, 0, kPitchClasses);
  ChooseKeys(&keys, key1, key2);
}

void KeysSse2(const ChromaState& state, uint32_t* key1, uint32_t* key2) {
  KeysLanes<false>(state, key1, key2);
}

__attribute__((target("avx2"))) void KeysAvx2(const ChromaState& state, uint32_t* key1,
                                              uint32_t* key2) {
  KeysLanes<true>(state, key1, key2);
}

void FeaturesSse2(ChromaState* state, const float* frameChroma, float* features) {
  FeaturesLanes<false>(state, frameChroma, features);
}

__attribute__((target("avx2"))) void FeaturesAvx2(ChromaState* state, const float* frameChroma,
                                                  float* features) {
  FeaturesLanes<true>(state, frameChroma, features);
}
#endif

}  // namespace

void NormalizeToMax(const float* in, float* out) {
  float m = 0.0f;
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    if (in[k] > m) m = in[k];
  }
  for (uint32_t k = 0; k < kPitchClasses; ++k) out[k] = in[k] / m;
}

float ChromaCorrelation(const float* x, const float* y) {
  const float meanX = SumRange(x, 0, kPitchClasses) / 12.0f;
  const float meanY = SumRange(y, 0, kPitchClasses) / 12.0f;
  float c = 0.0f;
  float vx = 0.0f;
  float vy = 0.0f;
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    const float dx = x[k] - meanX;
    const float dy = y[k] - meanY;
    c += dx * dy;
    vx += dx * dx;
    vy += dy * dy;
  }
  c = c / 12.0f;
  vx = vx / 12.0f;
  vy = vy / 12.0f;
  return ToFloat(static_cast<double>(c) /
                 std::sqrt(static_cast<double>(vx) * static_cast<double>(vy) +
                           2.220446049250313e-16));
}

void EstimateKeys(const ChromaState& state, uint32_t* key1, uint32_t* key2, SimdLevel simd) {
#ifdef BRENN_CHROMA_VECTORS
  if (simd != kSimdScalar) {
    (simd >= kSimdAvx2 ? KeysAvx2 : KeysSse2)(state, key1, key2);
    return;
  }
#else
  (void)simd;
#endif
  float sum[kPitchClasses];
  float ring[kPitchClasses];
  float average[kPitchClasses];
  NormalizeByRms(state.chromaSum, sum);
  NormalizeByRms(state.chromaRingWeightedSum, ring);
  NormalizeByRms(state.chromaKeyAverage, average);

  // s[q][h]: the score of profile row q at tonic h.
  float s[6][kPitchClasses];
  for (uint32_t h = 0; h < kPitchClasses; ++h) {
    s[0][h] = ProfileScore(kKeyProfiles[0], sum, h);
    s[1][h] = ProfileScore(kKeyProfiles[1], sum, h);
    s[2][h] = ProfileScore(kKeyProfiles[2], ring, h);
    s[3][h] = ProfileScore(kKeyProfiles[3], ring, h);
    s[4][h] = ProfileScore(kKeyProfiles[4], average, h);
    s[5][h] = ProfileScore(kKeyProfiles[5], average, h);
  }
  BestScore combinedMajor{0.0f, 0};
  BestScore combinedMinor{0.0f, 0};
  BestScore plainMajor{0.0f, 0};
  BestScore plainMinor{0.0f, 0};
  for (uint32_t h = 0; h < kPitchClasses; ++h) {
    Consider(&combinedMajor, 2.0f * s[0][h] + s[2][h] + s[4][h], h);
    Consider(&combinedMinor, 2.0f * s[1][h] + s[3][h] + s[5][h], h);
    Consider(&plainMajor, s[0][h], h);
    Consider(&plainMinor, s[1][h], h);
  }
  *key1 = ChooseKey(combinedMajor, combinedMinor);
  *key2 = ChooseKey(plainMajor, plainMinor);
}

namespace {

// The frame features as the plain code computes them.
void FeaturesPlain(ChromaState* state, const float* frameChroma, float* features) {
  float t[kPitchClasses];
  NormalizeToMax(frameChroma, t);
  for (uint32_t m = 0; m < 3; ++m) {
    float acc = 0.0f;
    for (uint32_t a = 0; a < kPitchClasses; ++a) {
      for (uint32_t j = 0; j < kPitchClasses; ++j) {
        const float product = t[(a + j) % kPitchClasses] * t[a];
        acc += kIntervalWeights[m][j] * product;
      }
    }
    features[m] = acc;
  }
  const float variance = SampleVariance(t, kPitchClasses);
  const float spread = ToFloat(std::sqrt(static_cast<double>(variance)));
  features[3] = spread / (SumRange(t, 0, kPitchClasses) / 12.0f);

  const Decay d15 = DecayFor(15.0);
  const Decay d7 = DecayFor(7.5);
  const Decay d30 = DecayFor(30.0);
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    state->chromaSum[k] += frameChroma[k];
    state->chromaAverage15[k] = Blend(d15, state->chromaAverage15[k], frameChroma[k]);
    state->chromaAverage7[k] = Blend(d7, state->chromaAverage7[k], frameChroma[k]);
    state->chromaAverage30[k] = Blend(d30, state->chromaAverage30[k], frameChroma[k]);
  }
  features[4] = ChromaCorrelation(state->chromaAverage15, state->chromaSum);
  features[5] = ChromaCorrelation(state->chromaAverage7, frameChroma);
  features[6] = ChromaCorrelation(state->chromaAverage30, frameChroma);

  // The weight follows the ring position: about 1 down to about 0.32 over
  // each turn of the ring.
  const float weight =
      ToFloat(std::pow(d15.keep, static_cast<double>(state->chromaHistoryIndex) + 1.0));
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    state->chromaRingWeightedSum[k] += weight * frameChroma[k];
    state->chromaKeyAverage[k] = Blend(d15, state->chromaKeyAverage[k], frameChroma[k]);
  }

  uint32_t key1 = 0;
  uint32_t key2 = 0;
  EstimateKeys(*state, &key1, &key2, kSimdScalar);
  features[7] = key1 < 12 ? 1.0f : -1.0f;
  features[8] = SignatureSize(key1);
  features[9] = key2 < 12 ? 1.0f : -1.0f;
  features[10] = SignatureSize(key2);

  float u[kPitchClasses];
  NormalizeToMax(state->chromaSum, u);
  float x = 0.0f;
  float y = 0.0f;
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    x += kFifthsCoordinates[0][k] * u[k];
    y += kFifthsCoordinates[1][k] * u[k];
  }
  x = x / 12.0f;
  y = y / 12.0f;
  features[11] = ToFloat(std::sqrt(static_cast<double>(x * x + y * y)));
}

}  // namespace

void UpdateChromaFeatures(ChromaState* state, const float* frameChroma, SimdLevel simd) {
  float features[kPitchClasses];
#ifdef BRENN_CHROMA_VECTORS
  if (simd != kSimdScalar) {
    (simd >= kSimdAvx2 ? FeaturesAvx2 : FeaturesSse2)(state, frameChroma, features);
  } else
#endif
  {
    FeaturesPlain(state, frameChroma, features);
  }

  // A stray index (never produced by this stage) restarts the ring rather
  // than writing outside it.
  uint32_t index = state->chromaHistoryIndex;
  if (index >= kHistory) index = 0;
  for (uint32_t r = 0; r < kPitchClasses; ++r) state->chromaHistory[r][index] = features[r];
  state->chromaHistoryIndex = index >= kHistory - 1 ? 0 : index + 1;
}
