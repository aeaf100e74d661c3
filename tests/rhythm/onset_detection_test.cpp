#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "format/feature_block.h"
#include "rhythm/onset_detection.h"
#include "rhythm/rhythm_state.h"
#include "tests/spectral/vector_levels.h"

namespace {

std::unique_ptr<RhythmState> ZeroState() {
  auto state = std::make_unique<RhythmState>();
  std::memset(state.get(), 0, sizeof(RhythmState));
  return state;
}

bool AllZero(const float* values, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (values[i] != 0.0f) return false;
  }
  return true;
}

// A whole session of silence, with the block chain every 64 frames and section 4
// from frame 384 on: the profile settles at the weights alone and nothing fires.
TEST(RhythmSilence, ProfileSettlesAndNothingEverFires) {
  auto state = ZeroState();
  const float bands[kBands] = {};
  float profile[kGroups];
  float onsets[kGroups];
  const uint32_t frames = 1500;
  uint32_t blocks = 0;
  for (uint32_t frame = 1; frame <= frames; ++frame) {
    AnalyseRhythmFrame(bands, state.get(), profile, onsets);
    for (uint32_t g = 0; g < kGroups; ++g) ASSERT_EQ(onsets[g], 0.0f) << "frame " << frame;
    if (frame % kFramesPerBlock != 0) continue;
    PrepareRhythmBlock(state.get());
    if (frame < kFirstBlockFrame) continue;
    FeatureBlock block{};
    float* v = &block.values[63];
    TempoPeakFeatures(state.get(), v);
    UpdateTempoHistogram(state.get(), v);
    OnsetRegularityFeatures(state.get(), v);
    ++blocks;
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(v[i], 0.0f) << "value " << 63 + i;
    EXPECT_EQ(state->longTermTempo, 0u);
  }
  const float expected[kGroups] = {0.4470f, 0.7009f, 0.9920f, 1.2770f};
  for (uint32_t g = 0; g < kGroups; ++g) EXPECT_NEAR(profile[g], expected[g], 5e-5f);

  EXPECT_EQ(state->onsetHistoryIndex, frames % kHistory);
  EXPECT_TRUE(AllZero(&state->onsetHistory[0][0], kGroups * kHistory));
  EXPECT_TRUE(AllZero(&state->tempoFilterRing[0][0][0], kGroups * kTempoRingRows * kTempoFilters));
  EXPECT_TRUE(AllZero(&state->tempoEnergySlots[0][0][0], kGroups * kTempoSlots * kTempoFilters));
  EXPECT_TRUE(AllZero(state->tempoSalience, kTempoFilters));
  EXPECT_TRUE(AllZero(state->tempoHistogram, kTempoHistogramBins));
  // Every written block stores tempi 0, 0 and dominance 1.
  const uint32_t written = blocks < 8 ? blocks : 8;
  for (uint32_t j = 0; j < 8; ++j) {
    EXPECT_EQ(state->dominantTempoHistory[j], 0.0f);
    EXPECT_EQ(state->otherTempoHistory[j], 0.0f);
    EXPECT_EQ(state->dominanceHistory[j], j < written ? 1.0f : 0.0f);
  }
  EXPECT_EQ(state->tempoHistoryIndex, blocks % 8);
}

// Group 0 rises by about 1.2 per frame: one rising frame stays below the 1.3117
// threshold, two in a row exceed it against the smallest of the last three
// levels. Only the first frame above is an onset; a new one needs a frame at or
// below the threshold in between.
TEST(DetectOnsets, MarksOnlyTheRisingEdgeOfEachRun) {
  auto state = ZeroState();
  float bands[kBands] = {};
  float energy = 1000.0f;
  for (uint32_t i = 0; i < 6; ++i) bands[i] = energy;
  float profile[kGroups];
  float onsets[kGroups];

  // 'r' rises the group-0 energy so its level grows ~1.2x; '-' holds it.
  const char* plan = "------rrrrrr---rrr-r--";
  std::vector<float> seen;
  for (const char* c = plan; *c; ++c) {
    if (*c == 'r') energy *= 1.613f;
    for (uint32_t i = 0; i < 6; ++i) bands[i] = energy;
    AnalyseRhythmFrame(bands, state.get(), profile, onsets);
    seen.push_back(onsets[0]);
    for (uint32_t g = 1; g < kGroups; ++g) EXPECT_EQ(onsets[g], 0.0f);
  }
  //                              "------rrrrrr---rrr-r--"
  const char* expected = ".......1........1.....";
  for (size_t f = 0; f < seen.size(); ++f) {
    EXPECT_EQ(seen[f], expected[f] == '1' ? 1.0f : 0.0f) << "frame " << f;
    // The history holds the same markers, in the position each frame wrote.
    EXPECT_EQ(state->onsetHistory[0][f], seen[f]);
  }
}

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The exact compression gives the library's bits on awkward inputs at every
// level (make mathcheck covers all 2^32): zeros, subnormals, 1 and its
// neighbours, powers of two, huge values, infinities, NaNs and negatives, and
// band levels whose power lies within 2^-47 of a float rounding boundary,
// which the vector lanes must leave to the library.
TEST(UpdateProfile, ExactCompressionMatchesTheLibraryOnAwkwardInputs) {
  const float inf = std::numeric_limits<float>::infinity();
  const float awkward[kBands] = {
      0.0f, -0.0f, FromBits(1), FromBits(0x007fffff), 1.17549435e-38f, 1.0f, 0.99999994f,
      1.00000012f, 2.0f, 0.5f, 1024.0f, 3.0517578e-05f, 0.042546336f, 2.922502f, 6.0e4f,
      1.0e30f, 3.40282347e38f, inf, -inf, -1.0f, -2.5f, std::numeric_limits<float>::quiet_NaN(),
      FromBits(0xffc00000), FromBits(0x7f800001)};
  const uint32_t nearBoundary[] = {0x3d65c516, 0x3d97a967, 0x3e280d15, 0x3e807c8b,
                                   0x3ef7d3ff, 0x41684003};
  float closeCalls[kBands];
  for (uint32_t i = 0; i < kBands; ++i) {
    closeCalls[i] = i % 4 == 0 ? 0.1f * static_cast<float>(i + 1) : FromBits(nearBoundary[i % 6]);
  }
  for (const float* inputs : {awkward, static_cast<const float*>(closeCalls)}) {
    for (SimdLevel level : VectorLevels()) {
      float out[kBands];
      ExactCompressionBands(inputs, out, level);
      for (size_t i = 0; i < kBands; ++i) {
        const float call = static_cast<float>(std::pow(static_cast<double>(inputs[i]), 0.38121));
        EXPECT_EQ(std::memcmp(&out[i], &call, sizeof call), 0) << inputs[i] << " level " << level;
      }
    }
  }
}

// Random band energies (silence, steps and huge values among them): every
// level leaves the same bits in the whole rhythm state, frame after frame.
TEST(AnalyseRhythmFrame, VectorLevelsMatchThePlainFormBitForBit) {
  std::mt19937 rng(11u);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> frames;
  for (uint32_t t = 0; t < 400; ++t) {
    std::vector<float> bands(kBands, 0.0f);
    if (t % 13 != 0) {
      const float level = (t / 20) % 2 == 0 ? 1e3f : 1e7f;  // steps make onsets
      for (float& b : bands) b = rng() % 50 == 0 ? 1e35f * unit(rng) : level * unit(rng);
    }
    frames.push_back(bands);
  }
  std::vector<std::unique_ptr<RhythmState>> runs;
  for (SimdLevel level : VectorLevels()) {
    auto state = ZeroState();
    float profile[kGroups];
    float onsets[kGroups];
    for (size_t t = 0; t < frames.size(); ++t) {
      AnalyseRhythmFrame(frames[t].data(), state.get(), profile, onsets, level);
      if (t % kFramesPerBlock == kFramesPerBlock - 1) PrepareRhythmBlock(state.get());
    }
    runs.push_back(std::move(state));
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(std::memcmp(runs[0].get(), runs[i].get(), sizeof(RhythmState)), 0) << "level " << i;
  }
}

}  // namespace
