// Values 22..42 of the feature block from the event records of the window.
#include "events/section2.h"

#include <cmath>
#include <cstdint>

#include "engine/block_values.h"
#include "engine/feature_block.h"
#include "engine/frame_constants.h"
#include "engine/numeric.h"
#include "events/envelope.h"
#include "events/event_state.h"
#include "spectral/front_end.h"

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

// Nine measures per band group, written as their means from
// kGroupClass1FractionMean on and as their spreads from kGroupClass1FractionSpread on.
constexpr uint32_t kGroupMeasures = 9;
static_assert(kGroupClass1FractionSpread - kGroupClass1FractionMean == kGroupMeasures &&
                  kGroupClass2LagFramesSpread + 1 == kSection3,
              "the means and spreads of the nine group measures");

float DecibelShare(float energy, float total) {
  return 10.0f * static_cast<float>(std::log10(static_cast<double>(energy / total + 1e-10f)));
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

void RealDft512(const float* values, const float* realFftTable, float* re, float* im) {
  // Even samples as the real part, odd samples as the imaginary part.
  float zr[kHalfWindow];
  float zi[kHalfWindow];
  for (uint32_t i = 0; i < kHalfWindow; ++i) {
    zr[i] = values[2 * i];
    zi[i] = values[2 * i + 1];
  }
  ComplexFft(7, zr, zi, realFftTable);
  // X[k] = Z[k] (A - iC) + conj(Z[256 - k]) (B + iC) with A = 0.5 (1 - sin),
  // B = 0.5 (1 + sin), C = 0.5 cos of 2 pi k / 512; bin 256 - k has C negated.
  re[0] = zr[0] + zi[0];
  im[0] = 0.0f;
  re[kHalfWindow / 2] = zr[kHalfWindow / 2];
  im[kHalfWindow / 2] = -zi[kHalfWindow / 2];
  for (uint32_t k = 1; k < kHalfWindow / 2; ++k) {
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

void ProduceSection2(const EventState& state, const float* realFftTable, FeatureBlock& block) {
  const uint32_t oldest = state.ringPosition % kHistory;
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
  block.values[kEventsClass1Fraction] = ClassOneFraction(classes, events);
  block.values[kEventsClass1ProbabilityMedian] = MedianOf(probabilities, events);
  block.values[kEventsProbabilityRatioMedian] = MedianOf(ratios, events);
  for (uint32_t k = 0; k < kGroupMeasures; ++k) {
    block.values[kGroupClass1FractionMean + k] = SumRange(measures[k], 0, kGroups) * 0.25f;
    block.values[kGroupClass1FractionSpread + k] =
        static_cast<float>(std::sqrt(static_cast<double>(SampleVariance(measures[k], kGroups))));
  }
}
