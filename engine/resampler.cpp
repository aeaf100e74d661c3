#include "engine/resampler.h"

#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "engine/frame_constants.h"
#include "engine/session.h"  // kResamplerHistory

static_assert(kResamplerHistory == 16, "ResamplerInput places the input behind 16 values");

namespace {

// Taps 0..7 of each row; taps 8..15 mirror them.
constexpr float kHalfTaps[kResamplerRates][kResamplerTaps / 2] = {
    {0.0019678785f, -0.0018836792f, 0.00047752482f, 0.0071229367f, -0.027827753f, 0.07288571f,
     -0.17490222f, 0.6221596f},
    {0.0028132363f, 0.0011402451f, -0.013134224f, 0.015580425f, 0.029610157f, -0.09581991f,
     0.03763057f, 0.5221795f},
    {-0.003243005f, 0.00095948763f, 0.013475481f, 0.003609242f, -0.05163465f, -0.040120367f,
     0.16381855f, 0.41313526f},
    {-0.0012995704f, 0.004654033f, 0.010663443f, -0.010771602f, -0.053035986f, -0.012799111f,
     0.1788631f, 0.3837257f},
    {0.0029786862f, 0.00057187304f, -0.010333584f, -0.026789235f, -0.015444042f, 0.061869346f,
     0.19162135f, 0.2955256f},
    {-0.0027547646f, -0.0058714636f, -0.009459244f, -0.0018110875f, 0.03243702f, 0.09630819f,
     0.17041431f, 0.22073704f},
    {-0.0033806607f, -0.0053402446f, -0.0060339835f, 0.005573704f, 0.04082206f, 0.099315904f,
     0.16338767f, 0.20565556f},
    {0.0029717484f, 0.0068717482f, 0.018056277f, 0.03864005f, 0.06721231f, 0.09872279f,
     0.12588827f, 0.14163679f},
};

// ResamplerTaps: the printed rows mirrored into 16 symmetric taps.
struct TapTable {
  float rows[kResamplerRates][kResamplerTaps];
};

constexpr TapTable MirrorTaps() {
  TapTable t{};
  for (uint32_t r = 0; r < kResamplerRates; ++r) {
    for (uint32_t k = 0; k < kResamplerTaps / 2; ++k) {
      t.rows[r][k] = kHalfTaps[r][k];
      t.rows[r][kResamplerTaps - 1 - k] = kHalfTaps[r][k];
    }
  }
  return t;
}

constexpr TapTable ResamplerTaps = MirrorTaps();

// Input rates of the rows, searched in order; the last row serves every rate
// above 48000.
constexpr uint32_t kRowRates[kResamplerRates - 1] = {11025, 16000, 22050, 24000,
                                                      32000, 44100, 48000};

}  // namespace

const float* SelectResamplerTaps(uint32_t rate) {
  uint32_t row = kResamplerRates - 1;
  for (uint32_t r = 0; r < kResamplerRates - 1; ++r) {
    if (kRowRates[r] >= rate) {
      row = r;
      break;
    }
  }
  return ResamplerTaps.rows[row];
}

uint32_t ResamplerInputFrames(uint32_t n, uint32_t rate) {
  return static_cast<uint32_t>(static_cast<uint64_t>(n) * rate / kAnalysisRate);
}

namespace {

// The plain forms. MixScalar writes mono[from] .. mono[count - 1] from the
// frames that start at `frames`; FilterScalar writes outputs from .. n - 1 of
// a call whose mono samples are x.

// One value of an interleaved buffer as single precision: 16-bit samples
// exactly, without scaling; floats as they are.
template <typename Sample>
float ValueAt(const uint8_t* bytes, size_t index) {
  Sample value;
  std::memcpy(&value, bytes + index * sizeof(Sample), sizeof value);
  return static_cast<float>(value);
}

template <typename Sample>
void MixScalar(const uint8_t* frames, uint32_t from, uint32_t count, uint32_t channels,
               float* mono) {
  const float divisor = static_cast<float>(channels);
  for (uint32_t f = from; f < count; ++f) {
    const size_t base = static_cast<size_t>(f) * channels;
    float sum = ValueAt<Sample>(frames, base);
    for (uint32_t ch = 1; ch < channels; ++ch) sum += ValueAt<Sample>(frames, base + ch);
    mono[f] = sum / divisor;
  }
}

void FilterScalar(const float* x, const float* taps, float* output, uint32_t from, uint32_t n,
                  uint32_t rate) {
  for (uint32_t j = from; j < n; ++j) {
    const int32_t p = static_cast<int32_t>(ResamplerInputFrames(j, rate));
    float acc = 0.0f;
    for (int32_t k = 0; k < static_cast<int32_t>(kResamplerTaps); ++k) acc += taps[k] * x[p - k];
    output[j] = acc;
  }
}

// The vector forms compute the same values with independent frames or outputs
// in the lanes of a register: every lane adds its channels in channel order,
// divides the sum by the count once, and adds its 16 products to 0 in tap
// order, each product tap * sample, exactly as the plain forms do. What does
// not fill a whole register goes through the plain forms.
#if defined(__SSE2__)

// Room before the first new entry of a phase for its history: 16 / R at R = 2.
constexpr uint32_t kPhaseLead = kResamplerTaps / 2;

// Four values from `at` as single precision.
inline __m128 Load4(const float* at) { return _mm_loadu_ps(at); }
inline __m128 Load4(const int16_t* at) {
  const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at));
  // Each sample into the high half of a 32-bit lane, then shifted down with its sign.
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), v), 16));
}

// More than two channels: the lanes are four frames, and each channel's four
// values are picked from the interleaved frames one by one. The sums are
// divided by the count, or multiplied by its reciprocal where that is exact
// (a power of two), which gives the same bits as the division (see MixSse2).
bool ExactReciprocal(uint32_t channels) {
  return (channels & (channels - 1)) == 0 && channels <= (1u << 24);
}

// Value `index` of an interleaved buffer as it is stored (the buffer needs no
// alignment).
template <typename Sample>
inline Sample Raw(const uint8_t* bytes, size_t index) {
  Sample value;
  std::memcpy(&value, bytes + index * sizeof(Sample), sizeof value);
  return value;
}

// Values at, at + stride, at + 2 stride and at + 3 stride as single precision.
template <typename Sample>
inline __m128 Pick4(const uint8_t* bytes, size_t at, size_t stride) {
  if constexpr (std::is_same_v<Sample, float>) {
    return _mm_setr_ps(Raw<float>(bytes, at), Raw<float>(bytes, at + stride),
                       Raw<float>(bytes, at + 2 * stride), Raw<float>(bytes, at + 3 * stride));
  } else {
    return _mm_cvtepi32_ps(
        _mm_setr_epi32(Raw<int16_t>(bytes, at), Raw<int16_t>(bytes, at + stride),
                       Raw<int16_t>(bytes, at + 2 * stride), Raw<int16_t>(bytes, at + 3 * stride)));
  }
}

template <typename Sample>
uint32_t MixManySse2(const uint8_t* bytes, uint32_t count, uint32_t channels, float* mono) {
  const bool exact = ExactReciprocal(channels);
  const __m128 divisor = _mm_set1_ps(static_cast<float>(channels));
  const __m128 reciprocal = _mm_set1_ps(1.0f / static_cast<float>(channels));
  uint32_t f = 0;
  for (; f + 4 <= count; f += 4) {
    const size_t base = static_cast<size_t>(f) * channels;
    __m128 sum = Pick4<Sample>(bytes, base, channels);
    for (uint32_t ch = 1; ch < channels; ++ch) {
      sum = _mm_add_ps(sum, Pick4<Sample>(bytes, base + ch, channels));
    }
    _mm_storeu_ps(mono + f, exact ? _mm_mul_ps(sum, reciprocal) : _mm_div_ps(sum, divisor));
  }
  return f;
}

// Four frames a step of mono or stereo, loaded whole and split into channels
// by shuffles; more channels through MixManySse2. The sums are multiplied by
// the reciprocal of the channel count in place of being divided by it where
// the reciprocal is exact (1, 1/2, 1/4, ...): both then round the same exact
// quotient and give the same bits for every sum, and a multiply costs a
// fraction of a divide.
template <typename Sample>
void MixSse2(const uint8_t* bytes, uint32_t count, uint32_t channels, float* mono) {
  const auto* values = reinterpret_cast<const Sample*>(bytes);
  if (channels > 2) {
    const uint32_t f = MixManySse2<Sample>(bytes, count, channels, mono);
    MixScalar<Sample>(bytes, f, count, channels, mono);
    return;
  }
  const __m128 reciprocal = _mm_set1_ps(1.0f / static_cast<float>(channels));
  uint32_t f = 0;
  for (; f + 4 <= count; f += 4) {
    const Sample* frames = values + static_cast<size_t>(f) * channels;
    __m128 sum;
    if (channels == 1) {
      sum = Load4(frames);
    } else {
      const __m128 a = Load4(frames);      // l0 r0 l1 r1
      const __m128 b = Load4(frames + 4);  // l2 r2 l3 r3
      sum = _mm_add_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)),
                       _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    }
    _mm_storeu_ps(mono + f, _mm_mul_ps(sum, reciprocal));
  }
  MixScalar<Sample>(bytes, f, count, channels, mono);
}

// Where tap k of the phase form reads (see FilterPhasesSse2): phase R q - k,
// q entries back, q = ceil(k / R).
void PhaseTaps(float (*phases)[kPhaseLead + kHop], uint32_t ratio, const float** from) {
  for (uint32_t k = 0; k < kResamplerTaps; ++k) {
    const uint32_t q = (k + ratio - 1) / ratio;
    from[k] = phases[ratio * q - k] + kPhaseLead - q;
  }
}

// The history part of the phases: y_r[m] for m from -16 / R to -1.
void PhaseHistory(const float* x, uint32_t ratio, float (*phases)[kPhaseLead + kHop]) {
  const auto r32 = static_cast<int32_t>(ratio);
  for (int32_t r = 0; r < r32; ++r) {
    for (int32_t m = -static_cast<int32_t>(kResamplerTaps) / r32; m < 0; ++m) {
      phases[r][kPhaseLead + m] = x[r32 * m + r];
    }
  }
}

// At 22050 and 44100 Hz (R = 2 or 4 input frames per output) output j reads
// x[R j - k]. Split into its R phases y_r[m] = x[R m + r], the samples of tap
// k for neighbouring outputs are neighbours in one phase:
// x[R j - k] = y_r[j - q] with q = ceil(k / R) and r = R q - k. The phases
// hold the history too (m from -16 / R). Four outputs a step; returns the
// outputs written, the rest being left to the plain form.
uint32_t FilterPhasesSse2(const float* x, const float* taps, float* output, uint32_t n,
                          uint32_t ratio) {
  alignas(16) float phases[4][kPhaseLead + kHop];
  const uint32_t whole = n & ~3u;
  PhaseHistory(x, ratio, phases);
  for (uint32_t m = 0; m < whole; m += 4) {
    const float* in = x + static_cast<size_t>(ratio) * m;
    if (ratio == 2) {
      const __m128 a = _mm_loadu_ps(in), b = _mm_loadu_ps(in + 4);
      _mm_store_ps(phases[0] + kPhaseLead + m, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm_store_ps(phases[1] + kPhaseLead + m, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    } else {
      __m128 g0 = _mm_loadu_ps(in), g1 = _mm_loadu_ps(in + 4);
      __m128 g2 = _mm_loadu_ps(in + 8), g3 = _mm_loadu_ps(in + 12);
      _MM_TRANSPOSE4_PS(g0, g1, g2, g3);
      _mm_store_ps(phases[0] + kPhaseLead + m, g0);
      _mm_store_ps(phases[1] + kPhaseLead + m, g1);
      _mm_store_ps(phases[2] + kPhaseLead + m, g2);
      _mm_store_ps(phases[3] + kPhaseLead + m, g3);
    }
  }
  const float* from[kResamplerTaps];
  PhaseTaps(phases, ratio, from);
  for (uint32_t j = 0; j < whole; j += 4) {
    __m128 acc = _mm_setzero_ps();
    for (uint32_t k = 0; k < kResamplerTaps; ++k) {
      acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(taps[k]), _mm_loadu_ps(from[k] + j)));
    }
    _mm_storeu_ps(output + j, acc);
  }
  return whole;
}

// Four outputs a step. At 11025 Hz output j reads x[j - k], so the samples of
// tap k for four outputs are four neighbours. At the other rates each output's
// 16 samples x[p - 15] .. x[p] are loaded as four vectors and the four outputs'
// vectors are transposed, giving each tap its four samples.
void FilterSse2(const float* x, const float* taps, float* output, uint32_t n, uint32_t rate) {
  uint32_t j = 0;
  if (rate == kAnalysisRate) {
    for (; j + 4 <= n; j += 4) {
      __m128 acc = _mm_setzero_ps();
      for (int32_t k = 0; k < static_cast<int32_t>(kResamplerTaps); ++k) {
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(taps[k]),
                                         _mm_loadu_ps(x + static_cast<int32_t>(j) - k)));
      }
      _mm_storeu_ps(output + j, acc);
    }
  } else if (rate == 2 * kAnalysisRate || rate == 4 * kAnalysisRate) {
    j = FilterPhasesSse2(x, taps, output, n, rate / kAnalysisRate);
  } else {
    for (; j + 4 <= n; j += 4) {
      const float* w[4];
      for (uint32_t lane = 0; lane < 4; ++lane) {
        w[lane] = x + static_cast<int32_t>(ResamplerInputFrames(j + lane, rate)) - 15;
      }
      // column[i] holds x[p - 15 + i] of the four outputs; tap k reads column 15 - k.
      __m128 column[kResamplerTaps];
      for (uint32_t q = 0; q < kResamplerTaps; q += 4) {
        __m128 r0 = _mm_loadu_ps(w[0] + q), r1 = _mm_loadu_ps(w[1] + q);
        __m128 r2 = _mm_loadu_ps(w[2] + q), r3 = _mm_loadu_ps(w[3] + q);
        _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
        column[q] = r0;
        column[q + 1] = r1;
        column[q + 2] = r2;
        column[q + 3] = r3;
      }
      __m128 acc = _mm_setzero_ps();
      for (uint32_t k = 0; k < kResamplerTaps; ++k) {
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(taps[k]), column[kResamplerTaps - 1 - k]));
      }
      _mm_storeu_ps(output + j, acc);
    }
  }
  FilterScalar(x, taps, output, j, n, rate);
}

#if defined(__GNUC__)
#define BRENN_RESAMPLER_AVX2 1

// Eight values from `at` as single precision.
__attribute__((target("avx2"))) inline __m256 Load8(const float* at) {
  return _mm256_loadu_ps(at);
}
__attribute__((target("avx2"))) inline __m256 Load8(const int16_t* at) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
}

// More than two channels, eight frames a step, each channel's eight values
// picked as in MixManySse2 (the processor's gathers were slower than the
// picks when measured).
template <typename Sample>
__attribute__((target("avx2"))) inline __m256 Pick8(const uint8_t* bytes, size_t at,
                                                    size_t stride) {
  if constexpr (std::is_same_v<Sample, float>) {
    return _mm256_setr_ps(Raw<float>(bytes, at), Raw<float>(bytes, at + stride),
                          Raw<float>(bytes, at + 2 * stride), Raw<float>(bytes, at + 3 * stride),
                          Raw<float>(bytes, at + 4 * stride), Raw<float>(bytes, at + 5 * stride),
                          Raw<float>(bytes, at + 6 * stride), Raw<float>(bytes, at + 7 * stride));
  } else {
    return _mm256_cvtepi32_ps(_mm256_setr_epi32(
        Raw<int16_t>(bytes, at), Raw<int16_t>(bytes, at + stride),
        Raw<int16_t>(bytes, at + 2 * stride), Raw<int16_t>(bytes, at + 3 * stride),
        Raw<int16_t>(bytes, at + 4 * stride), Raw<int16_t>(bytes, at + 5 * stride),
        Raw<int16_t>(bytes, at + 6 * stride), Raw<int16_t>(bytes, at + 7 * stride)));
  }
}

template <typename Sample>
__attribute__((target("avx2"))) uint32_t MixManyAvx2(const uint8_t* bytes, uint32_t count,
                                                     uint32_t channels, float* mono) {
  const bool exact = ExactReciprocal(channels);
  const __m256 divisor = _mm256_set1_ps(static_cast<float>(channels));
  const __m256 reciprocal = _mm256_set1_ps(1.0f / static_cast<float>(channels));
  uint32_t f = 0;
  for (; f + 8 <= count; f += 8) {
    const size_t base = static_cast<size_t>(f) * channels;
    __m256 sum = Pick8<Sample>(bytes, base, channels);
    for (uint32_t ch = 1; ch < channels; ++ch) {
      sum = _mm256_add_ps(sum, Pick8<Sample>(bytes, base + ch, channels));
    }
    _mm256_storeu_ps(mono + f,
                     exact ? _mm256_mul_ps(sum, reciprocal) : _mm256_div_ps(sum, divisor));
  }
  return f;
}

// Eight frames a step for mono and stereo, more channels through MixManyAvx2,
// as in MixSse2.
template <typename Sample>
__attribute__((target("avx2"))) void MixAvx2(const uint8_t* bytes, uint32_t count,
                                             uint32_t channels, float* mono) {
  const auto* values = reinterpret_cast<const Sample*>(bytes);
  if (channels > 2) {
    const uint32_t f = MixManyAvx2<Sample>(bytes, count, channels, mono);
    MixScalar<Sample>(bytes, f, count, channels, mono);
    return;
  }
  const __m256 reciprocal = _mm256_set1_ps(1.0f / static_cast<float>(channels));
  uint32_t f = 0;
  for (; f + 8 <= count; f += 8) {
    const Sample* frames = values + static_cast<size_t>(f) * channels;
    __m256 sum;
    if (channels == 1) {
      sum = Load8(frames);
    } else {
      const __m256 a = Load8(frames);      // frames 0..3
      const __m256 b = Load8(frames + 8);  // frames 4..7
      // The shuffles work within 128-bit halves: frames 0 1 4 5 2 3 6 7.
      const __m256 left = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      const __m256 right = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      const __m256 mixed = _mm256_add_ps(left, right);
      // Frames back in order, moved as pairs.
      sum = _mm256_castpd_ps(
          _mm256_permute4x64_pd(_mm256_castps_pd(mixed), _MM_SHUFFLE(3, 1, 2, 0)));
    }
    _mm256_storeu_ps(mono + f, _mm256_mul_ps(sum, reciprocal));
  }
  MixScalar<Sample>(bytes, f, count, channels, mono);
}

// As FilterPhasesSse2, eight outputs a step.
__attribute__((target("avx2"))) uint32_t FilterPhasesAvx2(const float* x, const float* taps,
                                                          float* output, uint32_t n,
                                                          uint32_t ratio) {
  alignas(32) float phases[4][kPhaseLead + kHop];
  const uint32_t whole = n & ~7u;
  PhaseHistory(x, ratio, phases);
  for (uint32_t m = 0; m < whole; m += 8) {
    const float* in = x + static_cast<size_t>(ratio) * m;
    if (ratio == 2) {
      const __m256 a = _mm256_loadu_ps(in);
      const __m256 b = _mm256_loadu_ps(in + 8);
      // Within 128-bit halves: entries 0 1 4 5 2 3 6 7, then moved back as pairs.
      const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      const __m256 odd = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      const __m256d evenPairs = _mm256_castps_pd(even), oddPairs = _mm256_castps_pd(odd);
      _mm256_store_ps(phases[0] + kPhaseLead + m,
                      _mm256_castpd_ps(_mm256_permute4x64_pd(evenPairs, _MM_SHUFFLE(3, 1, 2, 0))));
      _mm256_store_ps(phases[1] + kPhaseLead + m,
                      _mm256_castpd_ps(_mm256_permute4x64_pd(oddPairs, _MM_SHUFFLE(3, 1, 2, 0))));
    } else {
      // Groups m + i (low half) and m + 4 + i (high half), transposed per half.
      __m256 g[4];
      for (uint32_t i = 0; i < 4; ++i) {
        g[i] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(in + 4 * i)),
                                    _mm_loadu_ps(in + 16 + 4 * i), 1);
      }
      const __m256 t0 = _mm256_unpacklo_ps(g[0], g[1]);
      const __m256 t1 = _mm256_unpackhi_ps(g[0], g[1]);
      const __m256 t2 = _mm256_unpacklo_ps(g[2], g[3]);
      const __m256 t3 = _mm256_unpackhi_ps(g[2], g[3]);
      const uint32_t at = kPhaseLead + m;
      _mm256_store_ps(phases[0] + at, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)));
      _mm256_store_ps(phases[1] + at, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)));
      _mm256_store_ps(phases[2] + at, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)));
      _mm256_store_ps(phases[3] + at, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)));
    }
  }
  const float* from[kResamplerTaps];
  PhaseTaps(phases, ratio, from);
  for (uint32_t j = 0; j < whole; j += 8) {
    __m256 acc = _mm256_setzero_ps();
    for (uint32_t k = 0; k < kResamplerTaps; ++k) {
      acc = _mm256_add_ps(acc,
                          _mm256_mul_ps(_mm256_set1_ps(taps[k]), _mm256_loadu_ps(from[k] + j)));
    }
    _mm256_storeu_ps(output + j, acc);
  }
  return whole;
}

// Eight outputs a step, as FilterSse2.
__attribute__((target("avx2"))) void FilterAvx2(const float* x, const float* taps, float* output,
                                                uint32_t n, uint32_t rate) {
  uint32_t j = 0;
  if (rate == kAnalysisRate) {
    for (; j + 8 <= n; j += 8) {
      __m256 acc = _mm256_setzero_ps();
      for (int32_t k = 0; k < static_cast<int32_t>(kResamplerTaps); ++k) {
        acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_set1_ps(taps[k]),
                                               _mm256_loadu_ps(x + static_cast<int32_t>(j) - k)));
      }
      _mm256_storeu_ps(output + j, acc);
    }
  } else if (rate == 2 * kAnalysisRate || rate == 4 * kAnalysisRate) {
    j = FilterPhasesAvx2(x, taps, output, n, rate / kAnalysisRate);
  } else {
    for (; j + 8 <= n; j += 8) {
      const float* w[8];
      for (uint32_t lane = 0; lane < 8; ++lane) {
        w[lane] = x + static_cast<int32_t>(ResamplerInputFrames(j + lane, rate)) - 15;
      }
      // column[i] holds x[p - 15 + i] of the eight outputs: outputs 0..3 in
      // the low half, 4..7 in the high half, each half transposed as in
      // FilterSse2.
      __m256 column[kResamplerTaps];
      for (uint32_t q = 0; q < kResamplerTaps; q += 4) {
        __m256 r[4];
        for (uint32_t lane = 0; lane < 4; ++lane) {
          r[lane] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(w[lane] + q)),
                                         _mm_loadu_ps(w[lane + 4] + q), 1);
        }
        const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
        const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
        const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
        const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
        column[q] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        column[q + 1] = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        column[q + 2] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        column[q + 3] = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
      }
      __m256 acc = _mm256_setzero_ps();
      for (uint32_t k = 0; k < kResamplerTaps; ++k) {
        acc = _mm256_add_ps(acc,
                            _mm256_mul_ps(_mm256_set1_ps(taps[k]), column[kResamplerTaps - 1 - k]));
      }
      _mm256_storeu_ps(output + j, acc);
    }
  }
  FilterScalar(x, taps, output, j, n, rate);
}
#endif  // __GNUC__
#endif  // __SSE2__

// The mix of `count` frames at the session's level.
template <typename Sample>
void MixAt(const uint8_t* frames, uint32_t count, uint32_t channels, float* mono,
           SimdLevel simd) {
#if defined(BRENN_RESAMPLER_AVX2)
  if (simd >= kSimdAvx2) {
    MixAvx2<Sample>(frames, count, channels, mono);
    return;
  }
#endif
#if defined(__SSE2__)
  if (simd >= kSimdSse2) {
    MixSse2<Sample>(frames, count, channels, mono);
    return;
  }
#endif
  (void)simd;
  MixScalar<Sample>(frames, 0, count, channels, mono);
}

}  // namespace

void MixFrames(const uint8_t* bytes, uint32_t bytesPerValue, uint64_t first, uint32_t count,
               uint32_t channels, float* mono, SimdLevel simd) {
  if (bytes == nullptr) {
    std::memset(mono, 0, count * sizeof(float));  // zeros summed and divided stay +0
    return;
  }
  const uint8_t* frames = bytes + static_cast<size_t>(first) * channels * bytesPerValue;
  if (bytesPerValue == 2) {
    MixAt<int16_t>(frames, count, channels, mono, simd);
  } else {
    MixAt<float>(frames, count, channels, mono, simd);
  }
}

void ResampleMixed(float* state, float* output, uint32_t n, uint32_t rate, SimdLevel simd) {
  const uint32_t c = ResamplerInputFrames(n, rate);
  const float* x = ResamplerInput(state);  // x[-1] .. x[-16] is the history
  const float* taps = SelectResamplerTaps(rate);
#if defined(BRENN_RESAMPLER_AVX2)
  if (simd >= kSimdAvx2) {
    FilterAvx2(x, taps, output, n, rate);
  } else
#endif
#if defined(__SSE2__)
  if (simd >= kSimdSse2) {
    FilterSse2(x, taps, output, n, rate);
  } else
#endif
  {
    (void)simd;
    FilterScalar(x, taps, output, 0, n, rate);
  }
  // The new history is x[c - 16] .. x[c - 1], reaching into the old one when c < 16.
  std::memmove(state, state + c, kResamplerHistory * sizeof(float));
}

void Resample(const float* input, float* output, uint32_t n, uint32_t rate, uint32_t channels,
              float* state, SimdLevel simd) {
  MixFrames(reinterpret_cast<const uint8_t*>(input), sizeof(float), 0,
            ResamplerInputFrames(n, rate), channels, ResamplerInput(state), simd);
  ResampleMixed(state, output, n, rate, simd);
}
