#include "rhythm/onset_regularity.h"

#include <cmath>
#include <immintrin.h>

#include "format/block_values.h"
#include "engine/numeric.h"
#include "engine/lanes.h"

// Smoothing kernel taps h1..h4; the kernel is (h1, h2, h3, h4, h4, h3, h2, h1).
const float kZeroPhaseSmoothTaps[4] = {0.11697778f, 0.4131759f, 0.75f, 0.9698463f};

namespace {
constexpr uint32_t kStretch = kBlockWindow;  // 512 frames
constexpr uint32_t kReflect = 7;
constexpr uint32_t kKernel = 8;
constexpr uint32_t kMiddle = kStretch + kReflect;  // 519
constexpr float kTiltPerFrame = 0.0001f;
constexpr double kFramesPerSecond = 86.0;  // rounded frame rate of the beat period

const float kKernelTaps[kKernel] = {
    kZeroPhaseSmoothTaps[0], kZeroPhaseSmoothTaps[1], kZeroPhaseSmoothTaps[2],
    kZeroPhaseSmoothTaps[3], kZeroPhaseSmoothTaps[3], kZeroPhaseSmoothTaps[2],
    kZeroPhaseSmoothTaps[1], kZeroPhaseSmoothTaps[0]};

float StandardDeviation(const float* values, uint32_t n) {
  return static_cast<float>(std::sqrt(static_cast<double>(SampleVariance(values, n))));
}

// Values from..to of the block set to 0.
void ClearValues(float* value63, BlockValue from, BlockValue to) {
  for (uint32_t v = Section4Offset(from); v <= Section4Offset(to); ++v) value63[v] = 0.0f;
}
// The 8-lane bodies below are inlined into the AVX2 function only.
#pragma GCC diagnostic ignored "-Wpsabi"

// The onset sums of the window (each frame's four groups in order) and their
// running total; true when any marker is above 0. The frames' sums are
// independent and share the lanes; the total runs frame by frame, unless
// every marker is 0 or 1 (as the onset stage writes them): then every sum
// on the way is a whole number below 2^24, exact in any order, and the
// total is taken in lanes.
bool OnsetSumsInLanes(const RhythmState* state, float* onsets, float* total) {
  typedef lanes::F4 V;
  typedef lanes::Traits<V>::Mask M;
  const uint32_t p = state->onsetHistoryIndex % kHistory;
  const uint32_t first = kHistory - p < kStretch ? kHistory - p : kStretch;
  const V zero = lanes::Traits<V>::Splat(0.0f);
  const V one = lanes::Traits<V>::Splat(1.0f);
  M any = zero < zero;
  M whole = zero == zero;
  bool anyTail = false;
  bool wholeTail = true;
  // Frames i .. i + count - 1 of the window from ring position `from` on.
  const auto segment = [&](uint32_t i, uint32_t from, uint32_t count) {
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4) {
      V sum = zero;
      for (uint32_t g = 0; g < kGroups; ++g) {
        const V marker = lanes::Load<V>(state->onsetHistory[g] + from + k);
        sum = sum + marker;
        any = any | (marker > zero);
        whole = whole & ((marker == zero) | (marker == one));
      }
      lanes::Store(onsets + i + k, sum);
    }
    for (; k < count; ++k) {
      float sum = 0.0f;
      for (uint32_t g = 0; g < kGroups; ++g) {
        const float marker = state->onsetHistory[g][from + k];
        sum += marker;
        if (marker > 0.0f) anyTail = true;
        if (!(marker == 0.0f || marker == 1.0f)) wholeTail = false;
      }
      onsets[i + k] = sum;
    }
  };
  segment(0, p, first);
  segment(first, 0, kStretch - first);
  static_assert(kStretch % 16 == 0, "the window in whole groups of four vectors");
  if (wholeTail && (whole[0] & whole[1] & whole[2] & whole[3]) != 0) {
    V part[4] = {zero, zero, zero, zero};
    for (uint32_t i = 0; i < kStretch; i += 16) {
      for (uint32_t j = 0; j < 4; ++j) part[j] = part[j] + lanes::Load<V>(onsets + i + 4 * j);
    }
    const V lanesTotal = (part[0] + part[1]) + (part[2] + part[3]);
    *total = (lanesTotal[0] + lanesTotal[1]) + (lanesTotal[2] + lanesTotal[3]);
  } else {
    float t = 0.0f;
    for (uint32_t i = 0; i < kStretch; ++i) t += onsets[i];
    *total = t;
  }
  return anyTail || (any[0] | any[1] | any[2] | any[3]) != 0;
}

// One bit per lane of a mask, lane 0 lowest.
BRENN_INLINE uint32_t MaskBits(const lanes::M4& m) {
  return static_cast<uint32_t>(_mm_movemask_ps(reinterpret_cast<__m128>(m)));
}
BRENN_INLINE uint32_t MaskBits(const lanes::M8& m) {
  uint32_t bits = 0;
#pragma GCC unroll 8
  for (uint32_t l = 0; l < 8; ++l) bits |= (static_cast<uint32_t>(m[l]) >> 31) << l;
  return bits;
}

// ZeroPhaseSmooth, the tilt and MarkLocalMaxima with neighbouring outputs in
// lanes (each output's taps still run in the plain order); writes the marked
// frames in order and returns their count, which is SumRange of the marks
// (sums of 0 and 1 are exact).
template <class V>
BRENN_INLINE uint32_t SmoothAndMarkInLanes(const float* x, uint32_t* frames) {
  typedef lanes::Traits<V> T;
  constexpr uint32_t kWidth = T::kWidth;
  // ext[m + 7] is x[m] for m = -7 .. 518, with room for whole vectors.
  constexpr uint32_t kExt = kStretch + 2 * kReflect;
  float ext[kExt + kWidth] = {};
  for (uint32_t i = 0; i < kStretch; ++i) ext[kReflect + i] = x[i];
  const float first = x[0];
  const float last = x[kStretch - 1];
  for (uint32_t m = 1; m <= kReflect; ++m) {
    ext[kReflect - m] = 2.0f * first - x[m];
    ext[kReflect + kStretch - 1 + m] = 2.0f * last - x[kStretch - 1 - m];
  }
  V taps[kKernel];
#pragma GCC unroll 8
  for (uint32_t t = 0; t < kKernel; ++t) taps[t] = T::Splat(kKernelTaps[t]);
  // kMiddle = 519 outputs, rounded up to whole vectors (the rest unused).
  float middle[kMiddle + kWidth + kKernel] = {};
  for (uint32_t j = 0; j < kMiddle; j += kWidth) {
    V acc = T::Splat(0.0f);
#pragma GCC unroll 8
    for (uint32_t t = 0; t < kKernel; ++t) acc = acc + taps[t] * lanes::Load<V>(ext + j + t);
    lanes::Store(middle + j, acc);
  }
  // The second pass and the tilt; smooth[-1] and smooth[512] are 0 (the
  // slope before the first value and after the last).
  float padded[kWidth + kStretch + 2 * kWidth] = {};
  float* smooth = padded + kWidth;
  for (uint32_t i = 0; i < kStretch; i += kWidth) {
    V acc = T::Splat(0.0f);
#pragma GCC unroll 8
    for (uint32_t t = 0; t < kKernel; ++t) acc = acc + taps[t] * lanes::Load<V>(middle + i + t);
    V tilt;
#pragma GCC unroll 8
    for (uint32_t l = 0; l < kWidth; ++l) tilt[l] = static_cast<float>(kStretch - 1 - (i + l));
    lanes::Store(smooth + i, acc + tilt * T::Splat(kTiltPerFrame));
  }
  // The slope signs of frames 0 .. 512 (-1, 0 or 1; 0 for a NaN slope, which
  // is neither below nor above 0), the comparisons' masks being -1 where true.
  typedef typename T::Mask M;
  int32_t sign[kStretch + 2 * kWidth];
  for (uint32_t i = 0; i <= kStretch; i += kWidth) {
    const V d = lanes::Load<V>(smooth + i) - lanes::Load<V>(smooth + i - 1);
    const M below = d < T::Splat(0.0f);
    const M above = d > T::Splat(0.0f);
    const M value = below - above;
    __builtin_memcpy(sign + i, &value, sizeof value);
  }
  // The frames where the sign drops, in order.
  uint32_t marks = 0;
  for (uint32_t i = 0; i < kStretch; i += kWidth) {
    M now, next;
    __builtin_memcpy(&now, sign + i, sizeof now);
    __builtin_memcpy(&next, sign + i + 1, sizeof next);
    for (uint32_t bits = MaskBits(next < now); bits != 0; bits &= bits - 1) {
      frames[marks++] = i + static_cast<uint32_t>(__builtin_ctz(bits));
    }
  }
  return marks;
}

uint32_t SmoothAndMarkSse2(const float* x, uint32_t* frames) {
  return SmoothAndMarkInLanes<lanes::F4>(x, frames);
}

__attribute__((target("avx2"))) uint32_t SmoothAndMarkAvx2(const float* x, uint32_t* frames) {
  return SmoothAndMarkInLanes<lanes::F8>(x, frames);
}
}  // namespace

void ZeroPhaseSmooth(const float* in, float* out) {
  // ext[m + 7] is x[m] for m = -7 .. 518.
  float ext[kStretch + 2 * kReflect];
  for (uint32_t i = 0; i < kStretch; ++i) ext[kReflect + i] = in[i];
  const float first = in[0];
  const float last = in[kStretch - 1];
  for (uint32_t m = 1; m <= kReflect; ++m) {
    ext[kReflect - m] = 2.0f * first - in[m];
    ext[kReflect + kStretch - 1 + m] = 2.0f * last - in[kStretch - 1 - m];
  }
  float middle[kMiddle];
  for (uint32_t j = 0; j < kMiddle; ++j) {
    float acc = 0.0f;
    for (uint32_t t = 0; t < kKernel; ++t) acc += kKernelTaps[t] * ext[j + t];
    middle[j] = acc;
  }
  for (uint32_t i = kStretch; i-- > 0;) {
    float acc = 0.0f;
    for (uint32_t t = 0; t < kKernel; ++t) acc += kKernelTaps[t] * middle[i + t];
    out[i] = acc;
  }
}

void MarkLocalMaxima(float* x) {
  int8_t sign[kStretch + 1];
  float before = 0.0f;
  for (uint32_t i = 0; i <= kStretch; ++i) {
    const float value = i < kStretch ? x[i] : 0.0f;
    const float d = value - before;
    sign[i] = d < 0.0f ? -1 : (d > 0.0f ? 1 : 0);
    before = value;
  }
  for (uint32_t i = 0; i < kStretch; ++i) x[i] = sign[i + 1] - sign[i] < 0 ? 1.0f : 0.0f;
}

void IntervalsBetweenMarks(const float* x, float* intervals, uint32_t* count) {
  uint32_t n = 0;
  float previous = 0.0f;
  for (uint32_t i = 0; i < kStretch; ++i) {
    if (!(x[i] > 0.0f)) continue;
    const float position = static_cast<float>(i);
    if (n > 0) intervals[n - 1] = position - previous;
    previous = position;
    ++n;
  }
  *count = n > 1 ? n - 1 : 0;
}

void OnsetRegularityFeatures(const RhythmState* state, float* value63, SimdLevel simd) {
  float onsets[kStretch];
  const uint32_t p = state->onsetHistoryIndex;
  float total = 0.0f;
  bool anyOnset = false;
  if (simd >= kSimdSse2) {
    anyOnset = OnsetSumsInLanes(state, onsets, &total);
  } else {
    for (uint32_t i = 0; i < kStretch; ++i) {
      const uint32_t pos = (p + i) % kHistory;
      float sum = 0.0f;
      for (uint32_t g = 0; g < kGroups; ++g) {
        const float marker = state->onsetHistory[g][pos];
        sum += marker;
        if (marker > 0.0f) anyOnset = true;
      }
      onsets[i] = sum;
      total += sum;
    }
  }
  if (!anyOnset) {
    ClearValues(value63, kOnsetDensity, kPairAsymmetryStd);
    return;
  }
  const float density = total * 0.25f;
  value63[Section4Offset(kOnsetDensity)] = density;

  float marks;
  float a[kStretch];
  uint32_t c = 0;
  if (simd >= kSimdSse2) {
    uint32_t frames[kStretch];
    const uint32_t n =
        simd >= kSimdAvx2 ? SmoothAndMarkAvx2(onsets, frames) : SmoothAndMarkSse2(onsets, frames);
    marks = static_cast<float>(n);
    // IntervalsBetweenMarks from the marked frames.
    for (uint32_t j = 0; j + 1 < n; ++j) {
      a[j] = static_cast<float>(frames[j + 1]) - static_cast<float>(frames[j]);
    }
    c = n > 1 ? n - 1 : 0;
  } else {
    ZeroPhaseSmooth(onsets, onsets);
    for (uint32_t i = 0; i < kStretch; ++i) {
      onsets[i] = onsets[i] + static_cast<float>(kStretch - 1 - i) * kTiltPerFrame;
    }
    MarkLocalMaxima(onsets);
    marks = SumRange(onsets, 0, kStretch);
    IntervalsBetweenMarks(onsets, a, &c);
  }
  value63[Section4Offset(kOnsetsPerMark)] = density / marks;

  const uint32_t tempo = state->longTermTempo;
  const float period =
      tempo > 0 ? static_cast<float>(60.0 / static_cast<double>(tempo) * kFramesPerSecond) : 1.0f;

  if (c == 0) {
    ClearValues(value63, kIntervalMedianBeats, kPairAsymmetryStd);
    return;
  }
  value63[Section4Offset(kIntervalMedianBeats)] = MedianOf(a, c) / period;
  value63[Section4Offset(kIntervalStdBeats)] = c >= 2 ? StandardDeviation(a, c) / period : 0.0f;
  if (c <= 1) {
    ClearValues(value63, kIntervalPairMedianBeats, kPairAsymmetryStd);
    return;
  }

  float pairs[kStretch];
  for (uint32_t j = 0; j + 1 < c; ++j) pairs[j] = a[j] + a[j + 1];
  value63[Section4Offset(kIntervalPairMedianBeats)] = MedianOf(pairs, c - 1) / period;
  value63[Section4Offset(kIntervalPairStdBeats)] =
      c - 1 >= 2 ? StandardDeviation(pairs, c - 1) / period : 0.0f;

  float asymmetry[kStretch / 2];
  uint32_t r = 0;
  for (uint32_t j = 0; 2 * j + 1 < c; ++j) {
    asymmetry[r++] = std::fabs(a[2 * j] / pairs[2 * j] - 0.5f);
  }
  value63[Section4Offset(kPairAsymmetryMean)] = SumRange(asymmetry, 0, r) / static_cast<float>(r);
  value63[Section4Offset(kPairAsymmetryStd)] = r >= 2 ? StandardDeviation(asymmetry, r) : 0.0f;

  if (c >= 3) {
    float* triples = pairs;  // the pair sums are no longer needed
    for (uint32_t j = 0; j + 2 < c; ++j) triples[j] = a[j] + (a[j + 1] + a[j + 2]);
    value63[Section4Offset(kIntervalTripleMedianBeats)] = MedianOf(triples, c - 2) / period;
    value63[Section4Offset(kIntervalTripleStdBeats)] =
        c - 2 >= 2 ? StandardDeviation(triples, c - 2) / period : 0.0f;
  } else {
    ClearValues(value63, kIntervalTripleMedianBeats, kIntervalTripleStdBeats);
  }
}
