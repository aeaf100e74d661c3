// Values 22..42 of the feature block from the event records of the window.
#include "events/section2.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <immintrin.h>
#include <type_traits>

#include "format/block_values.h"
#include "format/feature_block.h"
#include "format/frame_constants.h"
#include "engine/numeric.h"
#include "events/envelope.h"
#include "events/event_state.h"
#include "spectral/front_end.h"
#include "engine/lanes.h"

#if defined(__x86_64__) || defined(__i386__)
#define BRENN_SECTION2_AVX2 1
#endif

namespace {
constexpr uint32_t kLags = kBlockWindow;
constexpr uint32_t kLagTaps = 15;
constexpr uint32_t kLagDelay = 7;
// Hann taps 0.5 (1 - cos(2 pi k / 16)), k = 1..15, not normalised.
constexpr float kLagSmoothing[kLagTaps] = {
    0.038060233f, 0.14644662f, 0.30865827f, 0.5f, 0.6913417f,  0.8535534f,  0.96193975f, 1.0f,
    0.96193975f,  0.8535534f,  0.6913417f,  0.5f, 0.30865827f, 0.14644662f, 0.038060233f};
constexpr double kLeastLagPeak = 0.001;
constexpr float kShortLagBonus = 0.0001f;

constexpr uint32_t kHalfWindow = kBlockWindow / 2;
constexpr uint32_t kTwiddleCos = 192;    // 0.5 cos(2 pi i / 512)
constexpr uint32_t kTwiddleMinus = 320;  // 0.5 (1 - sin(2 pi i / 512))
constexpr uint32_t kTwiddlePlus = 448;   // 0.5 (1 + sin(2 pi i / 512))
constexpr float kFramesPerSecond = 86.0f;

// Bin k of the modulation spectrum lies at k / 512 * 86 Hz (in single
// precision); the slow band takes 1 < f < 3, the fast band 3 <= f < 15.
constexpr float BinFrequency(uint32_t k) {
  return static_cast<float>(k) / static_cast<float>(kBlockWindow) * kFramesPerSecond;
}
constexpr bool InSlowBand(uint32_t k) { return BinFrequency(k) > 1.0f && BinFrequency(k) < 3.0f; }
constexpr bool InFastBand(uint32_t k) { return BinFrequency(k) >= 3.0f && BinFrequency(k) < 15.0f; }
struct BinRange {
  uint32_t first, end;
};
template <class F>
constexpr BinRange BinsOf(F inBand) {
  uint32_t first = kHalfWindow;
  uint32_t end = kHalfWindow;
  for (uint32_t k = 0; k < kHalfWindow; ++k) {
    if (inBand(k) && first == kHalfWindow) first = k;
    if (!inBand(k) && first != kHalfWindow && end == kHalfWindow) end = k;
  }
  return BinRange{first, end};
}
constexpr BinRange kSlowBins = BinsOf(InSlowBand);
constexpr BinRange kFastBins = BinsOf(InFastBand);
static_assert(kSlowBins.first == 6 && kSlowBins.end == 18 && kFastBins.first == 18 &&
                  kFastBins.end == 90,
              "the bins of the modulation bands");

// Nine measures per band group, written as their means from
// kGroupClass1FractionMean on and as their spreads from kGroupClass1FractionSpread on.
constexpr uint32_t kGroupMeasures = 9;
static_assert(kGroupClass1FractionSpread - kGroupClass1FractionMean == kGroupMeasures &&
                  kGroupClass2LagFramesSpread + 1 == kSection3,
              "the means and spreads of the nine group measures");

float DecibelShare(float energy, float total) {
  return 10.0f * static_cast<float>(std::log10(static_cast<double>(energy / total + 1e-10f)));
}

// Values 22..24 from the completed events of the window, and the groups'
// means and spreads.
void EventValues(const float* classes, const float* probabilities, const float* ratios,
                 uint32_t events, const float (*measures)[kGroups], FeatureBlock& block) {
  block.values[kEventsClass1Fraction] = ClassOneFraction(classes, events);
  block.values[kEventsClass1ProbabilityMedian] = MedianOf(probabilities, events);
  block.values[kEventsProbabilityRatioMedian] = MedianOf(ratios, events);
  for (uint32_t k = 0; k < kGroupMeasures; ++k) {
    block.values[kGroupClass1FractionMean + k] = SumRange(measures[k], 0, kGroups) * 0.25f;
    block.values[kGroupClass1FractionSpread + k] =
        static_cast<float>(std::sqrt(static_cast<double>(SampleVariance(measures[k], kGroups))));
  }
}
}  // namespace

float ClassOneFraction(const float* values, uint32_t n) {
  uint32_t positive = 0;
  uint32_t ones = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (values[i] > 0.0f) ++positive;
    if (values[i] == 1.0f) ++ones;
  }
  if (positive == 0) return 0.0f;
  return static_cast<float>(ones) / static_cast<float>(positive);
}

namespace {

// The lag peak a period is read from: each peak gains a bonus for the lags
// left after it (the shorter period wins near-ties); the best counts when it
// clears kLeastLagPeak. Peaks are taken in order, the first of equal values
// winning.
void ChooseLagPeak(const PeakEntry* peaks, uint32_t count, float* strength, float* period) {
  float best = 0.0f;
  uint32_t bestIndex = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const float lagsLeft = static_cast<float>(kLags - 1 - peaks[i].index);
    const float value = peaks[i].value + lagsLeft * kShortLagBonus / static_cast<float>(kLags - 1);
    if (i == 0 || value > best) {
      best = value;
      bestIndex = peaks[i].index;
    }
  }
  if (static_cast<double>(best) > kLeastLagPeak) {
    *strength = best;
    *period =
        static_cast<float>(static_cast<int32_t>(bestIndex) + 1 - static_cast<int32_t>(kLagDelay));
  }
}

}  // namespace

void LagPeak(const float* classSeries, uint32_t mode, float* strength, float* period) {
  *strength = 0.0f;
  *period = 0.0f;
  uint32_t positions[kLags];
  uint32_t n = 0;
  for (uint32_t j = 0; j < kLags; ++j) {
    const float c = classSeries[j];
    const bool chosen = mode == 1 ? c > 0.5f && c < 1.5f : c > 1.5f;
    if (chosen) positions[n++] = j;
  }
  if (n == 0) return;
  const float share = 1.0f / static_cast<float>(n);
  float histogram[kLags] = {};
  for (uint32_t a = 0; a < n; ++a) {
    for (uint32_t b = a + 1; b < n; ++b) histogram[positions[b] - positions[a]] += share;
  }
  histogram[0] = 0.0f;
  // Causal smoothing: a lag L shows at index L + 7.
  float smoothed[kLags];
  for (uint32_t k = 0; k < kLags; ++k) {
    float acc = 0.0f;
    for (uint32_t i = 0; i < kLagTaps; ++i) {
      if (k + i < kLagTaps - 1) continue;
      acc += kLagSmoothing[i] * histogram[k + i - (kLagTaps - 1)];
    }
    smoothed[k] = acc;
  }
  PeakEntry peaks[(kLags + 1) / 2];
  const uint32_t count = PickPeakList(smoothed, kLags, 0.0f, 0, peaks);
  ChooseLagPeak(peaks, count, strength, period);
}

void RealDft512(const float* values, const float* realFftTable, float* re, float* im,
                SimdLevel simd) {
  // Even samples as the real part, odd samples as the imaginary part.
  float zr[kHalfWindow];
  float zi[kHalfWindow];
  for (uint32_t i = 0; i < kHalfWindow; ++i) {
    zr[i] = values[2 * i];
    zi[i] = values[2 * i + 1];
  }
  ComplexFft(7, zr, zi, realFftTable, simd);
  // X[k] = Z[k] (A - iC) + conj(Z[256 - k]) (B + iC) with A = 0.5 (1 - sin),
  // B = 0.5 (1 + sin), C = 0.5 cos of 2 pi k / 512; bin 256 - k has C negated.
  re[0] = zr[0] + zi[0];
  im[0] = 0.0f;
  re[kHalfWindow / 2] = zr[kHalfWindow / 2];
  im[kHalfWindow / 2] = -zi[kHalfWindow / 2];
  uint32_t k = 1;
  if (simd >= kSimdSse2) {
    // Bins k .. k + 3 and their mirrors 256 - k .. 253 - k in lanes, each
    // value's products and sums in the plain order.
    for (; k + 4 <= kHalfWindow / 2; k += 4) {
      const uint32_t mirror = kHalfWindow - k - 3;  // the lowest of the four mirrors
      const auto reversed = [](__m128 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3)); };
      const __m128 c = _mm_loadu_ps(realFftTable + kTwiddleCos + k);
      const __m128 a = _mm_loadu_ps(realFftTable + kTwiddleMinus + k);
      const __m128 b = _mm_loadu_ps(realFftTable + kTwiddlePlus + k);
      const __m128 pr = _mm_loadu_ps(zr + k);
      const __m128 pi = _mm_loadu_ps(zi + k);
      const __m128 qr = reversed(_mm_loadu_ps(zr + mirror));
      const __m128 qi = reversed(_mm_loadu_ps(zi + mirror));
      const __m128 pa = _mm_mul_ps(pr, a);
      _mm_storeu_ps(re + k,
                    _mm_add_ps(_mm_add_ps(_mm_add_ps(pa, _mm_mul_ps(pi, c)), _mm_mul_ps(qr, b)),
                               _mm_mul_ps(qi, c)));
      _mm_storeu_ps(im + k, _mm_sub_ps(_mm_add_ps(_mm_sub_ps(_mm_mul_ps(pi, a), _mm_mul_ps(pr, c)),
                                                  _mm_mul_ps(qr, c)),
                                       _mm_mul_ps(qi, b)));
      const __m128 mirrorRe = _mm_sub_ps(
          _mm_add_ps(_mm_sub_ps(_mm_mul_ps(qr, a), _mm_mul_ps(qi, c)), _mm_mul_ps(pr, b)),
          _mm_mul_ps(pi, c));
      const __m128 mirrorIm = _mm_sub_ps(
          _mm_sub_ps(_mm_add_ps(_mm_mul_ps(qi, a), _mm_mul_ps(qr, c)), _mm_mul_ps(pr, c)),
          _mm_mul_ps(pi, b));
      _mm_storeu_ps(re + mirror, reversed(mirrorRe));
      _mm_storeu_ps(im + mirror, reversed(mirrorIm));
    }
  }
  for (; k < kHalfWindow / 2; ++k) {
    const uint32_t mirror = kHalfWindow - k;
    const float c = realFftTable[kTwiddleCos + k];
    const float a = realFftTable[kTwiddleMinus + k];
    const float b = realFftTable[kTwiddlePlus + k];
    const float pr = zr[k];
    const float pi = zi[k];
    const float qr = zr[mirror];
    const float qi = zi[mirror];
    re[k] = pr * a + pi * c + qr * b + qi * c;
    im[k] = pi * a - pr * c + qr * c - qi * b;
    re[mirror] = qr * a - qi * c + pr * b - pi * c;
    im[mirror] = qi * a + qr * c - pr * c - pi * b;
  }
}

void ModulationMeasures(const float* classSeries, const float* realFftTable, float* measures) {
  measures[0] = 0.0f;
  measures[1] = 0.0f;
  measures[2] = 0.0f;
  bool anyEvent = false;
  for (uint32_t t = 0; t < kBlockWindow; ++t) {
    if (classSeries[t] > 0.0f) anyEvent = true;
  }
  if (!anyEvent) return;
  float re[kHalfWindow];
  float im[kHalfWindow];
  RealDft512(classSeries, realFftTable, re, im);
  const float scale = 1.0f / static_cast<float>(kBlockWindow);
  float total = 0.0f;
  float slow = 0.0f;
  float fast = 0.0f;
  for (uint32_t k = 0; k < kHalfWindow; ++k) {
    float r = re[k] * scale;
    float i = im[k] * scale;
    if (k == 0) {
      r = r * 0.5f;
      i = i * 0.5f;
    }
    if (k == 0) measures[0] = r;
    const float magnitude = static_cast<float>(std::sqrt(static_cast<double>(r * r + i * i)));
    total += magnitude;
    const float f = static_cast<float>(k) / static_cast<float>(kBlockWindow) * kFramesPerSecond;
    const float energy = magnitude * magnitude;
    if (f > 1.0f && f < 3.0f) slow += energy;
    if (f >= 3.0f && f < 15.0f) fast += energy;
  }
  const float spread = total * total + 1e-10f;
  measures[1] = DecibelShare(slow, spread);
  measures[2] = DecibelShare(fast, spread);
}

void SqrtOfFour(const float* in, float* out) {
  _mm_storeu_ps(out, _mm_sqrt_ps(_mm_loadu_ps(in)));
}

namespace {

// Calls f(t, p) for every frame t of the window (ring position p) whose value
// is above 0, in frame order; eight values are tested at a time (SSE2, the
// baseline of both builds).
template <class T, class F>
void ForEachEvent(const T* row, uint32_t oldest, F f) {
  const uint32_t first = kHistory - oldest < kBlockWindow ? kHistory - oldest : kBlockWindow;
  const auto above = [](const T* at) -> uint32_t {
    if constexpr (std::is_integral<T>::value) {  // classes
      const __m128i zero = _mm_setzero_si128();
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4));
      const auto zeros = [&](const __m128i& v) {
        return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, zero))));
      };
      return ~(zeros(a) | zeros(b) << 4) & 0xFFu;
    } else {  // floats: above 0, NaN not
      const __m128 zero = _mm_setzero_ps();
      return static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(at), zero))) |
             static_cast<uint32_t>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(at + 4), zero))) << 4;
    }
  };
  const auto segment = [&](uint32_t from, uint32_t count, uint32_t t0) {
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
      for (uint32_t bits = above(row + from + i); bits != 0; bits &= bits - 1) {
        const uint32_t b = static_cast<uint32_t>(__builtin_ctz(bits));
        f(t0 + i + b, from + i + b);
      }
    }
    for (; i < count; ++i) {
      if (row[from + i] > 0) f(t0 + i, from + i);
    }
  };
  segment(oldest, first, 0);
  segment(0, kBlockWindow - first, first);
}

// LagPeak computed from the lags that occur, with the same bits. Every value
// of the lag histogram is a sum of positive shares, so the plain smoothing
// adds +0 for each empty lag: leaving those out changes no sum, and the
// products of one occupied lag go to its fifteen outputs in the plain order of
// each output's sum. The peak picker's window sum is unchanged where the
// values entering and leaving it are both 0 (it is never -0), and a value 0
// is never a candidate once any value is 0 (the threshold is the minimum,
// and frame 0 always holds a 0: there is no lag 0).
// With fewer than two events there is no lag: strength and period are 0.

// PickPeakList(smoothed, 512, 0, 0): the threshold is the minimum, the window 8.
constexpr uint32_t kWindow = 8;
constexpr uint32_t kHalf = kWindow / 2;
static_assert(kLags / 100 >= 5, "the automatic window of 512 values is 8");

// The occupied lags of one series and the frames its smoothed values cover.
struct LagSupport {
  uint32_t lags[kLags];  // in increasing order, never 0 (the frames differ)
  uint32_t lagCount;
  uint32_t first;  // the first frame of the smoothed values' support, kLags when none
  uint32_t last;   // its last frame
};

// The lag histogram of n >= 2 event frames, into histogram[lag * stride]
// (which hold 0 on entry) at the occupied lags, and those lags and the frames
// their smoothed values cover into *support: the union of [lag, lag + 14].
//
// The plain form adds the share 1 / n to a lag's value once for each pair of
// events that lag apart, starting from 0: the value depends only on how many
// pairs there are, and is the count-th of the running sums share, share +
// share, ... So the pairs are only counted (an integer increment each, where
// the plain form carries a float addition through memory), and each occupied
// lag takes its running sum from a table of n - 1 entries: a lag has at most
// n - 1 pairs.
void CountLags(const uint32_t* positions, uint32_t n, float* histogram, uint32_t stride,
               LagSupport* support) {
  const float share = 1.0f / static_cast<float>(n);
  uint16_t pairs[kLags] = {};
  for (uint32_t a = 0; a < n; ++a) {
    const uint32_t from = positions[a];
    for (uint32_t b = a + 1; b < n; ++b) ++pairs[positions[b] - from];
  }
  float runningSum[kLags];
  runningSum[0] = 0.0f;
  for (uint32_t c = 1; c < n; ++c) runningSum[c] = runningSum[c - 1] + share;
  uint32_t lagCount = 0;
  for (uint32_t w = 0; w < kLags / 64; ++w) {
    // The empty lags as bits, sixteen counts at a time (SSE2): the compares'
    // 16-bit masks packed to bytes.
    uint64_t empty = 0;
    for (uint32_t c = 0; c < 64; c += 16) {
      const __m128i* at = reinterpret_cast<const __m128i*>(pairs + 64 * w + c);
      const __m128i zero = _mm_setzero_si128();
      const __m128i low = _mm_cmpeq_epi16(_mm_loadu_si128(at), zero);
      const __m128i high = _mm_cmpeq_epi16(_mm_loadu_si128(at + 1), zero);
      empty |= static_cast<uint64_t>(static_cast<uint32_t>(
                   _mm_movemask_epi8(_mm_packs_epi16(low, high))))
               << c;
    }
    for (uint64_t bits = ~empty; bits != 0; bits &= bits - 1) {
      const uint32_t lag = 64 * w + static_cast<uint32_t>(__builtin_ctzll(bits));
      support->lags[lagCount++] = lag;
      histogram[lag * stride] = runningSum[pairs[lag]];
    }
  }
  support->lagCount = lagCount;
  support->first = lagCount > 0 ? support->lags[0] : kLags;
  const uint32_t lastLag = lagCount > 0 ? support->lags[lagCount - 1] : 0;
  support->last = lagCount == 0                   ? 0
                  : lastLag + kLagTaps - 1 < kLags ? lastLag + kLagTaps - 1
                                                   : kLags - 1;
}

// The smoothing of the occupied lags' values histogram[lag * stride] into
// smoothed[k * stride], k = 0..511, which hold 0 on entry: each lag's products
// go to its fifteen outputs, the lags in increasing order.
void SmoothOccupiedLags(const float* histogram, const LagSupport& support, float* smoothed,
                        uint32_t stride) {
  for (uint32_t o = 0; o < support.lagCount; ++o) {
    const uint32_t lag = support.lags[o];
    const float value = histogram[lag * stride];
    // Output k = lag + 14 - i takes tap i.
    for (uint32_t i = 0; i < kLagTaps; ++i) {
      const uint32_t k = lag + (kLagTaps - 1) - i;
      if (k >= kLags) continue;
      smoothed[k * stride] += kLagSmoothing[i] * value;
    }
  }
}

// The smoothed lag histogram of n >= 2 event frames (values smoothed[k],
// 0 on entry), and its support.
void SmoothLags(const uint32_t* positions, uint32_t n, float* smoothed, LagSupport* support) {
  float histogram[kLags];
  CountLags(positions, n, histogram, 1, support);
  SmoothOccupiedLags(histogram, *support, smoothed, 1);
}

// The frames the window sum must pass through for one series: elsewhere the
// values entering and leaving the window are 0 and no value is a candidate,
// so only the frames from 3 before to 19 after each occupied lag (both ends
// of its support through the window) count. Frame 0 holds a 0 and is never
// a candidate. Calls visit(from, to) for stretches in increasing order.
template <class F>
void ForEachStretch(const LagSupport& support, F visit) {
  uint32_t done = 0;  // frames below this one are taken
  for (uint32_t o = 0; o < support.lagCount; ++o) {
    const uint32_t lag = support.lags[o];
    uint32_t from = lag >= kHalf - 1 ? lag - (kHalf - 1) : 0;
    from = from > done ? from : done;
    from = from > 0 ? from : 1;
    const uint32_t end = lag + (kLagTaps - 1) + kHalf + 2;  // one past lag + 19
    const uint32_t to = end < kLags ? end : kLags;
    if (from < to) visit(from, to);
    done = to > done ? to : done;
  }
}

// The lag peak of one series from its candidate frames (a bit each) and its
// smoothed values y[k * stride]: one peak for each run of candidates when
// there are two runs or more, else the first largest value of all; then the
// choice among the peaks.
void LagPeakFromCandidates(const uint64_t* candidate, const float* y, uint32_t stride,
                           const LagSupport& support, float* strength, float* period) {
  // Values outside the support are 0 and below the largest value.
  const auto firstLargest = [&](uint32_t from, uint32_t to) {
    if (support.first < kLags) {
      from = from > support.first ? from : support.first;
      to = to < support.last + 1 ? to : support.last + 1;
    }
    uint32_t best = from;
    for (uint32_t i = from + 1; i < to; ++i) {
      if (y[i * stride] > y[best * stride]) best = i;
    }
    return best;
  };
  // The first frame from `from` on whose candidate bit is `bit`, kLags when none.
  const auto next = [&](uint32_t from, bool bit) {
    for (uint32_t w = from / 64; w < kLags / 64; ++w) {
      uint64_t bits = bit ? candidate[w] : ~candidate[w];
      if (w == from / 64) bits &= ~uint64_t{0} << (from % 64);
      if (bits != 0) return 64 * w + static_cast<uint32_t>(__builtin_ctzll(bits));
    }
    return kLags;
  };
  PeakEntry peaks[(kLags + 1) / 2];
  uint32_t count = 0;
  const uint32_t firstRun = next(0, true);
  const uint32_t firstEnd = firstRun < kLags ? next(firstRun, false) : kLags;
  if (firstEnd < kLags && next(firstEnd, true) < kLags) {
    for (uint32_t run = firstRun; run < kLags;) {
      const uint32_t end = next(run, false);
      const uint32_t peak = firstLargest(run, end);
      peaks[count++] = PeakEntry{y[peak * stride], peak};
      run = end < kLags ? next(end, true) : kLags;
    }
  } else {
    const uint32_t peak = firstLargest(0, kLags);
    peaks[0] = PeakEntry{y[peak * stride], peak};
    count = 1;
  }
  ChooseLagPeak(peaks, count, strength, period);
}

// positions: the frames of the chosen class's events, in order.
void LagPeakFromOccupiedLags(const uint32_t* positions, uint32_t n, float* strength,
                             float* period) {
  *strength = 0.0f;
  *period = 0.0f;
  if (n < 2) return;
  float smoothed[kLags] = {};
  LagSupport support;
  SmoothLags(positions, n, smoothed, &support);
  const auto padded = [&](uint32_t j) {
    return j >= kHalf && j - kHalf < kLags ? smoothed[j - kHalf] : 0.0f;
  };
  const float width = static_cast<float>(kWindow);
  float sum = 0.0f;
  for (uint32_t j = 0; j < kWindow; ++j) sum += padded(j);
  // The candidates as bits, without a branch on any value: the window sum is
  // a chain of dependent additions, and the comparisons of the plain form's
  // loop are too irregular to predict. The bits of each word gather in a
  // register, so that only the sum's chain is carried from frame to frame.
  // The threshold, the minimum, is the 0 of frame 0.
  uint64_t candidate[kLags / 64] = {};
  ForEachStretch(support, [&](uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to;) {
      const uint32_t w = i / 64;
      const uint32_t wordEnd = 64 * (w + 1) < to ? 64 * (w + 1) : to;
      uint64_t bits = 0;
      for (; i < wordEnd; ++i) {
        sum += padded(i + kWindow - 1);
        sum -= padded(i - 1);
        const float y = smoothed[i];
        bits |= static_cast<uint64_t>((y > sum / width) & (y > 0.0f)) << (i % 64);
      }
      candidate[w] |= bits;
    }
  });
  LagPeakFromCandidates(candidate, smoothed, 1, support, strength, period);
}

#ifdef BRENN_SECTION2_AVX2
// LagPeakFromOccupiedLags of eight series at once, one per lane: the window
// sums of all eight run side by side, each lane adding and taking away its
// own values in the plain order, over the frames any of them must pass
// through; at the other frames every lane would add and take away 0. Lanes
// with fewer than two events hold 0 throughout and find nothing.
constexpr uint32_t kLagLanes = 8;
// From this many occupied lags over the eight series on, every frame of all
// eight is smoothed in lanes (fifteen products a frame for eight series)
// rather than each occupied lag on its own (fifteen for one).
constexpr uint32_t kDenseLags = 256;

// The smoothing of the eight series whose histograms are histogram[14 + lag]
// into rows[k], k = 0..511, every output's products added in tap order: the
// plain form's sum of each output, where the empty lags' +0 products change
// no sum of positive values, and each sum starts from +0.
__attribute__((target("avx2"))) void SmoothAllLagsAvx2(
    const float (*histogram)[kLagLanes], float (*rows)[kLagLanes]) {
  __m256 tap[kLagTaps];
  for (uint32_t i = 0; i < kLagTaps; ++i) tap[i] = _mm256_set1_ps(kLagSmoothing[i]);
  for (uint32_t k = 0; k < kLags; ++k) {
    // Output k takes tap i from lag k + i - 14, the row k + i.
    __m256 acc = _mm256_setzero_ps();
    for (uint32_t i = 0; i < kLagTaps; ++i) {
      acc = _mm256_add_ps(acc, _mm256_mul_ps(tap[i], _mm256_load_ps(histogram[k + i])));
    }
    _mm256_store_ps(rows[k], acc);
  }
}
__attribute__((target("avx2"))) void LagPeaksInLanesAvx2(const uint32_t* const* positions,
                                                         const uint32_t* counts, float* strength,
                                                         float* period) {
  // Rows kLead + k hold frame k of the eight series; the rows around them are
  // the 0s of the padded window.
  constexpr uint32_t kLead = kHalf + 4;
  alignas(32) float y[kLead + kLags + kWindow][kLagLanes];
  std::memset(y, 0, sizeof y);
  LagSupport support[kLagLanes];
  uint64_t visit[kLags / 64] = {};
  bool any = false;
  // Rows 14 + lag hold the eight series' histograms; rows 0..13 are 0.
  alignas(32) float histogram[kLagTaps - 1 + kLags][kLagLanes];
  std::memset(histogram, 0, sizeof histogram);
  uint32_t occupiedLags = 0;
  for (uint32_t l = 0; l < kLagLanes; ++l) {
    strength[l] = 0.0f;
    period[l] = 0.0f;
    support[l].lagCount = 0;
    if (counts[l] < 2) continue;
    any = true;
    CountLags(positions[l], counts[l], &histogram[kLagTaps - 1][l], kLagLanes, &support[l]);
    occupiedLags += support[l].lagCount;
    ForEachStretch(support[l], [&](uint32_t from, uint32_t to) {
      for (uint32_t w = from / 64; w <= (to - 1) / 64; ++w) {
        const uint32_t lo = from > 64 * w ? from - 64 * w : 0;
        const uint32_t hi = to < 64 * (w + 1) ? to - 64 * w : 64;  // 1 .. 64
        const uint64_t below = hi == 64 ? ~uint64_t{0} : (uint64_t{1} << hi) - 1;
        visit[w] |= below & (~uint64_t{0} << lo);
      }
    });
  }
  if (!any) return;
  if (occupiedLags >= kDenseLags) {
    SmoothAllLagsAvx2(histogram, &y[kLead]);
  } else {
    for (uint32_t l = 0; l < kLagLanes; ++l) {
      if (counts[l] >= 2)
        SmoothOccupiedLags(&histogram[kLagTaps - 1][l], support[l], &y[kLead][l], kLagLanes);
    }
  }
  __m256 sum = _mm256_setzero_ps();
  for (uint32_t j = 0; j < kWindow; ++j)
    sum = _mm256_add_ps(sum, _mm256_load_ps(y[kLead - kHalf + j]));
  const __m256 zero = _mm256_setzero_ps();
  // x / 8 and x * 0.125 are the same float for every x.
  const __m256 eighth = _mm256_set1_ps(1.0f / static_cast<float>(kWindow));
  alignas(16) uint8_t candidateLanes[kLags] = {};
  for (uint32_t w = 0; w < kLags / 64; ++w) {
    for (uint64_t bits = visit[w]; bits != 0; bits &= bits - 1) {
      const uint32_t i = 64 * w + static_cast<uint32_t>(__builtin_ctzll(bits));
      sum = _mm256_add_ps(sum, _mm256_load_ps(y[kLead + i + kWindow - 1 - kHalf]));
      sum = _mm256_sub_ps(sum, _mm256_load_ps(y[kLead + i - 1 - kHalf]));
      const __m256 value = _mm256_load_ps(y[kLead + i]);
      const __m256 above =
          _mm256_and_ps(_mm256_cmp_ps(value, _mm256_mul_ps(sum, eighth), _CMP_GT_OQ),
                        _mm256_cmp_ps(value, zero, _CMP_GT_OQ));
      candidateLanes[i] = static_cast<uint8_t>(_mm256_movemask_ps(above));
    }
  }
  for (uint32_t l = 0; l < kLagLanes; ++l) {
    if (counts[l] < 2) continue;
    // Bit l of every frame's byte, 16 frames at a time.
    uint64_t candidate[kLags / 64];
    const __m128i toTop = _mm_cvtsi32_si128(static_cast<int>(7 - l));
    for (uint32_t w = 0; w < kLags / 64; ++w) {
      uint64_t bits = 0;
      for (uint32_t c = 0; c < 4; ++c) {
        const __m128i v =
            _mm_load_si128(reinterpret_cast<const __m128i*>(candidateLanes + 64 * w + 16 * c));
        bits |=
            static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_sll_epi64(v, toTop))))
            << (16 * c);
      }
      candidate[w] = bits;
    }
    LagPeakFromCandidates(candidate, &y[kLead][l], kLagLanes, support[l], &strength[l], &period[l]);
  }
}
#endif

// The square roots of `count` floats (a multiple of 8) in place, 32-byte aligned.
__attribute__((target("avx2"))) void SquareRootsAvx2(float* values, uint32_t count) {
  for (uint32_t i = 0; i < count; i += 8) {
    _mm256_store_ps(values + i, _mm256_sqrt_ps(_mm256_load_ps(values + i)));
  }
}

void SquareRoots(float* values, uint32_t count, SimdLevel simd) {
  if (simd >= kSimdAvx2) return SquareRootsAvx2(values, count);
  for (uint32_t i = 0; i < count; i += 4) {
    _mm_store_ps(values + i, _mm_sqrt_ps(_mm_load_ps(values + i)));
  }
}

// ModulationMeasures of the four groups' series, the groups in four lanes
// after each group's transform.
void ModulationInLanes(const float (*series)[kBlockWindow], const bool* anyEvent,
                       const float* realFftTable, SimdLevel simd, float (*measures)[kGroups]) {
  typedef lanes::F4 V;
  typedef lanes::Traits<V> T;
  alignas(16) float re[kGroups][kHalfWindow];
  alignas(16) float im[kGroups][kHalfWindow];
  if (!(anyEvent[0] || anyEvent[1] || anyEvent[2] || anyEvent[3])) return;
  for (uint32_t g = 0; g < kGroups; ++g) {
    if (anyEvent[g]) {
      RealDft512(series[g], realFftTable, re[g], im[g], simd);
    } else {
      std::memset(re[g], 0, sizeof re[g]);
      std::memset(im[g], 0, sizeof im[g]);
    }
  }
  const V scale = T::Splat(1.0f / static_cast<float>(kBlockWindow));
  V first = T::Splat(0.0f);
  alignas(32) V magnitude[kHalfWindow];
  for (uint32_t k0 = 0; k0 < kHalfWindow; k0 += 4) {
    V r4[4] = {lanes::Load<V>(re[0] + k0), lanes::Load<V>(re[1] + k0), lanes::Load<V>(re[2] + k0),
               lanes::Load<V>(re[3] + k0)};
    V i4[4] = {lanes::Load<V>(im[0] + k0), lanes::Load<V>(im[1] + k0), lanes::Load<V>(im[2] + k0),
               lanes::Load<V>(im[3] + k0)};
    T::Transpose(r4);
    T::Transpose(i4);
    for (uint32_t d = 0; d < 4; ++d) {
      const uint32_t k = k0 + d;
      V r = r4[d] * scale;
      V i = i4[d] * scale;
      if (k == 0) {
        r = r * T::Splat(0.5f);
        i = i * T::Splat(0.5f);
        first = r;
      }
      magnitude[k] = r * r + i * i;
    }
  }
  // sqrtps, as SqrtOfFour: float(sqrt(double(x))) for every float x
  // (blocks_check: identical for all 2^32 inputs, 64-bit and 32-bit builds);
  // its 8-lane form rounds each lane alike.
  SquareRoots(reinterpret_cast<float*>(magnitude), kHalfWindow * kGroups, simd);
  // The three sums, each in bin order, side by side; the bins of the two
  // bands are fixed.
  V total = T::Splat(0.0f);
  V slow = T::Splat(0.0f);
  V fast = T::Splat(0.0f);
  for (uint32_t k = 0; k < kHalfWindow; ++k) total = total + magnitude[k];
  for (uint32_t k = kSlowBins.first; k < kSlowBins.end; ++k)
    slow = slow + magnitude[k] * magnitude[k];
  for (uint32_t k = kFastBins.first; k < kFastBins.end; ++k)
    fast = fast + magnitude[k] * magnitude[k];
  const V spread = total * total + T::Splat(1e-10f);
  for (uint32_t g = 0; g < kGroups; ++g) {
    measures[4][g] = anyEvent[g] ? first[g] : 0.0f;
    measures[5][g] = anyEvent[g] ? DecibelShare(slow[g], spread[g]) : 0.0f;
    measures[6][g] = anyEvent[g] ? DecibelShare(fast[g], spread[g]) : 0.0f;
  }
}

// ProduceSection2 at the vector levels: the events found eight frames at a
// time, the lag peaks from the occupied lags, the groups' modulation in lanes.
void Section2InLanes(const EventState& state, const float* realFftTable, FeatureBlock& block,
                     SimdLevel simd) {
  const uint32_t oldest = state.ringPosition % kHistory;
  float measures[kGroupMeasures][kGroups];
  float series[kGroups][kBlockWindow];
  float list[kBlockWindow];
  bool anyEvent[kGroups];
  // The frames of class 1 and of classes 2 up of every group.
  uint32_t oneFrames[kGroups][kBlockWindow];
  uint32_t otherFrames[kGroups][kBlockWindow];
#ifdef BRENN_SECTION2_AVX2
  // Series 2g and 2g + 1 of the lanes: group g's class-1 and class-2 frames.
  const uint32_t* lanePositions[kLagLanes];
  uint32_t laneCounts[kLagLanes] = {};
  for (uint32_t l = 0; l < kLagLanes; ++l) lanePositions[l] = oneFrames[0];
#endif
  for (uint32_t g = 0; g < kGroups; ++g) {
    const uint32_t* row = state.classRow[g];
    // The series, the probability list in frame order, ClassOneFraction's
    // counts and the frames of class 1 and of classes 2 up.
    uint32_t* ones = oneFrames[g];
    uint32_t* others = otherFrames[g];
    uint32_t otherClasses[kBlockWindow];
    uint32_t listed = 0;
    uint32_t one = 0;
    uint32_t other = 0;
    ForEachEvent(row, oldest, [&](uint32_t t, uint32_t p) {
      list[listed++] = state.probabilityRow[g][p];
      if (row[p] == 1) {
        ones[one++] = t;
      } else {
        otherClasses[other] = row[p];
        others[other++] = t;
      }
    });
    anyEvent[g] = listed > 0;
    if (!anyEvent[g]) {
      for (uint32_t k = 0; k < kGroupMeasures; ++k) measures[k][g] = 0.0f;
      continue;
    }
    std::memset(series[g], 0, sizeof series[g]);
    for (uint32_t e = 0; e < one; ++e) series[g][ones[e]] = 1.0f;
    for (uint32_t e = 0; e < other; ++e) series[g][others[e]] = static_cast<float>(otherClasses[e]);
    measures[0][g] = static_cast<float>(one) / static_cast<float>(listed);
    measures[1][g] = MedianOf(list, listed);
#ifdef BRENN_SECTION2_AVX2
    if (simd >= kSimdAvx2) {
      lanePositions[2 * g] = ones;
      laneCounts[2 * g] = one;
      lanePositions[2 * g + 1] = others;
      laneCounts[2 * g + 1] = other;
      continue;
    }
#endif
    LagPeakFromOccupiedLags(ones, one, &measures[2][g], &measures[3][g]);
    LagPeakFromOccupiedLags(others, other, &measures[7][g], &measures[8][g]);
  }
#ifdef BRENN_SECTION2_AVX2
  if (simd >= kSimdAvx2) {
    float strength[kLagLanes];
    float period[kLagLanes];
    LagPeaksInLanesAvx2(lanePositions, laneCounts, strength, period);
    for (uint32_t g = 0; g < kGroups; ++g) {
      measures[2][g] = strength[2 * g];
      measures[3][g] = period[2 * g];
      measures[7][g] = strength[2 * g + 1];
      measures[8][g] = period[2 * g + 1];
    }
  }
#endif
  ModulationInLanes(series, anyEvent, realFftTable, simd, measures);
  float classes[kBlockWindow];
  float probabilities[kBlockWindow];
  float ratios[kBlockWindow];
  uint32_t events = 0;
  ForEachEvent(state.eventClassRow, oldest, [&](uint32_t, uint32_t p) {
    classes[events] = state.eventClassRow[p];
    probabilities[events] = state.eventProbabilityRow[p];
    ratios[events] = state.eventRatioRow[p];
    ++events;
  });
  EventValues(classes, probabilities, ratios, events, measures, block);
}

}  // namespace

void ProduceSection2(const EventState& state, const float* realFftTable, FeatureBlock& block,
                     SimdLevel simd) {
  const uint32_t oldest = state.ringPosition % kHistory;
  if (simd >= kSimdSse2) return Section2InLanes(state, realFftTable, block, simd);
  float measures[kGroupMeasures][kGroups];
  float series[kBlockWindow];
  float list[kBlockWindow];
  for (uint32_t g = 0; g < kGroups; ++g) {
    uint32_t listed = 0;
    for (uint32_t t = 0; t < kBlockWindow; ++t) {
      const uint32_t p = (oldest + t) % kHistory;
      series[t] = static_cast<float>(state.classRow[g][p]);
      if (series[t] > 0.0f) list[listed++] = state.probabilityRow[g][p];
    }
    float modulation[3];
    measures[0][g] = ClassOneFraction(series, kBlockWindow);
    measures[1][g] = MedianOf(list, listed);
    LagPeak(series, 1, &measures[2][g], &measures[3][g]);
    ModulationMeasures(series, realFftTable, modulation);
    measures[4][g] = modulation[0];
    measures[5][g] = modulation[1];
    measures[6][g] = modulation[2];
    LagPeak(series, 2, &measures[7][g], &measures[8][g]);
  }

  float classes[kBlockWindow];
  float probabilities[kBlockWindow];
  float ratios[kBlockWindow];
  uint32_t events = 0;
  for (uint32_t t = 0; t < kBlockWindow; ++t) {
    const uint32_t p = (oldest + t) % kHistory;
    if (!(state.eventClassRow[p] > 0.0f)) continue;
    classes[events] = state.eventClassRow[p];
    probabilities[events] = state.eventProbabilityRow[p];
    ratios[events] = state.eventRatioRow[p];
    ++events;
  }
  EventValues(classes, probabilities, ratios, events, measures, block);
}
