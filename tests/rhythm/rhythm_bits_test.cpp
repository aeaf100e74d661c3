// The rhythm stage must give the same bits in every build: a fixed synthetic
// band sequence through the whole stage, digested.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "format/block_values.h"
#include "format/feature_block.h"
#include "rhythm/rhythm_state.h"

namespace {

struct Digest {
  uint64_t h = 1469598103934665603ull;
  void Add(const void* data, size_t bytes) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < bytes; ++i) h = (h ^ p[i]) * 1099511628211ull;
  }
};

// Noise-floor bands with accented bursts in a swung pattern of 29 and 24 frames,
// the accents louder in the high groups every fourth beat.
void SyntheticBands(uint32_t frame, uint32_t* noise, float* bands) {
  const uint32_t cycle = frame % 53;
  const bool hit = cycle == 0 || cycle == 29;
  const bool accent = frame % 212 == 0;
  for (uint32_t i = 0; i < kBands; ++i) {
    *noise = *noise * 1664525u + 1013904223u;
    const float floor = static_cast<float>(*noise >> 9) * (1.0f / 8388608.0f) * 40.0f;
    float burst = 0.0f;
    if (hit) burst = 20000.0f + 500.0f * static_cast<float>(i);
    if (accent && i >= 12) burst *= 4.0f;
    bands[i] = floor + burst;
  }
}

TEST(RhythmBits, SyntheticSessionDigest) {
  auto state = std::make_unique<RhythmState>();
  std::memset(state.get(), 0, sizeof(RhythmState));
  Digest frames, blocks;
  uint32_t noise = 99;
  for (uint32_t frame = 1; frame <= 3000; ++frame) {
    float bands[kBands], profile[kGroups], onsets[kGroups];
    SyntheticBands(frame, &noise, bands);
    AnalyseRhythmFrame(bands, state.get(), profile, onsets);
    frames.Add(profile, sizeof profile);
    frames.Add(onsets, sizeof onsets);
    if (frame % kFramesPerBlock != 0) continue;
    PrepareRhythmBlock(state.get());
    blocks.Add(state->tempoSalience, sizeof state->tempoSalience);
    if (frame < kFirstBlockFrame) continue;
    FeatureBlock block{};
    TempoPeakFeatures(state.get(), &block.values[kSection4]);
    UpdateTempoHistogram(state.get(), &block.values[kSection4]);
    OnsetRegularityFeatures(state.get(), &block.values[kSection4]);
    blocks.Add(&block.values[kSection4], (kBlockValues - kSection4) * sizeof(float));
    blocks.Add(&state->longTermTempo, sizeof state->longTermTempo);
  }
  // Recorded from the 64-bit build and checked equal in the 32-bit one.
  EXPECT_EQ(frames.h, 9907174432838439130ull);
  EXPECT_EQ(blocks.h, 4232949823257456196ull);
}

}  // namespace
