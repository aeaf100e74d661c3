// Per-frame pitch-class features, long-term pitch-class accumulators and the
// two key estimates.
#include <cmath>

#include "engine/numeric.h"
#include "spectral/chroma_internal.h"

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
    return c;
  }();
  return constants;
}

#ifdef BRENN_CHROMA_VECTORS
// The twelve tonics of one profile in three lanes of four: with the vector
// written twice in a row, V[(h + j) mod 12] for h = 0..11 is one run.
void TonicScoresSse2(const float* profile, const float* doubled, float* scores) {
  __m128 s0 = _mm_setzero_ps();
  __m128 s1 = _mm_setzero_ps();
  __m128 s2 = _mm_setzero_ps();
  for (uint32_t j = 0; j < kPitchClasses; ++j) {
    const __m128 p = _mm_set1_ps(profile[j]);
    s0 = _mm_add_ps(s0, _mm_mul_ps(p, _mm_loadu_ps(doubled + j)));
    s1 = _mm_add_ps(s1, _mm_mul_ps(p, _mm_loadu_ps(doubled + j + 4)));
    s2 = _mm_add_ps(s2, _mm_mul_ps(p, _mm_loadu_ps(doubled + j + 8)));
  }
  _mm_storeu_ps(scores, s0);
  _mm_storeu_ps(scores + 4, s1);
  _mm_storeu_ps(scores + 8, s2);
}

// The twelve tonics of all six profile rows at once (rows 0, 1 on the sum, 2, 3
// on the ring sum, 4, 5 on the key average), eight and four lanes per row:
// twelve independent running sums, each in the plain order.
__attribute__((target("avx2"))) void SixTonicScoresAvx2(const float* sum, const float* ring,
                                                        const float* average,
                                                        float scores[6][kPitchClasses]) {
  const float* vectors[6] = {sum, sum, ring, ring, average, average};
  __m256 wide[6];
  __m128 narrow[6];
  for (uint32_t q = 0; q < 6; ++q) {
    wide[q] = _mm256_setzero_ps();
    narrow[q] = _mm_setzero_ps();
  }
  for (uint32_t j = 0; j < kPitchClasses; ++j) {
    for (uint32_t q = 0; q < 6; ++q) {
      const float p = kKeyProfiles[q][j];
      wide[q] = _mm256_add_ps(wide[q], _mm256_mul_ps(_mm256_set1_ps(p), _mm256_loadu_ps(vectors[q] + j)));
      narrow[q] = _mm_add_ps(narrow[q], _mm_mul_ps(_mm_set1_ps(p), _mm_loadu_ps(vectors[q] + j + 8)));
    }
  }
  for (uint32_t q = 0; q < 6; ++q) {
    _mm256_storeu_ps(scores[q], wide[q]);
    _mm_storeu_ps(scores[q] + 8, narrow[q]);
  }
}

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

void IntervalFeaturesSse2(const float* t, float* features) {
  float doubled[2 * kPitchClasses];
  for (uint32_t k = 0; k < kPitchClasses; ++k) doubled[k] = doubled[k + kPitchClasses] = t[k];
  __m128 acc = _mm_setzero_ps();
  for (uint32_t a = 0; a < kPitchClasses; ++a) {
    const __m128 ta = _mm_set1_ps(t[a]);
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

// The interval rows without their zero-weight terms, three running sums side
// by side, each in the plain form's order. Dropping a term adds 0 * product:
// for a finite product that is a zero, and a zero added changes no sum that
// starts at +0 (such a sum is never -0). So this form serves only where every
// |t| <= 2^63 (every product finite); elsewhere the lanes above.
bool IntervalProductsFinite(const float* t) {
  __m128 ok = _mm_castsi128_ps(_mm_set1_epi32(-1));
  const __m128 limit = _mm_set1_ps(9.22337204e18f);  // 2^63
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  for (uint32_t k = 0; k < kPitchClasses; k += 4) {
    ok = _mm_and_ps(ok, _mm_cmple_ps(_mm_and_ps(_mm_loadu_ps(t + k), magnitude), limit));
  }
  return _mm_movemask_ps(ok) == 0xf;
}

void IntervalFeaturesChains(const float* t, float* features) {
  float d[2 * kPitchClasses];
  for (uint32_t k = 0; k < kPitchClasses; ++k) d[k] = d[k + kPitchClasses] = t[k];
  float dissonant = 0.0f;  // intervals 1, 2, 6, 10, 11
  float imperfect = 0.0f;  // 3, 4, 8, 9
  float perfect = 0.0f;    // 0, 5, 7
  for (uint32_t a = 0; a < kPitchClasses; ++a) {
    const float ta = t[a];
    const float* row = d + a;
    perfect += row[0] * ta;
    dissonant += row[1] * ta;
    dissonant += row[2] * ta;
    imperfect += row[3] * ta;
    imperfect += row[4] * ta;
    perfect += row[5] * ta;
    dissonant += row[6] * ta;
    perfect += row[7] * ta;
    imperfect += row[8] * ta;
    imperfect += row[9] * ta;
    dissonant += row[10] * ta;
    dissonant += row[11] * ta;
  }
  features[0] = dissonant;
  features[1] = imperfect;
  features[2] = perfect;
}

// NormalizeToMax in lanes. The plain loop keeps the first value greater than
// every earlier one, starting from +0: that is the largest value that is not a
// NaN, or +0 when none is greater, whatever the order (two values that compare
// equal and differ in bits are only the zeros, and no zero replaces +0); maxps
// keeps its second operand when either is a NaN, like the plain comparison.
void NormalizeToMaxSse2(const float* in, float* out) {
  __m128 m = _mm_setzero_ps();
  for (uint32_t k = 0; k < kPitchClasses; k += 4) m = _mm_max_ps(_mm_loadu_ps(in + k), m);
  m = _mm_max_ps(_mm_shuffle_ps(m, m, 0x4e), m);
  m = _mm_max_ps(_mm_shuffle_ps(m, m, 0xb1), m);
  for (uint32_t k = 0; k < kPitchClasses; k += 4) {
    _mm_storeu_ps(out + k, _mm_div_ps(_mm_loadu_ps(in + k), m));
  }
}

// NormalizeByRms of three vectors, vector i in lane i: the sum of squares in
// the plain order per lane, the root in double lanes (sqrtpd rounds as the
// library's sqrt does), one quotient per value.
void ThreeNormalizeByRmsSse2(const float* x0, const float* x1, const float* x2, float* out0,
                             float* out1, float* out2) {
  __m128 acc = _mm_setzero_ps();
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    const __m128 v = _mm_setr_ps(x0[k], x1[k], x2[k], 0.0f);
    acc = _mm_add_ps(acc, _mm_mul_ps(v, v));
  }
  const __m128d twelve = _mm_set1_pd(12.0);
  const __m128d low = _mm_sqrt_pd(_mm_div_pd(_mm_cvtps_pd(acc), twelve));
  const __m128d high = _mm_sqrt_pd(_mm_div_pd(_mm_cvtps_pd(_mm_movehl_ps(acc, acc)), twelve));
  const __m128 rms = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
  const float* in[3] = {x0, x1, x2};
  float* out[3] = {out0, out1, out2};
  const __m128 r[3] = {_mm_shuffle_ps(rms, rms, 0x00), _mm_shuffle_ps(rms, rms, 0x55),
                       _mm_shuffle_ps(rms, rms, 0xaa)};
  for (uint32_t i = 0; i < 3; ++i) {
    for (uint32_t k = 0; k < kPitchClasses; k += 4) {
      _mm_storeu_ps(out[i] + k, _mm_div_ps(_mm_loadu_ps(in[i] + k), r[i]));
    }
  }
}

// Blend in double lanes: keep * average + take * value, one rounding to float.
void BlendSse2(const Decay& d, float* average, const float* value) {
  const __m128d keep = _mm_set1_pd(d.keep);
  const __m128d take = _mm_set1_pd(d.take);
  for (uint32_t k = 0; k < kPitchClasses; k += 2) {
    const __m128d a = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(average + k))));
    const __m128d v = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(value + k))));
    const __m128 blended = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(keep, a), _mm_mul_pd(take, v)));
    _mm_store_sd(reinterpret_cast<double*>(average + k), _mm_castps_pd(blended));
  }
}

__attribute__((target("avx2"))) void BlendAvx2(const Decay& d, float* average, const float* value) {
  const __m256d keep = _mm256_set1_pd(d.keep);
  const __m256d take = _mm256_set1_pd(d.take);
  for (uint32_t k = 0; k < kPitchClasses; k += 4) {
    const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(average + k));
    const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(value + k));
    _mm_storeu_ps(average + k,
                  _mm256_cvtpd_ps(_mm256_add_pd(_mm256_mul_pd(keep, a), _mm256_mul_pd(take, v))));
  }
}

// ChromaCorrelation of three pairs at once, pair i in lane i: the same sums in
// the same order per lane; the final quotient per pair as the plain form.
void ThreeCorrelationsSse2(const float* x0, const float* y0, const float* x1, const float* y1,
                           const float* x2, const float* y2, float* out) {
  __m128 x[kPitchClasses];
  __m128 y[kPitchClasses];
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    x[k] = _mm_set_ps(0.0f, x2[k], x1[k], x0[k]);
    y[k] = _mm_set_ps(0.0f, y2[k], y1[k], y0[k]);
  }
  __m128 sumX = _mm_setzero_ps();
  __m128 sumY = _mm_setzero_ps();
  for (uint32_t k = 0; k < kPitchClasses; ++k) sumX = _mm_add_ps(sumX, x[k]);
  for (uint32_t k = 0; k < kPitchClasses; ++k) sumY = _mm_add_ps(sumY, y[k]);
  const __m128 twelve = _mm_set1_ps(12.0f);
  const __m128 meanX = _mm_div_ps(sumX, twelve);
  const __m128 meanY = _mm_div_ps(sumY, twelve);
  __m128 c = _mm_setzero_ps();
  __m128 vx = _mm_setzero_ps();
  __m128 vy = _mm_setzero_ps();
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    const __m128 dx = _mm_sub_ps(x[k], meanX);
    const __m128 dy = _mm_sub_ps(y[k], meanY);
    c = _mm_add_ps(c, _mm_mul_ps(dx, dy));
    vx = _mm_add_ps(vx, _mm_mul_ps(dx, dx));
    vy = _mm_add_ps(vy, _mm_mul_ps(dy, dy));
  }
  c = _mm_div_ps(c, twelve);
  vx = _mm_div_ps(vx, twelve);
  vy = _mm_div_ps(vy, twelve);
  // The quotient in double lanes, two and one (sqrtpd and divpd round as the
  // scalar operations do).
  const __m128d guard = _mm_set1_pd(2.220446049250313e-16);
  const __m128d low = _mm_div_pd(
      _mm_cvtps_pd(c), _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(vx), _mm_cvtps_pd(vy)), guard)));
  const __m128 ch = _mm_movehl_ps(c, c);
  const __m128 vxh = _mm_movehl_ps(vx, vx);
  const __m128 vyh = _mm_movehl_ps(vy, vy);
  const __m128d high = _mm_div_pd(
      _mm_cvtps_pd(ch), _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(_mm_cvtps_pd(vxh), _mm_cvtps_pd(vyh)), guard)));
  float lanes[4];
  _mm_storeu_ps(lanes, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
  out[0] = lanes[0];
  out[1] = lanes[1];
  out[2] = lanes[2];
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
  // Each vector written twice in a row for the vector levels' tonic lanes.
  float sum[2 * kPitchClasses];
  float ring[2 * kPitchClasses];
  float average[2 * kPitchClasses];
#ifdef BRENN_CHROMA_VECTORS
  if (simd >= kSimdSse2) {
    ThreeNormalizeByRmsSse2(state.chromaSum, state.chromaRingWeightedSum, state.chromaKeyAverage,
                            sum, ring, average);
  } else
#endif
  {
    NormalizeByRms(state.chromaSum, sum);
    NormalizeByRms(state.chromaRingWeightedSum, ring);
    NormalizeByRms(state.chromaKeyAverage, average);
  }

  // s[q][h]: the score of profile row q at tonic h.
  float s[6][kPitchClasses];
#ifdef BRENN_CHROMA_VECTORS
  if (simd >= kSimdSse2) {
    for (uint32_t k = 0; k < kPitchClasses; ++k) {
      sum[k + kPitchClasses] = sum[k];
      ring[k + kPitchClasses] = ring[k];
      average[k + kPitchClasses] = average[k];
    }
    if (simd >= kSimdAvx2) {
      SixTonicScoresAvx2(sum, ring, average, s);
    } else {
      const float* vectors[6] = {sum, sum, ring, ring, average, average};
      for (uint32_t q = 0; q < 6; ++q) TonicScoresSse2(kKeyProfiles[q], vectors[q], s[q]);
    }
  } else
#else
  (void)simd;
#endif
  {
    for (uint32_t h = 0; h < kPitchClasses; ++h) {
      s[0][h] = ProfileScore(kKeyProfiles[0], sum, h);
      s[1][h] = ProfileScore(kKeyProfiles[1], sum, h);
      s[2][h] = ProfileScore(kKeyProfiles[2], ring, h);
      s[3][h] = ProfileScore(kKeyProfiles[3], ring, h);
      s[4][h] = ProfileScore(kKeyProfiles[4], average, h);
      s[5][h] = ProfileScore(kKeyProfiles[5], average, h);
    }
  }

  if (simd != kSimdScalar) {
    // The same choices without branches: the four rows side by side.
    float rows[4][kPitchClasses];
    for (uint32_t h = 0; h < kPitchClasses; ++h) {
      rows[0][h] = 2.0f * s[0][h] + s[2][h] + s[4][h];
      rows[1][h] = 2.0f * s[1][h] + s[3][h] + s[5][h];
      rows[2][h] = s[0][h];
      rows[3][h] = s[1][h];
    }
    BestScore best[4];
    for (uint32_t r = 0; r < 4; ++r) {
      float score = rows[r][0];
      uint32_t tonic = 0;
      for (uint32_t h = 1; h < kPitchClasses; ++h) {
        const bool greater = rows[r][h] > score;
        score = greater ? rows[r][h] : score;
        tonic = greater ? h : tonic;
      }
      best[r] = BestScore{score, tonic};
    }
    *key1 = ChooseKey(best[0], best[1]);
    *key2 = ChooseKey(best[2], best[3]);
    return;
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

void UpdateChromaFeatures(ChromaState* state, const float* frameChroma, SimdLevel simd) {
  const bool vectors = simd != kSimdScalar;
  float features[kPitchClasses];

  float t[kPitchClasses];
#ifdef BRENN_CHROMA_VECTORS
  if (vectors) {
    NormalizeToMaxSse2(frameChroma, t);
  } else
#endif
  {
    NormalizeToMax(frameChroma, t);
  }
#ifdef BRENN_CHROMA_VECTORS
  if (vectors) {
    if (IntervalProductsFinite(t)) {
      IntervalFeaturesChains(t, features);
    } else {
      IntervalFeaturesSse2(t, features);
    }
  } else
#endif
  {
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
  }
  if (vectors) {
    // SampleVariance and the mean with their one sum.
    const float mean = SumRange(t, 0, kPitchClasses) / 12.0f;
    float squares = 0.0f;
    for (uint32_t k = 0; k < kPitchClasses; ++k) {
      const float d = t[k] - mean;
      squares += d * d;
    }
    features[3] = ExactSqrt(squares / 11.0f) / mean;
  } else {
    const float variance = SampleVariance(t, kPitchClasses);
    const float spread = ToFloat(std::sqrt(static_cast<double>(variance)));
    features[3] = spread / (SumRange(t, 0, kPitchClasses) / 12.0f);
  }

  const Decay d15 = vectors ? Constants().d15 : DecayFor(15.0);
  const Decay d7 = vectors ? Constants().d7 : DecayFor(7.5);
  const Decay d30 = vectors ? Constants().d30 : DecayFor(30.0);
#ifdef BRENN_CHROMA_VECTORS
  if (vectors) {
    for (uint32_t k = 0; k < kPitchClasses; k += 4) {
      _mm_storeu_ps(state->chromaSum + k, _mm_add_ps(_mm_loadu_ps(state->chromaSum + k),
                                                     _mm_loadu_ps(frameChroma + k)));
    }
    auto blend = simd >= kSimdAvx2 ? BlendAvx2 : BlendSse2;
    blend(d15, state->chromaAverage15, frameChroma);
    blend(d7, state->chromaAverage7, frameChroma);
    blend(d30, state->chromaAverage30, frameChroma);
    ThreeCorrelationsSse2(state->chromaAverage15, state->chromaSum, state->chromaAverage7,
                          frameChroma, state->chromaAverage30, frameChroma, features + 4);
  } else
#endif
  {
    for (uint32_t k = 0; k < kPitchClasses; ++k) {
      state->chromaSum[k] += frameChroma[k];
      state->chromaAverage15[k] = Blend(d15, state->chromaAverage15[k], frameChroma[k]);
      state->chromaAverage7[k] = Blend(d7, state->chromaAverage7[k], frameChroma[k]);
      state->chromaAverage30[k] = Blend(d30, state->chromaAverage30[k], frameChroma[k]);
    }
    features[4] = ChromaCorrelation(state->chromaAverage15, state->chromaSum);
    features[5] = ChromaCorrelation(state->chromaAverage7, frameChroma);
    features[6] = ChromaCorrelation(state->chromaAverage30, frameChroma);
  }

  // The weight follows the ring position: about 1 down to about 0.32 over
  // each turn of the ring.
  const float weight =
      vectors && state->chromaHistoryIndex < kHistory
          ? Constants().ringWeight[state->chromaHistoryIndex]
          : ToFloat(std::pow(d15.keep, static_cast<double>(state->chromaHistoryIndex) + 1.0));
#ifdef BRENN_CHROMA_VECTORS
  if (vectors) {
    const __m128 w = _mm_set1_ps(weight);
    for (uint32_t k = 0; k < kPitchClasses; k += 4) {
      _mm_storeu_ps(state->chromaRingWeightedSum + k,
                    _mm_add_ps(_mm_loadu_ps(state->chromaRingWeightedSum + k),
                               _mm_mul_ps(w, _mm_loadu_ps(frameChroma + k))));
    }
    (simd >= kSimdAvx2 ? BlendAvx2 : BlendSse2)(d15, state->chromaKeyAverage, frameChroma);
  } else
#endif
  {
    for (uint32_t k = 0; k < kPitchClasses; ++k) {
      state->chromaRingWeightedSum[k] += weight * frameChroma[k];
      state->chromaKeyAverage[k] = Blend(d15, state->chromaKeyAverage[k], frameChroma[k]);
    }
  }

  uint32_t key1 = 0;
  uint32_t key2 = 0;
  EstimateKeys(*state, &key1, &key2, simd);
  features[7] = key1 < 12 ? 1.0f : -1.0f;
  features[8] = SignatureSize(key1);
  features[9] = key2 < 12 ? 1.0f : -1.0f;
  features[10] = SignatureSize(key2);

  float u[kPitchClasses];
#ifdef BRENN_CHROMA_VECTORS
  if (vectors) {
    NormalizeToMaxSse2(state->chromaSum, u);
  } else
#endif
  {
    NormalizeToMax(state->chromaSum, u);
  }
  float x = 0.0f;
  float y = 0.0f;
  for (uint32_t k = 0; k < kPitchClasses; ++k) {
    x += kFifthsCoordinates[0][k] * u[k];
    y += kFifthsCoordinates[1][k] * u[k];
  }
  x = x / 12.0f;
  y = y / 12.0f;
  const float squares = x * x + y * y;
  features[11] = vectors ? ExactSqrt(squares) : ToFloat(std::sqrt(static_cast<double>(squares)));

  // A stray index (never produced by this stage) restarts the ring rather
  // than writing outside it.
  uint32_t index = state->chromaHistoryIndex;
  if (index >= kHistory) index = 0;
  for (uint32_t r = 0; r < kPitchClasses; ++r) state->chromaHistory[r][index] = features[r];
  state->chromaHistoryIndex = index >= kHistory - 1 ? 0 : index + 1;
}
