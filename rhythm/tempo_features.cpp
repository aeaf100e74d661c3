/*
 * Turns the salience of the tempo filter bank into the tempo values of one block and a long-term
 * tempo. TempoPeakFeatures refines the two strongest salience peaks to centroids, writes them to
 * the block ordered by speed and enters them in the histories ordered by dominance.
 * UpdateTempoHistogram reads both tempi and the slow share back from value63, so it has to run
 * after TempoPeakFeatures on the same block. Both find their peaks with PickPeaks.
 */
#include "rhythm/tempo_features.h"

#include <cmath>

#include "format/block_values.h"
#include "engine/numeric.h"
#include "rhythm/tempo_filters.h"
#include "engine/lanes.h"

namespace {
constexpr uint32_t kTempoPeakWindow = 8;
constexpr uint32_t kHistogramPeakWindow = 38;
constexpr uint32_t kHistogramSmoothing = 38;
constexpr float kHistogramDecay = 0.90212f;
constexpr uint32_t kTempoHistoryLength = 8;
constexpr uint32_t kPeakInputMax = kTempoHistogramBins;  // longest sequence searched

// Histogram bin of a tempo: the tempo rounded to whole beats per minute, minus one.
void AddToHistogram(float* histogram, float tempo, float amount) {
  // Halves round up: 119.5 gives bin 119, which holds 120 BPM. The range test precedes the cast
  // because converting a negative double to unsigned is undefined.
  const double bin = std::floor(static_cast<double>(tempo) + 0.5) - 1.0;
  if (bin < 0.0 || bin >= static_cast<double>(kTempoHistogramBins)) return;
  float& slot = histogram[static_cast<uint32_t>(bin)];
  slot = slot + amount;
}
// The decay of every histogram bin, four bins at a time (SSE2 is the
// baseline of both builds; the bins are independent).
void DecayInLanes(float* histogram) {
  typedef lanes::F4 V;
  const V decay = lanes::Traits<V>::Splat(kHistogramDecay);
  uint32_t b = 0;
  for (; b + 4 <= kTempoHistogramBins; b += 4) {
    lanes::Store(histogram + b, lanes::Load<V>(histogram + b) * decay);
  }
  // 350 is not a multiple of four, so bins 348 and 349 are decayed here.
  for (; b < kTempoHistogramBins; ++b) histogram[b] *= kHistogramDecay;
}
}  // namespace

uint32_t PickPeaks(const float* x, uint32_t n, uint32_t window, PeakRecord* record) {
  if (n == 0) return 0;
  float xmin = x[0];
  for (uint32_t i = 1; i < n; ++i) {
    if (x[i] < xmin) xmin = x[i];
  }
  if (window <= 2) window = 2;
  const int32_t half = static_cast<int32_t>(window / 2);
  const int32_t count = static_cast<int32_t>(n);
  // Positions outside the sequence count as 0 while the divisor stays the full window, which pulls
  // the mean towards 0 near both ends.
  auto at = [&](int32_t i) { return i >= 0 && i < count ? x[i] : 0.0f; };
  const float width = static_cast<float>(window);

  // Candidate flags; the window sum runs along in single precision.
  bool candidate[kPeakInputMax];
  uint32_t candidates = 0;
  const uint32_t limit = n < kPeakInputMax ? n : kPeakInputMax;
  float sum = 0.0f;
  for (int32_t t = -half; t < -half + static_cast<int32_t>(window); ++t) sum += at(t);
  for (int32_t i = 0; i < static_cast<int32_t>(limit); ++i) {
    if (i > 0) {
      // The window at i runs from i - half to i - half + window - 1; with window 8, moving to i =
      // 1 adds x[4] and drops position -4.
      sum += at(i - half + static_cast<int32_t>(window) - 1);
      sum -= at(i - half - 1);
    }
    // Both comparisons made, without a branch on either: the outcomes follow
    // no pattern a branch could learn.
    const float mean = sum / width;
    // The minimum test keeps a flat sequence free of candidates: with all ones and window 8 the
    // mean at index 0 is 4/8, so the mean test alone would mark it.
    candidate[i] = (x[i] > mean) & (x[i] > xmin);
    candidates += candidate[i] ? 1u : 0u;
  }
  if (candidates < 2) return 0;

  uint32_t runs = 0;
  uint32_t i = 0;
  while (i < limit) {
    if (!candidate[i]) {
      ++i;
      continue;
    }
    uint32_t peak = i;
    while (i < limit && candidate[i]) {
      // Strictly greater, so the earliest of equal values gives the index.
      if (x[i] > x[peak]) peak = i;
      ++i;
    }
    ++runs;
    const float value = x[peak];
    // Run peaks 3, 5, 4 end as strongest 5 and second 4: 5 pushes 3 down, then 4 replaces it.
    if (value > record->strongest) {
      record->second = record->strongest;
      record->secondIndex = record->strongestIndex;
      record->strongest = value;
      record->strongestIndex = peak;
    } else if (value > record->second) {
      record->second = value;
      record->secondIndex = peak;
    }
  }
  return runs;
}

void PeakCentroid(const float* salience, uint32_t index, float* tempo, float* weight) {
  // Tested before subtracting because index is unsigned; index 0 takes filters 0 to 2, index 71
  // takes 69 to 71.
  const uint32_t lo = index < 2 ? 0 : index - 2;
  const uint32_t hi = index + 2 > kTempoFilters - 1 ? kTempoFilters - 1 : index + 2;
  float s = 0.0f;
  float a = 0.0f;
  for (uint32_t k = lo; k <= hi; ++k) {
    s += salience[k];
    a += kTempoBpm[k] * salience[k];
  }
  *weight = s;
  *tempo = s > 0.0f ? a / s : 0.0f;
}

float PositiveSpread(const float* history) {
  float positive[kTempoHistoryLength];
  uint32_t count = 0;
  for (uint32_t i = 0; i < kTempoHistoryLength; ++i) {
    // A tempo of 0 marks an entry not yet written or a block without that peak, and must not widen
    // the spread.
    if (history[i] > 0.0f) positive[count++] = history[i];
  }
  if (count < 2) return 0.0f;
  return static_cast<float>(std::sqrt(static_cast<double>(SampleVariance(positive, count))));
}

void TempoPeakFeatures(RhythmState* state, float* value63) {
  PeakRecord record{};
  const uint32_t peaks = PickPeaks(state->tempoSalience, kTempoFilters, kTempoPeakWindow, &record);
  float p0 = 0.0f, s0 = 0.0f, p1 = 0.0f, s1 = 0.0f;
  if (peaks >= 1) PeakCentroid(state->tempoSalience, record.strongestIndex, &p0, &s0);
  if (peaks >= 2) PeakCentroid(state->tempoSalience, record.secondIndex, &p1, &s1);

  // With a single run p1 and s1 stay 0, so the lone peak becomes the faster tempo and the slow
  // share is 0. Peaks of 120 BPM with salience 3 and 60 BPM with salience 1 give a slow share of
  // 0.25, and 120 enters the history as dominant with 0.75.
  const float slower = p0 < p1 ? p0 : p1;
  const float faster = p0 < p1 ? p1 : p0;
  const float slowSalience = p0 < p1 ? s0 : s1;
  const float total = s0 + s1;
  const float share = total > 0.0f ? slowSalience / total : 0.0f;
  value63[Section4Offset(kTempoSlowBpm)] = slower;
  value63[Section4Offset(kTempoFastBpm)] = faster;
  value63[Section4Offset(kTempoSlowShare)] = share;

  const uint32_t j = state->tempoHistoryIndex < kTempoHistoryLength ? state->tempoHistoryIndex : 0;
  if (share > 0.5f) {
    state->dominantTempoHistory[j] = slower;
    state->otherTempoHistory[j] = faster;
    state->dominanceHistory[j] = share;
  } else {
    state->dominantTempoHistory[j] = faster;
    state->otherTempoHistory[j] = slower;
    state->dominanceHistory[j] = 1.0f - share;
  }
  state->tempoHistoryIndex = j >= kTempoHistoryLength - 1 ? 0 : j + 1;

  value63[Section4Offset(kTempoDominantSpreadBpm)] = PositiveSpread(state->dominantTempoHistory);
  value63[Section4Offset(kTempoOtherSpreadBpm)] = PositiveSpread(state->otherTempoHistory);
  value63[Section4Offset(kTempoDominanceSpread)] = PositiveSpread(state->dominanceHistory);
}

void UpdateTempoHistogram(RhythmState* state, const float* value63, SimdLevel simd) {
  float* histogram = state->tempoHistogram;
  if (simd >= kSimdSse2) {
    DecayInLanes(histogram);
  } else {
    for (uint32_t b = 0; b < kTempoHistogramBins; ++b) histogram[b] *= kHistogramDecay;
  }
  // The decay comes first, so this block's amounts enter at full weight.
  const float share = value63[Section4Offset(kTempoSlowShare)];
  if (value63[Section4Offset(kTempoSlowBpm)] > 0.0f) AddToHistogram(histogram, value63[Section4Offset(kTempoSlowBpm)], share);
  if (value63[Section4Offset(kTempoFastBpm)] > 0.0f) {
    AddToHistogram(histogram, value63[Section4Offset(kTempoFastBpm)], 1.0f - share);
  }

  float smoothed[kTempoHistogramBins];
  // Smoothing goes to a separate array so that the stored histogram is not blurred again at every
  // block.
  SmoothTriangular(histogram, kTempoHistogramBins, kHistogramSmoothing, smoothed);
  // Cleared first, so a flat histogram or one without peaks leaves 0 and not the previous block's
  // tempo.
  state->longTermTempo = 0;
  float lowest = smoothed[0];
  float highest = smoothed[0];
  for (uint32_t b = 1; b < kTempoHistogramBins; ++b) {
    if (smoothed[b] < lowest) lowest = smoothed[b];
    if (smoothed[b] > highest) highest = smoothed[b];
  }
  if (!(lowest < highest)) return;
  PeakRecord record{};
  if (PickPeaks(smoothed, kTempoHistogramBins, kHistogramPeakWindow, &record) >= 1) {
    state->longTermTempo = record.strongestIndex + 1;
  }
}
