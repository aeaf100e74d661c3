#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "engine/analysis_core.h"
#include "engine/extractor.h"
#include "engine/session.h"
#include "rhythm/rhythm_state.h"
#include "rhythm/tempo_filters.h"
#include "tests/spectral/vector_levels.h"

namespace {

std::unique_ptr<RhythmState> ZeroState() {
  auto state = std::make_unique<RhythmState>();
  std::memset(state.get(), 0, sizeof(RhythmState));
  return state;
}

// Writes this frame's markers as the onset stage does, then runs the filter steps.
void FilterFrame(RhythmState* state, const float* markers) {
  const uint32_t p = state->onsetHistoryIndex;
  for (uint32_t g = 0; g < kGroups; ++g) state->onsetHistory[g][p] = markers[g];
  state->onsetHistoryIndex = (p + 1) % kHistory;
  RunTempoFilters(state);
  AccumulateTempoEnergy(state);
}

// Values that stress a lane: signed zeros, subnormals, huge and infinite values.
float AwkwardOrRandom(std::mt19937& rng) {
  static const float kAwkward[] = {0.0f, -0.0f, 1.0f, -1.0f, 1e-40f, -1e-42f, 3e38f, -3e38f,
                                   std::numeric_limits<float>::infinity(), 1.17549435e-38f};
  const uint32_t pick = rng() % 64;
  if (pick < 10) return kAwkward[pick];
  return std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng);
}

// From the same random ring, energies and markers, every level writes the
// same bits into every row and slot, frame after frame past the ring's wrap
// (every ring position, so every filter's comb rows straddle it once), in
// two steps and in the one-pass form.
TEST(RunTempoFilters, VectorLevelsMatchThePlainFormBitForBit) {
  std::mt19937 rng(20261222u);
  auto start = ZeroState();
  for (auto& row : start->tempoFilterRing)
    for (auto& filter : row)
      for (float& v : filter) v = AwkwardOrRandom(rng);
  for (auto& slot : start->tempoEnergySlots)
    for (auto& filter : slot)
      for (float& v : filter) v = std::uniform_real_distribution<float>(0.0f, 100.0f)(rng);
  // Stretches of 32 frames without any marker alternate with busy ones.
  for (auto& group : start->onsetHistory) {
    for (uint32_t i = 0; i < kHistory; ++i) {
      const float busy = rng() % 3 == 0 ? 1.0f : (rng() % 5 == 0 ? AwkwardOrRandom(rng) : 0.0f);
      group[i] = (i / 32) % 2 == 0 ? 0.0f : busy;
    }
  }
  start->tempoFilterRingIndex = 101;
  start->onsetHistoryIndex = 630;
  std::vector<std::unique_ptr<RhythmState>> runs;
  for (SimdLevel level : VectorLevels()) {
    for (bool onePass : {false, true}) {
      auto state = ZeroState();
      std::memcpy(state.get(), start.get(), sizeof(RhythmState));
      for (uint32_t t = 0; t < 230; ++t) {
        state->onsetHistoryIndex = (state->onsetHistoryIndex + 1) % kHistory;
        if (onePass) {
          RunTempoFiltersWithEnergy(state.get(), level);
        } else {
          RunTempoFilters(state.get(), level);
          AccumulateTempoEnergy(state.get(), level);
        }
      }
      runs.push_back(std::move(state));
    }
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(std::memcmp(runs[0].get(), runs[i].get(), sizeof(RhythmState)), 0)
        << "level " << i / 2 << (i % 2 == 1 ? ", one pass" : "");
  }
}

TEST(TempoBpm, MatchesThePeriodsOfTheBank) {
  EXPECT_EQ(kTempoBpm[0], 322.99805f);
  EXPECT_EQ(kTempoBpm[56], 71.77734f);
  EXPECT_EQ(kTempoBpm[57], 69.83742f);
  EXPECT_EQ(kTempoBpm[71], 50.66636f);
  EXPECT_EQ(TempoPeriod(27), 43u);
  for (uint32_t k = 1; k < kTempoFilters; ++k) EXPECT_LT(kTempoBpm[k], kTempoBpm[k - 1]);
}

TEST(TempoFilterTable, CombTapsAreTheSinglePrecisionProducts) {
  for (uint32_t k = 0; k < kTempoFilters; ++k) {
    const TempoFilterCoefficients& c = kTempoFilterTable[k];
    volatile float g = c.g;  // keep the product a run-time float multiplication
    EXPECT_EQ(c.gA1, g * c.a1) << k;
    EXPECT_EQ(c.gA2, g * c.a2) << k;
    EXPECT_EQ(c.period, TempoPeriod(k));
  }
  EXPECT_EQ(kTempoFilterTable[0].b0, 0.29410362f);
  EXPECT_EQ(kTempoFilterTable[71].g, 0.36923704f);
}

// One marker in group 2: 128 frames later every filter of that group answers
// with its impulse response, which must match the cascade of the resonator and
// a feedback comb of lag N computed in double. The other groups stay silent.
TEST(RunTempoFilters, ImpulseResponseIsResonatorThenComb) {
  auto state = ZeroState();
  const uint32_t frames = 700;  // past the wrap of both rings
  const uint32_t onsetFrame = 5;
  std::vector<std::vector<double>> u(kTempoFilters, std::vector<double>(frames, 0.0));
  std::vector<std::vector<double>> y = u;
  std::vector<double> energy(kTempoFilters, 0.0);
  for (uint32_t t = 0; t < frames; ++t) {
    const float markers[kGroups] = {0.0f, 0.0f, t == onsetFrame ? 1.0f : 0.0f, 0.0f};
    FilterFrame(state.get(), markers);
    const uint32_t row = (state->tempoFilterRingIndex + kTempoRingRows - 1) % kTempoRingRows;
    for (uint32_t k = 0; k < kTempoFilters; ++k) {
      const TempoFilterCoefficients& c = kTempoFilterTable[k];
      auto x = [&](int64_t i) { return i - 128 == onsetFrame ? 1.0 : 0.0; };
      auto at = [&](const std::vector<double>& s, int64_t i) { return i >= 0 ? s[i] : 0.0; };
      const int64_t i = t;
      u[k][t] = c.b0 * x(i) + c.b1 * x(i - 1) - c.a1 * at(u[k], i - 1) - c.a2 * at(u[k], i - 2);
      y[k][t] = u[k][t] + c.g * at(y[k], i - c.period);
      if (t < 512) energy[k] += y[k][t] * y[k][t];
      const float got = state->tempoFilterRing[row][k][2];
      ASSERT_NEAR(got, y[k][t], 2e-6) << "filter " << k << " frame " << t;
      if (t < 128 + onsetFrame) {
        ASSERT_EQ(got, 0.0f);
      }
      for (uint32_t g : {0u, 1u, 3u}) ASSERT_EQ(state->tempoFilterRing[row][k][g], 0.0f);
    }
    if (t == 511) {
      for (uint32_t k = 0; k < kTempoFilters; ++k) {
        EXPECT_NEAR(state->tempoEnergySlots[0][k][2], energy[k], 1e-5 * energy[k]) << k;
      }
    }
  }
}

// A train of markers every 43 frames: the filter of period 43 gathers the most
// energy and the salience peaks there.
TEST(PrepareRhythmBlock, OnsetTrainPeaksAtItsPeriod) {
  auto state = ZeroState();
  for (uint32_t t = 1; t <= 1280; ++t) {
    const float m = t % 43 == 0 ? 1.0f : 0.0f;
    const float markers[kGroups] = {m, m, 0.0f, 0.0f};
    FilterFrame(state.get(), markers);
    if (t % kFramesPerBlock == 0) PrepareRhythmBlock(state.get());
  }
  uint32_t best = 0;
  for (uint32_t k = 1; k < kTempoFilters; ++k) {
    if (state->tempoSalience[k] > state->tempoSalience[best]) best = k;
  }
  EXPECT_EQ(TempoPeriod(best), 43u);
  for (uint32_t k = 0; k < kTempoFilters; ++k) EXPECT_GE(state->tempoSalience[k], 0.0f);
}

// Slots are summed over all eight, the trend of a straight line cancels it, and
// the block point moves to the next slot and clears it.
TEST(PrepareRhythmBlock, LinearEnergyCancelsAndSlotRotates) {
  auto state = ZeroState();
  state->tempoEnergySlotIndex = 7;
  for (uint32_t g = 0; g < kGroups; ++g) {
    for (uint32_t s = 0; s < kTempoSlots; ++s) {
      for (uint32_t k = 0; k < kTempoFilters; ++k) {
        state->tempoEnergySlots[s][k][g] = 0.125f * static_cast<float>(100 + 3 * k);
      }
    }
  }
  // A spike in one slot of group 1 stands out above its neighbours.
  state->tempoEnergySlots[3][40][1] += 80.0f;
  PrepareRhythmBlock(state.get());
  for (uint32_t k = 0; k < kTempoFilters; ++k) {
    if (k >= 31 && k <= 49) continue;
    EXPECT_NEAR(state->tempoSalience[k], 0.0f, 1e-4f) << k;
  }
  // The spike keeps (1 - 10/100) of itself after its own triangular average.
  EXPECT_NEAR(state->tempoSalience[40], 80.0f * 0.9f * 0.9697f * 0.25f, 1e-3f);
  EXPECT_EQ(state->tempoSalience[39], 0.0f);  // neighbours fall below their trend
  EXPECT_EQ(state->tempoEnergySlotIndex, 0u);
  for (uint32_t g = 0; g < kGroups; ++g) {
    for (uint32_t k = 0; k < kTempoFilters; ++k) {
      EXPECT_EQ(state->tempoEnergySlots[0][k][g], 0.0f);
      EXPECT_NE(state->tempoEnergySlots[1][k][g], 0.0f);
    }
  }
}

// Random slot energies (zeros, subnormals, huge values among them): every
// level gives the same salience and slots, block after block.
TEST(PrepareRhythmBlock, VectorLevelsMatchThePlainFormBitForBit) {
  std::mt19937 rng(5u);
  auto start = ZeroState();
  for (auto& slot : start->tempoEnergySlots)
    for (auto& filter : slot)
      for (float& v : filter) {
        const uint32_t pick = rng() % 16;
        const float spread = std::ldexp(std::uniform_real_distribution<float>(1.0f, 2.0f)(rng),
                                        static_cast<int>(rng() % 40) - 10);
        v = pick == 0 ? 0.0f : (pick == 1 ? 1e-41f : (pick == 2 ? 3e37f : spread));
      }
  std::vector<std::unique_ptr<RhythmState>> runs;
  for (SimdLevel level : VectorLevels()) {
    auto state = ZeroState();
    std::memcpy(state.get(), start.get(), sizeof(RhythmState));
    for (uint32_t block = 0; block < 10; ++block) {
      PrepareRhythmBlock(state.get(), level);
      for (uint32_t k = 0; k < kTempoFilters; ++k)
        for (uint32_t g = 0; g < kGroups; ++g)
          state->tempoEnergySlots[state->tempoEnergySlotIndex][k][g] =
              static_cast<float>((37 * k + 11 * g + 5 * block) % 5000) * 0.37f;
    }
    runs.push_back(std::move(state));
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(std::memcmp(runs[0].get(), runs[i].get(), sizeof(RhythmState)), 0) << "level " << i;
  }
}

// Reference: out[j] = sum over |d| < L of (L - |d|) x[j + d] / L^2 with
// point-reflected ends, in double.
double TriangularReference(const std::vector<float>& x, uint32_t L, uint32_t j) {
  const int64_t n = static_cast<int64_t>(x.size());
  auto ext = [&](int64_t i) -> double {
    if (i < 0) return 2.0 * x[0] - x[-i];
    if (i >= n) return 2.0 * x[n - 1] - x[2 * (n - 1) - i];
    return x[i];
  };
  double acc = 0.0;
  for (int64_t d = -static_cast<int64_t>(L) + 1; d < static_cast<int64_t>(L); ++d) {
    acc += static_cast<double>(L - std::llabs(d)) * ext(static_cast<int64_t>(j) + d);
  }
  return acc / (static_cast<double>(L) * L);
}

TEST(SmoothTriangular, StraightLinePassesUnchangedEndsIncluded) {
  struct Case {
    uint32_t n, L;
    float tolerance;
  };
  // L = 8 divides by 64 and stays exact on integers; the others round.
  for (const Case& c : {Case{72, 8, 0.0f}, Case{72, 10, 2e-4f}, Case{350, 38, 2e-3f}}) {
    std::vector<float> x(c.n);
    for (uint32_t i = 0; i < c.n; ++i) x[i] = 5.0f + 3.0f * static_cast<float>(i);
    std::vector<float> out(c.n);
    SmoothTriangular(x.data(), c.n, c.L, out.data());
    for (uint32_t i = 0; i < c.n; ++i) {
      EXPECT_NEAR(out[i], x[i], c.tolerance) << "n " << c.n << " L " << c.L << " i " << i;
    }
  }
}

TEST(SmoothTriangular, MatchesTheCentredTriangleInPlace) {
  for (uint32_t L : {2u, 10u, 38u}) {
    const uint32_t n = 72;
    std::vector<float> x(n);
    for (uint32_t i = 0; i < n; ++i) x[i] = static_cast<float>((i * 37) % 11) + 0.01f * i * i;
    std::vector<float> out = x;
    SmoothTriangular(out.data(), n, L, out.data());
    for (uint32_t j = 0; j < n; ++j) {
      EXPECT_NEAR(out[j], TriangularReference(x, L, j), 1e-4) << "L " << L << " j " << j;
    }
  }
}

// Every core, whatever address the allocator hands out (spacers of several
// sizes move it once the allocator serves cores from its heap), has its
// filter ring on a 32-byte boundary and starts zero-filled; each is released
// whole (the sanitizer build checks).
TEST(CreateAnalysisCore, FilterRingStartsOnA32ByteBoundary) {
  std::vector<AnalysisCore*> cores;
  std::vector<void*> spacers;
  for (size_t spacer = 0; spacer < 64; spacer += 8) {
    spacers.push_back(std::malloc(spacer + 1));
    AnalysisCore* core = nullptr;
    ASSERT_EQ(CreateAnalysisCore(&core), kEngineOk);
    cores.push_back(core);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(core->rhythm.tempoFilterRing) % 32, 0u);
    EXPECT_TRUE(std::all_of(&core->rhythm.tempoFilterRing[0][0][0],
                            &core->rhythm.tempoFilterRing[0][0][0] +
                                sizeof core->rhythm.tempoFilterRing / sizeof(float),
                            [](float v) { return v == 0.0f; }));
    EXPECT_EQ(core->events.ringPosition, 0u);
  }
  for (AnalysisCore* core : cores) ReleaseAnalysisCore(core);
  for (void* spacer : spacers) std::free(spacer);
  ReleaseAnalysisCore(nullptr);
}

}  // namespace
