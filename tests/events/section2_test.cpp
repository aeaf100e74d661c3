#include "events/section2.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "format/block_values.h"
#include "format/feature_block.h"
#include "events/event_state.h"
#include "spectral/front_end.h"
#include "../spectral/vector_levels.h"

namespace {

struct RealTable {
  float values[kRealFftTableSize];
  RealTable() { BuildRealFftTable(values); }
};

std::unique_ptr<EventState> ZeroState() {
  auto state = std::make_unique<EventState>();
  std::memset(state.get(), 0, sizeof(EventState));
  return state;
}

// Bins 0..255 of the forward DFT in double.
void DirectDft(const float* c, double* re, double* im) {
  const double pi = 3.14159265358979323846;
  for (uint32_t k = 0; k < 256; ++k) {
    double r = 0.0, i = 0.0;
    for (uint32_t t = 0; t < 512; ++t) {
      const double angle = -2.0 * pi * static_cast<double>((k * t) % 512) / 512.0;
      r += c[t] * std::cos(angle);
      i += c[t] * std::sin(angle);
    }
    re[k] = r;
    im[k] = i;
  }
}

TEST(LagPeak, EventsEvery43FramesGivePeriod44) {
  float series[512] = {};
  for (uint32_t t = 20; t < 512; t += 43) series[t] = 1.0f;
  float strength, period;
  LagPeak(series, 1, &strength, &period);
  EXPECT_GT(strength, 0.001f);
  EXPECT_EQ(period, 44.0f);
  // No class-2 events: nothing for mode 2.
  LagPeak(series, 2, &strength, &period);
  EXPECT_EQ(strength, 0.0f);
  EXPECT_EQ(period, 0.0f);
  // The same events as class 2 show in mode 2 only.
  for (float& c : series) c *= 2.0f;
  LagPeak(series, 2, &strength, &period);
  EXPECT_EQ(period, 44.0f);
  LagPeak(series, 1, &strength, &period);
  EXPECT_EQ(period, 0.0f);
}

TEST(LagPeak, SingleEventHasNoLag) {
  float series[512] = {};
  series[100] = 1.0f;
  float strength = 7.0f, period = 7.0f;
  LagPeak(series, 1, &strength, &period);
  EXPECT_EQ(strength, 0.0f);
  EXPECT_EQ(period, 0.0f);
}

TEST(RealDft512, MatchesDirectTransform) {
  const RealTable table;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  float values[512];
  for (float& x : values) x = uniform(rng);
  float re[256], im[256];
  RealDft512(values, table.values, re, im);
  double dre[256], dim[256];
  DirectDft(values, dre, dim);
  // Inputs of size 1: sums of 512 terms carry errors of a few float ulps of ~23.
  for (uint32_t k = 0; k < 256; ++k) {
    EXPECT_NEAR(re[k], dre[k], 2e-4) << k;
    EXPECT_NEAR(im[k], dim[k], 2e-4) << k;
  }
  // Every level gives the plain form's bits in every bin, the mirrored ones
  // and the middle one included.
  for (SimdLevel level : VectorLevels()) {
    float levelRe[256], levelIm[256];
    RealDft512(values, table.values, levelRe, levelIm, level);
    EXPECT_EQ(std::memcmp(levelRe, re, sizeof re), 0) << "level " << level;
    EXPECT_EQ(std::memcmp(levelIm, im, sizeof im), 0) << "level " << level;
  }
}

TEST(ModulationMeasures, MatchDirectTransform) {
  const RealTable table;
  std::mt19937 rng(11);
  float series[512] = {};
  for (uint32_t t = 3; t < 512; t += 5 + rng() % 30)
    series[t] = 1.0f + static_cast<float>(rng() % 2);
  float measures[3];
  ModulationMeasures(series, table.values, measures);
  double re[256], im[256];
  DirectDft(series, re, im);
  double total = 0.0, slow = 0.0, fast = 0.0, mean = 0.0;
  for (uint32_t k = 0; k < 256; ++k) {
    const double scale = (k == 0 ? 0.5 : 1.0) / 512.0;
    const double a = std::hypot(re[k] * scale, im[k] * scale);
    total += a;
    if (k >= 6 && k <= 17) slow += a * a;
    if (k >= 18 && k <= 89) fast += a * a;
  }
  for (float c : series) mean += c;
  mean /= 512.0;
  const double spread = total * total + 1e-10;
  EXPECT_NEAR(measures[0], 0.5 * mean, 1e-6);
  EXPECT_NEAR(measures[1], 10.0 * std::log10(slow / spread + 1e-10), 1e-3);
  EXPECT_NEAR(measures[2], 10.0 * std::log10(fast / spread + 1e-10), 1e-3);
  // A series without events gives 0s, not the log of the 1e-10 floor.
  const float none[512] = {};
  ModulationMeasures(none, table.values, measures);
  EXPECT_EQ(measures[1], 0.0f);
}

TEST(ClassOneFraction, SharesAmongPositiveValues) {
  const float mixed[] = {0, 1, 2, 1, 0, 2, 1, 0};
  EXPECT_EQ(ClassOneFraction(mixed, 8), 0.6f);
  const float none[] = {0, 0};
  EXPECT_EQ(ClassOneFraction(none, 2), 0.0f);
  EXPECT_EQ(ClassOneFraction(none, 0), 0.0f);
}

TEST(ProduceSection2, SilenceGivesZeros) {
  const RealTable table;
  auto state = ZeroState();
  state->ringPosition = 333;
  FeatureBlock block;
  for (float& v : block.values) v = 7.0f;
  ProduceSection2(*state, table.values, block);
  for (uint32_t i = 0; i < kBlockValues; ++i) {
    const bool ours = i >= kSection2 && i < kSection3;
    EXPECT_EQ(block.values[i], ours ? 0.0f : 7.0f) << i;
  }
}

TEST(ProduceSection2, OneGroupOfRegularClassOneEvents) {
  const RealTable table;
  auto state = ZeroState();
  // The window is the 512 positions from 300 on, wrapping at 639.
  state->ringPosition = 300;
  for (uint32_t t = 10; t < 512; t += 43) {
    const uint32_t p = (300 + t) % kHistory;
    state->classRow[1][p] = 1;
    state->probabilityRow[1][p] = t < 200 ? 0.75f : 0.85f;
    state->eventClassRow[p] = 1.0f;
    state->eventProbabilityRow[p] = 0.75f;
    state->eventRatioRow[p] = 0.25f;
  }
  // Records among the 128 newest positions lie outside the window.
  for (uint32_t p = 300 - 128; p < 300; p += 20) {
    state->classRow[0][p] = 2;
    state->classRow[1][p] = 2;
    state->eventClassRow[p] = 2.0f;
    state->eventRatioRow[p] = 0.9f;
  }
  FeatureBlock block = {};
  ProduceSection2(*state, table.values, block);
  const float* v = block.values;
  EXPECT_EQ(v[kEventsClass1Fraction], 1.0f);
  EXPECT_EQ(v[kEventsClass1ProbabilityMedian], 0.75f);
  EXPECT_EQ(v[kEventsProbabilityRatioMedian], 0.25f);
  EXPECT_EQ(v[kGroupClass1FractionMean], 0.25f);  // class-one share 1 in one group of four
  // The median of 5 x 0.75 and 7 x 0.85 in one group of four.
  EXPECT_EQ(v[kGroupClass1ProbabilityMedianMean], 0.85f * 0.25f);
  EXPECT_EQ(v[kGroupClass1LagFramesMean], 44.0f * 0.25f);
  EXPECT_GT(v[kGroupClass1LagStrengthMean], 0.0f);
  EXPECT_EQ(v[kGroupClass2LagStrengthMean], 0.0f);  // no class-2 events in the window
  EXPECT_EQ(v[kGroupClass2LagFramesMean], 0.0f);
  EXPECT_EQ(v[kGroupClass1FractionSpread], 0.5f);  // sqrt of the variance of 1, 0, 0, 0
  EXPECT_EQ(v[kGroupClass1LagFramesSpread], static_cast<float>(std::sqrt(484.0)));
  // Twelve events over 512 frames: half their mean as the class level.
  EXPECT_EQ(v[kGroupClassLevelMean], 12.0f / 512.0f * 0.5f * 0.25f);
  EXPECT_LT(v[kGroupClassModulation1_3HzDbMean], 0.0f);
}

// Every vector level against the plain form on random event records: per
// group a density of events (none, one, sparse, dense, every frame), classes
// 1..3, at ring positions whose window wraps and does not.
TEST(ProduceSection2, VectorLevelsMatchThePlainFormBitForBit) {
  const RealTable table;
  struct Case {
    uint32_t ringPosition;
    double density[kGroups];  // chance of an event per frame; < 0: a single event
  };
  const Case cases[] = {
      {0, {0.0, 0.0, 0.0, 0.0}},      {128, {0.02, 0.1, 0.3, 0.6}},
      {300, {-1.0, 0.0, 0.05, 1.0}},  {639, {0.5, 0.5, 0.01, 0.2}},
      {77, {0.15, -1.0, 0.9, 0.03}},
  };
  std::mt19937 random(99);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (const Case& c : cases) {
    auto state = ZeroState();
    state->ringPosition = c.ringPosition;
    for (uint32_t g = 0; g < kGroups; ++g) {
      for (uint32_t p = 0; p < kHistory; ++p) {
        const bool event = c.density[g] < 0.0 ? p == (c.ringPosition + 100) % kHistory
                                              : unit(random) < c.density[g];
        state->classRow[g][p] = event ? 1 + random() % 3 : 0;
        state->probabilityRow[g][p] = event ? unit(random) : 0.0f;
      }
    }
    for (uint32_t p = 0; p < kHistory; ++p) {
      if (unit(random) < 0.1f) {
        state->eventClassRow[p] = static_cast<float>(1 + random() % 2);
        state->eventProbabilityRow[p] = unit(random);
        state->eventRatioRow[p] = unit(random);
      }
    }
    FeatureBlock plain{};
    ProduceSection2(*state, table.values, plain, kSimdScalar);
    for (SimdLevel level : VectorLevels()) {
      FeatureBlock block{};
      ProduceSection2(*state, table.values, block, level);
      for (uint32_t v = kSection2; v < kSection3; ++v) {
        EXPECT_EQ(std::memcmp(&plain.values[v], &block.values[v], sizeof(float)), 0)
            << "value " << v << " level " << level << " ring " << c.ringPosition << ": "
            << plain.values[v] << " vs " << block.values[v];
      }
    }
  }
}

// Every vector level against the plain form on constructed event frames: the
// shortest and the longest lag, lags whose smoothing runs past the last lag,
// neighbouring and repeated lags, each as class 1 and as class 2.
TEST(ProduceSection2, VectorLevelsMatchThePlainFormOnConstructedLags) {
  const RealTable table;
  const std::vector<std::vector<uint32_t>> frames = {
      {0, 1},         {0, 511},         {5, 6, 7},        {0, 255, 511},   {100, 110, 120, 130},
      {3, 500, 505},  {0, 2, 4, 6, 8},  {10, 11, 400, 401}, {498, 511},    {7, 50, 93, 136, 179}};
  for (const auto& f : frames) {
    for (uint32_t eventClass : {1u, 2u}) {
      auto state = ZeroState();
      state->ringPosition = 450;
      for (uint32_t g = 0; g < kGroups; ++g) {
        for (uint32_t t : f) {
          const uint32_t p = (450 + t + g) % kHistory;
          state->classRow[g][p] = g == 3 ? 3 - eventClass : eventClass;
          state->probabilityRow[g][p] = 0.125f * static_cast<float>(t % 8);
        }
      }
      FeatureBlock plain{};
      ProduceSection2(*state, table.values, plain, kSimdScalar);
      for (SimdLevel level : VectorLevels()) {
        FeatureBlock block{};
        ProduceSection2(*state, table.values, block, level);
        for (uint32_t v = kSection2; v < kSection3; ++v) {
          EXPECT_EQ(std::memcmp(&plain.values[v], &block.values[v], sizeof(float)), 0)
              << "value " << v << " level " << level << " class " << eventClass << " frames "
              << f.front() << ".." << f.back();
        }
      }
    }
  }
}

// The vector square root of the modulation magnitudes against the plain
// form's float(sqrt(double(x))) on awkward inputs (all 2^32 floats are
// compared by the blocks_check program).
TEST(SqrtOfFour, AwkwardInputsMatchTheDoubleSquareRoot) {
  const float inputs[] = {0.0f,     -0.0f,   1e-45f,  1.1754942e-38f, 1.1754944e-38f, 2.0f,
                          3.4028235e38f, INFINITY, -INFINITY, -1.0f, -1e-45f, NAN,
                          0.99999994f, 1.0000001f, 4.0f, 1e-30f};
  static_assert(sizeof inputs / sizeof inputs[0] % 4 == 0, "whole groups of four");
  for (uint32_t i = 0; i < sizeof inputs / sizeof inputs[0]; i += 4) {
    float out[4];
    SqrtOfFour(inputs + i, out);
    for (uint32_t l = 0; l < 4; ++l) {
      const float want = static_cast<float>(std::sqrt(static_cast<double>(inputs[i + l])));
      EXPECT_EQ(std::memcmp(&out[l], &want, sizeof want), 0) << inputs[i + l];
    }
  }
}

}  // namespace
