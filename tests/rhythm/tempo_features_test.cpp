/*
 * Checks the path from tempo salience to long-term tempo: finding runs of strong filters, turning
 * a peak into a weighted tempo, writing the block's tempo values and histories, and feeding those
 * values into a decaying histogram. The first two steps are tried on bare arrays, the later ones
 * on a RhythmState that starts at zero. TempoPeakFeatures carries histories from block to block,
 * so its three blocks must run in the order written. UpdateTempoHistogram reads the slower tempo,
 * the faster tempo and the slower one's share, the same first three values that TempoPeakFeatures
 * writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "rhythm/rhythm_state.h"
#include "rhythm/tempo_features.h"
#include "rhythm/tempo_filters.h"
#include "tests/spectral/vector_levels.h"

namespace {

std::unique_ptr<RhythmState> ZeroState() {
  // Zero histories and indices matter here: the first block writes entry 0, and entries not yet
  // written must read as 0 so that the spreads leave them out.
  auto state = std::make_unique<RhythmState>();
  std::memset(state.get(), 0, sizeof(RhythmState));
  return state;
}

TEST(PickPeaks, CandidatesRunsAndTheTwoStrongest) {
  struct Case {
    const char* name;
    std::vector<float> x;
    uint32_t peaks;
    uint32_t strongest, second;  // indices; 99 = record left as it was
  };
  // In the last case the runs peak at 5, 9 and 1 (indices 2, 7 and 13). The 9 pushes the 5 down to
  // second, and the 1 raises the count to three without displacing either. With equal peaks a
  // later run must be strictly greater to take first place.
  const std::vector<Case> cases = {
      {"flat: nothing above the minimum", {3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 0, 99, 99},
      {"one candidate is no peak", {0, 0, 0, 5, 0, 0, 0, 0, 0, 0}, 0, 99, 99},
      {"two candidates in one run", {0, 0, 0, 5, 6, 0, 0, 0, 0, 0, 0, 0}, 1, 4, 99},
      {"plateau: first index of the run", {0, 0, 0, 0, 4, 4, 0, 0, 0, 0, 0, 0}, 1, 4, 99},
      {"two runs, later stronger", {0, 0, 0, 5, 0, 0, 0, 0, 7, 0, 0, 0}, 2, 8, 3},
      {"two runs, equal: earlier stays strongest", {0, 0, 5, 0, 0, 0, 0, 0, 5, 0, 0, 0}, 2, 2, 8},
      {"three runs, weakest counted but dropped",
       {0, 0, 5, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 1, 0, 0}, 3, 7, 2},
  };
  for (const Case& c : cases) {
    // The -1 values cannot come from these inputs, so finding them afterwards shows that a search
    // without peaks wrote neither strength.
    PeakRecord record{-1.0f, 99, -1.0f, 99};
    if (c.peaks > 0) record = PeakRecord{};
    const uint32_t n = static_cast<uint32_t>(c.x.size());
    EXPECT_EQ(PickPeaks(c.x.data(), n, 8, &record), c.peaks) << c.name;
    if (c.peaks == 0) {
      EXPECT_EQ(record.strongest, -1.0f) << c.name;
      EXPECT_EQ(record.second, -1.0f) << c.name;
      continue;
    }
    EXPECT_EQ(record.strongestIndex, c.strongest) << c.name;
    EXPECT_EQ(record.strongest, c.x[c.strongest]) << c.name;
    // With a single run there is no runner-up, and its strength must read 0 so that the
    // slower-tempo share can come out as 0.
    if (c.second == 99) {
      EXPECT_EQ(record.second, 0.0f) << c.name;
    } else {
      EXPECT_EQ(record.secondIndex, c.second) << c.name;
      EXPECT_EQ(record.second, c.x[c.second]) << c.name;
    }
  }
}

TEST(PeakCentroid, UsesOnlyTheFiltersThatExist) {
  std::vector<float> salience(kTempoFilters, 1.0f);
  struct Case {
    uint32_t index, lo, hi;
  };
  // The window is two filters to each side, cut at 0 and 71. Index 1 therefore covers filters 0 to
  // 3 and weighs 4, while index 30 has the full five.
  for (const Case& c : {Case{0, 0, 2}, Case{1, 0, 3}, Case{30, 28, 32}, Case{70, 68, 71},
                        Case{71, 69, 71}}) {
    float tempo = 0.0f, weight = 0.0f;
    PeakCentroid(salience.data(), c.index, &tempo, &weight);
    // With every salience at 1 the weighted mean becomes a plain mean of the tempi, and the weight
    // equals the number of filters used.
    double sum = 0.0;
    for (uint32_t k = c.lo; k <= c.hi; ++k) sum += kTempoBpm[k];
    EXPECT_EQ(weight, static_cast<float>(c.hi - c.lo + 1)) << c.index;
    EXPECT_NEAR(tempo, sum / (c.hi - c.lo + 1), 1e-4) << c.index;
  }
}

// Three blocks on one state: equal peaks (the faster one dominates at share
// 0.5), a stronger slow peak, and a single peak.
TEST(TempoPeakFeatures, TempiShareHistoriesAndSpreads) {
  auto state = ZeroState();
  float v[6];
  const float fast = kTempoBpm[20];
  const float slow = kTempoBpm[50];

  // Each peak is a lone filter with silent neighbours, so its centroid is exactly that filter's
  // tempo and can be compared for equality. Tempi fall as the index rises, which makes filter 50
  // the slow one.
  state->tempoSalience[20] = 1.0f;
  state->tempoSalience[50] = 1.0f;
  TempoPeakFeatures(state.get(), v);
  EXPECT_EQ(v[0], slow);
  EXPECT_EQ(v[1], fast);
  EXPECT_EQ(v[2], 0.5f);
  EXPECT_EQ(state->dominantTempoHistory[0], fast);
  EXPECT_EQ(state->otherTempoHistory[0], slow);
  EXPECT_EQ(state->dominanceHistory[0], 0.5f);
  EXPECT_EQ(v[3], 0.0f);  // one positive entry per history so far
  EXPECT_EQ(v[5], 0.0f);

  // The slow share becomes 3 / (3 + 1) = 0.75, so the slow tempo now enters the dominant history
  // and the two histories swap roles.
  state->tempoSalience[50] = 3.0f;
  TempoPeakFeatures(state.get(), v);
  EXPECT_EQ(v[0], slow);
  EXPECT_EQ(v[1], fast);
  EXPECT_EQ(v[2], 0.75f);
  EXPECT_EQ(state->dominantTempoHistory[1], slow);
  EXPECT_EQ(state->otherTempoHistory[1], fast);
  EXPECT_EQ(state->dominanceHistory[1], 0.75f);
  // Two entries a and b: the sample deviation is |a - b| / sqrt(2).
  EXPECT_NEAR(v[3], (fast - slow) / std::sqrt(2.0), 1e-3);
  EXPECT_NEAR(v[4], (fast - slow) / std::sqrt(2.0), 1e-3);
  EXPECT_NEAR(v[5], 0.25 / std::sqrt(2.0), 1e-6);

  std::memset(state->tempoSalience, 0, sizeof state->tempoSalience);
  // Two equal neighbours form one run whose first index, 40, is the peak; the centroid then lies
  // midway between the tempi of filters 40 and 41.
  state->tempoSalience[40] = 2.0f;
  state->tempoSalience[41] = 2.0f;
  TempoPeakFeatures(state.get(), v);
  float single = 0.0f, weight = 0.0f;
  PeakCentroid(state->tempoSalience, 40, &single, &weight);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], single);
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(state->dominantTempoHistory[2], single);
  EXPECT_EQ(state->otherTempoHistory[2], 0.0f);
  // Dominance is the larger of the two shares, so a slow share of 0 is stored as 1.
  EXPECT_EQ(state->dominanceHistory[2], 1.0f);
  EXPECT_EQ(state->tempoHistoryIndex, 3u);
  // The zero in the other-tempo history is left out of its spread.
  EXPECT_NEAR(v[4], (fast - slow) / std::sqrt(2.0), 1e-3);
}

TEST(UpdateTempoHistogram, PeakOfTheSmoothedHistogramIsTheLongTermTempo) {
  struct Case {
    const char* name;
    float v63, v64, v65;
    uint32_t presetBin;  // 0 = none
    uint32_t expected;
  };
  // Bin b stands for tempo b + 1, hence 120 from bin 119. With tempi 59.7 and 119.6 and share 0.3,
  // bin 60 BPM gets 0.3 and bin 120 BPM gets 0.7, so 120 wins; share 0.8 reverses that.
  const std::vector<Case> cases = {
      {"empty: flat, not searched", 0.0f, 0.0f, 0.0f, 0, 0},
      {"mass in bin 119", 0.0f, 0.0f, 0.0f, 119, 120},
      {"mass in bin 50", 0.0f, 0.0f, 0.0f, 50, 51},
      {"mass in bin 322", 0.0f, 0.0f, 0.0f, 322, 323},
      {"single peak rounds half up", 0.0f, 120.5f, 0.0f, 0, 121},
      {"single peak just below half", 0.0f, 120.49f, 0.0f, 0, 120},
      {"faster tempo takes 1 - share", 59.7f, 119.6f, 0.3f, 0, 120},
      {"slower tempo takes the share", 59.7f, 119.6f, 0.8f, 0, 60},
  };
  for (const Case& c : cases) {
    auto state = ZeroState();
    if (c.presetBin) state->tempoHistogram[c.presetBin] = 1.0f;
    const float v[3] = {c.v63, c.v64, c.v65};
    UpdateTempoHistogram(state.get(), v);
    EXPECT_EQ(state->longTermTempo, c.expected) << c.name;
    if (c.presetBin) {
      // One call decays the preset 1.0 by this factor, and tempi of 0 must add nothing to the bin.
      EXPECT_EQ(state->tempoHistogram[c.presetBin], 0.90212f) << c.name;
    }
  }
}

// Every vector level against the plain form on a random histogram, with
// subnormal bins whose decay rounds, over several blocks.
TEST(UpdateTempoHistogram, VectorLevelsMatchThePlainFormBitForBit) {
  auto plain = ZeroState();
  uint32_t noise = 31337;
  for (uint32_t b = 0; b < kTempoHistogramBins; ++b) {
    // The unsigned product wraps modulo 2^32, giving the same bins on each run.
    noise = noise * 1664525u + 1013904223u;
    plain->tempoHistogram[b] = b % 7 == 0 ? 3e-42f * static_cast<float>(b)
                                          : static_cast<float>(noise >> 8) * 1e-7f;
  }
  for (SimdLevel level : VectorLevels()) {
    auto state = ZeroState();
    std::memcpy(state->tempoHistogram, plain->tempoHistogram, sizeof state->tempoHistogram);
    // Both states restart from the same bins for each level, so a mismatch at one level cannot
    // carry into the next.
    auto reference = ZeroState();
    std::memcpy(reference->tempoHistogram, plain->tempoHistogram, sizeof state->tempoHistogram);
    const float blocks[3][3] = {{59.7f, 119.6f, 0.3f}, {0.0f, 88.2f, 0.0f}, {140.0f, 141.0f, 0.6f}};
    for (const auto& v : blocks) {
      UpdateTempoHistogram(reference.get(), v, kSimdScalar);
      UpdateTempoHistogram(state.get(), v, level);
      // Comparing bytes also catches differences that float equality would hide, such as the sign
      // of a zero.
      EXPECT_EQ(std::memcmp(reference->tempoHistogram, state->tempoHistogram,
                            sizeof state->tempoHistogram), 0) << "level " << level;
      EXPECT_EQ(reference->longTermTempo, state->longTermTempo) << "level " << level;
    }
  }
}

}  // namespace
