#include "engine/resampler.h"

#include <cstddef>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "format/frame_constants.h"
#include "engine/session.h"  // kResamplerHistory
#include "engine/lanes.h"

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

// Where the phase split reads its mono values: the mixed input x, or the
// host's 16-bit frames (one or two channels), mixed as they are read. Two
// 16-bit values add exactly in integers (|l + r| <= 65536 < 2^24), so the
// integer sum converted is the single precision sum of the two converted
// values, and halving it is exact: the same bits as MixScalar. One channel
// is divided by 1, which returns every converted sample as it is.
struct MixedValues {
  const float* x;
};
template <uint32_t Channels>
struct SampleFrames {
  const uint8_t* frames;
};

// The phase forms of 16-bit stereo frames take the sums l + r themselves in
// place of their halves, with every tap halved and the history doubled: the
// product (t / 2) s is the same real number as t (s / 2), and with both
// factors exact (a tap is at least 2^-12, so halving it is exact; doubling a
// history value below 2^127 is exact) the rounded products have the same
// bits. One multiply a value less. The new history is halved back, exactly.
struct StereoSums {
  const uint8_t* frames;
};
// What the phase values of a source are times its mono values.
template <typename Source>
constexpr float kPhaseScale = 1.0f;
template <>
constexpr float kPhaseScale<StereoSums> = 2.0f;

// Mono values i .. i + 3.
inline __m128 Mono4(const MixedValues& in, size_t i) { return _mm_loadu_ps(in.x + i); }
inline __m128 Mono4(const SampleFrames<1>& in, size_t i) {
  return Load4(reinterpret_cast<const int16_t*>(in.frames) + i);
}
inline __m128 Mono4(const StereoSums& in, size_t i) {
  const __m128i lr = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.frames + 4 * i));
  return _mm_cvtepi32_ps(_mm_madd_epi16(lr, _mm_set1_epi16(1)));
}
inline __m128 Mono4(const SampleFrames<2>& in, size_t i) {
  return _mm_mul_ps(Mono4(StereoSums{in.frames}, i), _mm_set1_ps(0.5f));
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
    } else if constexpr (std::is_same_v<Sample, int16_t>) {
      _mm_storeu_ps(mono + f, Mono4(SampleFrames<2>{bytes}, f));
      continue;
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

// Independent groups of outputs interleaved in the tap kernels: each group's
// chain of 16 adds waits on the previous add, so several groups in flight
// keep the adders busy. The 32-bit build has eight vector registers.
#if defined(__x86_64__)
constexpr uint32_t kGroupsSse2 = 8;
#else
constexpr uint32_t kGroupsSse2 = 4;
#endif
constexpr uint32_t kGroupsAvx2 = 8;

// An empty instruction that takes and gives back a register, pinning the
// value in a register at that point; it changes no value. The kernels place
// one after each tap's adds of all groups, so that the compiler keeps that
// order in place of running one group's whole chain after another (which left
// the processor too few independent adds in its window), and one after a
// load that several taps share, so that the vector is loaded once.
inline void KeepInOrder(__m128& v) { __asm__("" : "+x"(v)); }
// The same for the lanes of the shared tap kernel below. clang checks the
// register's width against the kernel's own target, not against the AVX2
// function it is inlined into, and refuses a 256-bit operand there: its
// 8-lane kernel goes without the pin (the values are the same either way).
template <class V>
BRENN_INLINE void KeepLanesInOrder(V& v) {
#if defined(__clang__)
  if constexpr (sizeof(V) == 16) {
    __asm__("" : "+x"(v));
  } else {
    (void)v;
  }
#else
  __asm__("" : "+x"(v));
#endif
}

// The 8-lane instance of the kernel below is inlined into the AVX2 functions only.
#pragma GCC diagnostic ignored "-Wpsabi"

// The tap kernel of every vector form, written once for both widths: V is
// lanes::F4 (SSE2) or lanes::F8 (AVX2, inlined only into the AVX2 functions,
// which hold it in 256-bit instructions), whose + and * are the plain single
// precision add and multiply of each lane. Tap k of output j reads
// from[k][j], so the samples of one tap for neighbouring outputs are
// neighbours. G groups of V's lanes of outputs from j; each lane adds its 16
// products tap * sample to 0 in tap order.
template <class V, uint32_t G>
BRENN_INLINE void TapGroups(const float* const* from, const float* taps, float* output,
                            uint32_t j) {
  constexpr uint32_t kWidth = lanes::Traits<V>::kWidth;
  V acc[G];
#pragma GCC unroll 8
  for (uint32_t g = 0; g < G; ++g) acc[g] = lanes::Traits<V>::Splat(0.0f);
#pragma GCC unroll 16
  for (uint32_t k = 0; k < kResamplerTaps; ++k) {
    const float tap = taps[k];  // in every lane of the products
    const float* in = from[k] + j;
#pragma GCC unroll 8
    for (uint32_t g = 0; g < G; ++g) acc[g] = acc[g] + tap * lanes::Load<V>(in + kWidth * g);
#pragma GCC unroll 8
    for (uint32_t g = 0; g < G; ++g) KeepLanesInOrder(acc[g]);
  }
#pragma GCC unroll 8
  for (uint32_t g = 0; g < G; ++g) lanes::Store(output + j + kWidth * g, acc[g]);
}

// Outputs j .. n - 1 in groups of G vectors, then in single vectors; returns
// where the whole vectors end.
template <class V, uint32_t G>
BRENN_INLINE uint32_t FilterTaps(const float* const* from, const float* taps, float* output,
                                 uint32_t j, uint32_t n) {
  constexpr uint32_t kWidth = lanes::Traits<V>::kWidth;
  for (; j + kWidth * G <= n; j += kWidth * G) TapGroups<V, G>(from, taps, output, j);
  for (; j + kWidth <= n; j += kWidth) TapGroups<V, 1>(from, taps, output, j);
  return j;
}

uint32_t FilterTapsSse2(const float* const* from, const float* taps, float* output, uint32_t j,
                        uint32_t n) {
  return FilterTaps<lanes::F4, kGroupsSse2>(from, taps, output, j, n);
}

// At 11025 Hz, four outputs a block: block g reads the vectors x[4 g - k ..]
// for k = 0 .. 15, and the vector of its tap k (k < 4) is that of tap k + 4
// of block g + 1, k + 8 of g + 2 and k + 12 of g + 3. Going down from the
// last block, each vector is loaded once for all four: in the step at block
// g, blocks g .. g + 3 take taps 0 .. 3, 4 .. 7, 8 .. 11 and 12 .. 15, and
// block g + 3 is done. Every output still adds its products in tap order.
// The rows are mirrored: tap k + 8 is tap 7 - k and tap k + 12 is tap 3 - k.
// The steps above the last block and below the first compute lanes of blocks
// that do not exist; those go to a scratch vector.
uint32_t FilterDirectSse2(const float* x, const float* taps, float* output, uint32_t n) {
  const auto blocks = static_cast<int32_t>(n / 4);
  __m128 tap[8];
  for (uint32_t k = 0; k < 8; ++k) tap[k] = _mm_set1_ps(taps[k]);
  alignas(16) float scratch[4];
  __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
  for (int32_t g = blocks - 1; g >= -3; --g) {
    const float* at = x + 4 * g;
    acc[0] = _mm_setzero_ps();
#pragma GCC unroll 4
    for (int32_t k = 0; k < 4; ++k) {
      __m128 v = _mm_loadu_ps(at - k);
      KeepInOrder(v);  // loaded once into a register for the four taps
      acc[0] = _mm_add_ps(acc[0], _mm_mul_ps(tap[k], v));
      acc[1] = _mm_add_ps(acc[1], _mm_mul_ps(tap[k + 4], v));
      acc[2] = _mm_add_ps(acc[2], _mm_mul_ps(tap[7 - k], v));
      acc[3] = _mm_add_ps(acc[3], _mm_mul_ps(tap[3 - k], v));
#pragma GCC unroll 4
      for (uint32_t a = 0; a < 4; ++a) KeepInOrder(acc[a]);
    }
    const int32_t done = g + 3;
    _mm_storeu_ps(done < blocks ? output + 4 * done : scratch, acc[3]);
    acc[3] = acc[2];
    acc[2] = acc[1];
    acc[1] = acc[0];
  }
  return static_cast<uint32_t>(blocks) * 4;
}

// At 11025 Hz output j reads x[j - k]: tap k reads from x - k.
void DirectTaps(const float* x, const float** from) {
  for (uint32_t k = 0; k < kResamplerTaps; ++k) from[k] = x - k;
}

// Where tap k of the phase form reads (see FilterPhasesSse2): phase R q - k,
// q entries back, q = ceil(k / R).
template <uint32_t Ratio>
void PhaseTaps(float (*phases)[kPhaseLead + kHop], const float** from) {
  for (uint32_t k = 0; k < kResamplerTaps; ++k) {
    const uint32_t q = (k + Ratio - 1) / Ratio;
    from[k] = phases[Ratio * q - k] + kPhaseLead - q;
  }
}

// The history part of the phases: y_r[m] for m from -16 / R to -1, times
// the source's scale.
template <uint32_t Ratio>
void PhaseHistory(const float* x, float (*phases)[kPhaseLead + kHop], float scale) {
  constexpr auto r32 = static_cast<int32_t>(Ratio);
  for (int32_t r = 0; r < r32; ++r) {
    for (int32_t m = -static_cast<int32_t>(kResamplerTaps) / r32; m < 0; ++m) {
      phases[r][kPhaseLead + m] = x[r32 * m + r] * scale;
    }
  }
}

// At 22050 and 44100 Hz (R = 2 or 4 input frames per output) output j reads
// x[R j - k]. Split into its R phases y_r[m] = x[R m + r], the samples of tap
// k for neighbouring outputs are neighbours in one phase:
// x[R j - k] = y_r[j - q] with q = ceil(k / R) and r = R q - k. The phases
// hold the history too (m from -16 / R), read from x; the new values come
// from `in`. Four outputs a step; returns the outputs written, the rest being
// left to the plain form.
template <uint32_t Ratio, typename Source>
uint32_t FilterPhasesSse2(const Source& in, const float* x, const float* taps, float* output,
                          uint32_t n, float (*phases)[kPhaseLead + kHop]) {
  const uint32_t whole = n & ~3u;
  PhaseHistory<Ratio>(x, phases, kPhaseScale<Source>);
  for (uint32_t m = 0; m < whole; m += 4) {
    const size_t i = static_cast<size_t>(Ratio) * m;
    if constexpr (Ratio == 2) {
      const __m128 a = Mono4(in, i), b = Mono4(in, i + 4);
      _mm_store_ps(phases[0] + kPhaseLead + m, _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
      _mm_store_ps(phases[1] + kPhaseLead + m, _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
    } else {
      __m128 g0 = Mono4(in, i), g1 = Mono4(in, i + 4);
      __m128 g2 = Mono4(in, i + 8), g3 = Mono4(in, i + 12);
      _MM_TRANSPOSE4_PS(g0, g1, g2, g3);
      _mm_store_ps(phases[0] + kPhaseLead + m, g0);
      _mm_store_ps(phases[1] + kPhaseLead + m, g1);
      _mm_store_ps(phases[2] + kPhaseLead + m, g2);
      _mm_store_ps(phases[3] + kPhaseLead + m, g3);
    }
  }
  const float* from[kResamplerTaps];
  PhaseTaps<Ratio>(phases, from);
  return FilterTapsSse2(from, taps, output, 0, whole);
}

// ResamplerInputFrames(j, rate) for an output j of a slice, in 32 bits:
// j < 128 keeps j * rate below 2^32 for every rate below 33 MHz.
inline uint32_t SlicePosition(uint32_t j, uint32_t rate) { return j * rate / kAnalysisRate; }

// At the other rates output j reads x[p - 15] .. x[p], p = floor(j R): the
// windows of four outputs are loaded as four vectors each and transposed into
// columns, column i holding x[p - 15 + i] of every output, so that tap k reads
// column 15 - k.
uint32_t FilterColumnsSse2(const float* x, const float* taps, float* output, uint32_t n,
                           uint32_t rate) {
  alignas(16) float columns[kResamplerTaps][kHop];
  const uint32_t whole = n & ~3u;
  for (uint32_t j = 0; j < whole; j += 4) {
    const float* w[4];
    for (uint32_t lane = 0; lane < 4; ++lane) {
      w[lane] = x + static_cast<int32_t>(SlicePosition(j + lane, rate)) - 15;
    }
    for (uint32_t q = 0; q < kResamplerTaps; q += 4) {
      __m128 r0 = _mm_loadu_ps(w[0] + q), r1 = _mm_loadu_ps(w[1] + q);
      __m128 r2 = _mm_loadu_ps(w[2] + q), r3 = _mm_loadu_ps(w[3] + q);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_store_ps(columns[q] + j, r0);
      _mm_store_ps(columns[q + 1] + j, r1);
      _mm_store_ps(columns[q + 2] + j, r2);
      _mm_store_ps(columns[q + 3] + j, r3);
    }
  }
  const float* from[kResamplerTaps];
  for (uint32_t k = 0; k < kResamplerTaps; ++k) from[k] = columns[kResamplerTaps - 1 - k];
  return FilterTapsSse2(from, taps, output, 0, whole);
}

void FilterSse2(const float* x, const float* taps, float* output, uint32_t n, uint32_t rate) {
  uint32_t j;
  if (rate == kAnalysisRate) {
    j = FilterDirectSse2(x, taps, output, n);
  } else if (rate == 2 * kAnalysisRate || rate == 4 * kAnalysisRate) {
    alignas(16) float phases[4][kPhaseLead + kHop];
    j = rate == 2 * kAnalysisRate
            ? FilterPhasesSse2<2>(MixedValues{x}, x, taps, output, n, phases)
            : FilterPhasesSse2<4>(MixedValues{x}, x, taps, output, n, phases);
  } else {
    j = FilterColumnsSse2(x, taps, output, n, rate);
  }
  FilterScalar(x, taps, output, j, n, rate);
}

// The last 16 mono values of a call, x[R n - 16 + i] = y_(i % R)[n - 16 / R + i / R],
// as the next history, the phase values divided by the source's scale (by
// multiplying with 1 or 1/2, exactly). n >= 16 / R.
template <uint32_t Ratio, typename Source>
void KeepPhaseHistory(float (*phases)[kPhaseLead + kHop], uint32_t n, float* state) {
  const float unscale = 1.0f / kPhaseScale<Source>;
  for (uint32_t i = 0; i < kResamplerHistory; ++i) {
    state[i] = phases[i % Ratio][kPhaseLead + n - kResamplerTaps / Ratio + i / Ratio] * unscale;
  }
}

// The taps a source's phase values are filtered with: the row, halved for
// StereoSums (exactly).
template <typename Source>
struct PhaseTapRow {
  explicit PhaseTapRow(const float* row) {
    for (uint32_t k = 0; k < kResamplerTaps; ++k) taps[k] = row[k] / kPhaseScale<Source>;
  }
  float taps[kResamplerTaps];
};

// The source the phase forms read 16-bit frames of one or two channels through.
template <uint32_t Channels>
using PhaseSource = std::conditional_t<Channels == 2, StereoSums, SampleFrames<1>>;

// The mix and the phase split of 16-bit mono or stereo frames in one pass
// (see ResampleFrames): n a multiple of 4.
template <uint32_t Channels, uint32_t Ratio>
void ResampleSamplesSse2(const uint8_t* frames, float* state, float* output, uint32_t n) {
  using Source = PhaseSource<Channels>;
  alignas(16) float phases[4][kPhaseLead + kHop];
  const PhaseTapRow<Source> row(SelectResamplerTaps(Ratio * kAnalysisRate));
  FilterPhasesSse2<Ratio>(Source{frames}, ResamplerInput(state), row.taps, output, n, phases);
  KeepPhaseHistory<Ratio, Source>(phases, n, state);
}

#if defined(__GNUC__)
#define BRENN_RESAMPLER_AVX2 1

__attribute__((target("avx2"))) inline void KeepInOrder(__m256& v) { __asm__("" : "+x"(v)); }

// Eight values from `at` as single precision.
__attribute__((target("avx2"))) inline __m256 Load8(const float* at) {
  return _mm256_loadu_ps(at);
}
__attribute__((target("avx2"))) inline __m256 Load8(const int16_t* at) {
  return _mm256_cvtepi32_ps(
      _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))));
}

// Mono values i .. i + 7, and the pair i .. i + 3 (low half) with
// i + 16 .. i + 19 (high half), from the sources of Mono4.
__attribute__((target("avx2"))) inline __m256 Mono8(const MixedValues& in, size_t i) {
  return _mm256_loadu_ps(in.x + i);
}
__attribute__((target("avx2"))) inline __m256 Mono8(const SampleFrames<1>& in, size_t i) {
  return Load8(reinterpret_cast<const int16_t*>(in.frames) + i);
}
__attribute__((target("avx2"))) inline __m256 Mono8(const StereoSums& in, size_t i) {
  const __m256i lr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in.frames + 4 * i));
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(lr, _mm256_set1_epi16(1)));
}
__attribute__((target("avx2"))) inline __m256 Mono8(const SampleFrames<2>& in, size_t i) {
  return _mm256_mul_ps(Mono8(StereoSums{in.frames}, i), _mm256_set1_ps(0.5f));
}
__attribute__((target("avx2"))) inline __m256 Mono4Pair(const MixedValues& in, size_t i) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(in.x + i)),
                              _mm_loadu_ps(in.x + i + 16), 1);
}
__attribute__((target("avx2"))) inline __m256 Mono4Pair(const SampleFrames<1>& in, size_t i) {
  const uint8_t* at = in.frames + 2 * i;
  const __m128i both =
      _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)),
                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + 32)));
  return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(both));
}
__attribute__((target("avx2"))) inline __m256 Mono4Pair(const StereoSums& in, size_t i) {
  const uint8_t* at = in.frames + 4 * i;
  const __m256i lr = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 64)), 1);
  return _mm256_cvtepi32_ps(_mm256_madd_epi16(lr, _mm256_set1_epi16(1)));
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
    } else if constexpr (std::is_same_v<Sample, int16_t>) {
      _mm256_storeu_ps(mono + f, Mono8(SampleFrames<2>{bytes}, f));
      continue;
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

__attribute__((target("avx2"))) uint32_t FilterTapsAvx2(const float* const* from,
                                                        const float* taps, float* output,
                                                        uint32_t j, uint32_t n) {
  return FilterTaps<lanes::F8, kGroupsAvx2>(from, taps, output, j, n);
}

// At 11025 Hz, eight outputs a block: block g reads the vectors x[8 g - k ..]
// for k = 0 .. 15, and x[8 g - k - 8 ..], its taps 8 .. 15, is the vector of
// taps 0 .. 7 of block g - 1. Going down from the last block, each vector is
// loaded once for both: block g takes its taps 0 .. 7 while block g + 1,
// whose taps 0 .. 7 are done, takes taps 8 .. 15. Every output still adds
// its products in tap order. The rows are mirrored, so taps 8 .. 15 are taps
// 7 .. 0 and eight registers hold them all. Two runs of blocks, from `at` and
// from `at + apart`, go side by side to keep more adds in flight. Lower and
// Upper pick the halves a step computes: the first step has no block above
// it, the last no block below.
template <bool Lower, bool Upper>
__attribute__((target("avx2"))) inline void DirectStepAvx2(const float* at,
                                                           std::ptrdiff_t apart,
                                                           const __m256* tap, __m256* lower,
                                                           __m256* upper) {
  lower[0] = _mm256_setzero_ps();
  lower[1] = _mm256_setzero_ps();
#pragma GCC unroll 8
  for (int32_t k = 0; k < 8; ++k) {
    __m256 a = _mm256_loadu_ps(at - k), b = _mm256_loadu_ps(at + apart - k);
    KeepInOrder(a);  // loaded once into a register for both taps
    KeepInOrder(b);
    if (Lower) {
      lower[0] = _mm256_add_ps(lower[0], _mm256_mul_ps(tap[k], a));
      lower[1] = _mm256_add_ps(lower[1], _mm256_mul_ps(tap[k], b));
      KeepInOrder(lower[0]);
      KeepInOrder(lower[1]);
    }
    if (Upper) {
      upper[0] = _mm256_add_ps(upper[0], _mm256_mul_ps(tap[7 - k], a));
      upper[1] = _mm256_add_ps(upper[1], _mm256_mul_ps(tap[7 - k], b));
      KeepInOrder(upper[0]);
      KeepInOrder(upper[1]);
    }
  }
}

// Outputs in whole pairs of runs of blocks: blocks 0 .. r - 1 and r .. 2 r - 1.
__attribute__((target("avx2"))) uint32_t FilterDirectAvx2(const float* x, const float* taps,
                                                          float* output, uint32_t n) {
  const auto run = static_cast<int32_t>(n / 16);
  if (run == 0) return 0;
  const std::ptrdiff_t apart = 8 * run;
  __m256 tap[8];
  for (uint32_t k = 0; k < 8; ++k) tap[k] = _mm256_set1_ps(taps[k]);
  __m256 lower[2], upper[2] = {_mm256_setzero_ps(), _mm256_setzero_ps()};
  // Each run's last block takes taps 0 .. 7; in the end its first block takes 8 .. 15.
  DirectStepAvx2<true, false>(x + 8 * (run - 1), apart, tap, lower, upper);
  for (int32_t g = run - 1; g >= 0; --g) {
    upper[0] = lower[0];
    upper[1] = lower[1];
    if (g > 0) {
      DirectStepAvx2<true, true>(x + 8 * (g - 1), apart, tap, lower, upper);
    } else {
      DirectStepAvx2<false, true>(x - 8, apart, tap, lower, upper);
    }
    _mm256_storeu_ps(output + 8 * g, upper[0]);
    _mm256_storeu_ps(output + 8 * g + apart, upper[1]);
  }
  return static_cast<uint32_t>(run) * 16;
}

// As FilterPhasesSse2, eight outputs a step.
template <uint32_t Ratio, typename Source>
__attribute__((target("avx2"))) uint32_t FilterPhasesAvx2(const Source& in, const float* x,
                                                          const float* taps, float* output,
                                                          uint32_t n,
                                                          float (*phases)[kPhaseLead + kHop]) {
  const uint32_t whole = n & ~7u;
  PhaseHistory<Ratio>(x, phases, kPhaseScale<Source>);
  for (uint32_t m = 0; m < whole; m += 8) {
    const size_t i = static_cast<size_t>(Ratio) * m;
    if constexpr (Ratio == 2) {
      const __m256 a = Mono8(in, i);
      const __m256 b = Mono8(in, i + 8);
      // Within 128-bit halves: entries 0 1 4 5 2 3 6 7, then moved back as pairs.
      const __m256 even = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      const __m256 odd = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      const __m256d evenPairs = _mm256_castps_pd(even), oddPairs = _mm256_castps_pd(odd);
      _mm256_store_ps(phases[0] + kPhaseLead + m,
                      _mm256_castpd_ps(_mm256_permute4x64_pd(evenPairs, _MM_SHUFFLE(3, 1, 2, 0))));
      _mm256_store_ps(phases[1] + kPhaseLead + m,
                      _mm256_castpd_ps(_mm256_permute4x64_pd(oddPairs, _MM_SHUFFLE(3, 1, 2, 0))));
    } else {
      // Groups m + t (low half) and m + 4 + t (high half), transposed per half.
      __m256 g[4];
      for (uint32_t t = 0; t < 4; ++t) g[t] = Mono4Pair(in, i + 4 * t);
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
  PhaseTaps<Ratio>(phases, from);
  return FilterTapsAvx2(from, taps, output, 0, whole);
}

// As FilterColumnsSse2, eight outputs a step: outputs 0..3 in the low half,
// 4..7 in the high half, each half transposed as there.
__attribute__((target("avx2"))) uint32_t FilterColumnsAvx2(const float* x, const float* taps,
                                                           float* output, uint32_t n,
                                                           uint32_t rate) {
  alignas(32) float columns[kResamplerTaps][kHop];
  const uint32_t whole = n & ~7u;
  for (uint32_t j = 0; j < whole; j += 8) {
    const float* w[8];
    for (uint32_t lane = 0; lane < 8; ++lane) {
      w[lane] = x + static_cast<int32_t>(SlicePosition(j + lane, rate)) - 15;
    }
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
      _mm256_store_ps(columns[q] + j, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)));
      _mm256_store_ps(columns[q + 1] + j, _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)));
      _mm256_store_ps(columns[q + 2] + j, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)));
      _mm256_store_ps(columns[q + 3] + j, _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)));
    }
  }
  const float* from[kResamplerTaps];
  for (uint32_t k = 0; k < kResamplerTaps; ++k) from[k] = columns[kResamplerTaps - 1 - k];
  return FilterTapsAvx2(from, taps, output, 0, whole);
}

// As FilterSse2, eight outputs a step.
__attribute__((target("avx2"))) void FilterAvx2(const float* x, const float* taps, float* output,
                                                uint32_t n, uint32_t rate) {
  uint32_t j;
  if (rate == kAnalysisRate) {
    j = FilterDirectAvx2(x, taps, output, n);
    const float* from[kResamplerTaps];
    DirectTaps(x, from);
    j = FilterTaps<lanes::F8, 1>(from, taps, output, j, n);  // one vector at a time, inline
  } else if (rate == 2 * kAnalysisRate || rate == 4 * kAnalysisRate) {
    alignas(32) float phases[4][kPhaseLead + kHop];
    j = rate == 2 * kAnalysisRate
            ? FilterPhasesAvx2<2>(MixedValues{x}, x, taps, output, n, phases)
            : FilterPhasesAvx2<4>(MixedValues{x}, x, taps, output, n, phases);
  } else {
    j = FilterColumnsAvx2(x, taps, output, n, rate);
  }
  FilterScalar(x, taps, output, j, n, rate);
}

// The mix and the phase split of 16-bit mono or stereo frames in one pass
// (see ResampleFrames): n a multiple of 8.
template <uint32_t Channels, uint32_t Ratio>
__attribute__((target("avx2"))) void ResampleSamplesAvx2(const uint8_t* frames, float* state,
                                                         float* output, uint32_t n) {
  using Source = PhaseSource<Channels>;
  alignas(32) float phases[4][kPhaseLead + kHop];
  const PhaseTapRow<Source> row(SelectResamplerTaps(Ratio * kAnalysisRate));
  FilterPhasesAvx2<Ratio>(Source{frames}, ResamplerInput(state), row.taps, output, n, phases);
  KeepPhaseHistory<Ratio, Source>(phases, n, state);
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
  // Read whole before it is written, so that the overlap is harmless.
  float history[kResamplerHistory];
  std::memcpy(history, state + c, sizeof history);
  std::memcpy(state, history, sizeof history);
}

void Resample(const float* input, float* output, uint32_t n, uint32_t rate, uint32_t channels,
              float* state, SimdLevel simd) {
  MixFrames(reinterpret_cast<const uint8_t*>(input), sizeof(float), 0,
            ResamplerInputFrames(n, rate), channels, ResamplerInput(state), simd);
  ResampleMixed(state, output, n, rate, simd);
}

void PrefetchFrames(const uint8_t* bytes, uint32_t bytesPerValue, uint64_t first, uint32_t channels,
                    uint32_t n, uint32_t rate) {
  if (bytes == nullptr || n == 0) return;
  const size_t frameBytes = static_cast<size_t>(channels) * bytesPerValue;
  const uint8_t* from = bytes + static_cast<size_t>(first) * frameBytes;
  const size_t size = static_cast<size_t>(ResamplerInputFrames(n, rate)) * frameBytes;
  // One hint per cache line of 64 bytes, the last line included. The lines are
  // asked for the second-level cache (locality 2): they are read once, a whole
  // frame's analysis later, and that analysis walks over more memory than the
  // first-level cache holds.
  for (size_t at = 0; at < size; at += 64) __builtin_prefetch(from + at, 0, 2);
  if (size > 0) __builtin_prefetch(from + size - 1, 0, 2);
}

void ResampleFrames(const uint8_t* bytes, uint32_t bytesPerValue, uint64_t first, uint32_t channels,
                    float* state, float* output, uint32_t n, uint32_t rate, SimdLevel simd) {
#if defined(__SSE2__)
  const uint32_t lanes = simd >= kSimdAvx2 ? 8 : 4;
  if (simd >= kSimdSse2 && bytes != nullptr && bytesPerValue == 2 && channels <= 2 &&
      (rate == 2 * kAnalysisRate || rate == 4 * kAnalysisRate) && n >= lanes &&
      n % lanes == 0) {
    const uint8_t* frames = bytes + static_cast<size_t>(first) * channels * bytesPerValue;
    const bool two = rate == 2 * kAnalysisRate;
#if defined(BRENN_RESAMPLER_AVX2)
    if (simd >= kSimdAvx2) {
      auto run = channels == 1 ? (two ? ResampleSamplesAvx2<1, 2> : ResampleSamplesAvx2<1, 4>)
                               : (two ? ResampleSamplesAvx2<2, 2> : ResampleSamplesAvx2<2, 4>);
      run(frames, state, output, n);
      return;
    }
#endif
    auto run = channels == 1 ? (two ? ResampleSamplesSse2<1, 2> : ResampleSamplesSse2<1, 4>)
                             : (two ? ResampleSamplesSse2<2, 2> : ResampleSamplesSse2<2, 4>);
    run(frames, state, output, n);
    return;
  }
#endif
  MixFrames(bytes, bytesPerValue, first, ResamplerInputFrames(n, rate), channels,
            ResamplerInput(state), simd);
  ResampleMixed(state, output, n, rate, simd);
}
