#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "format/block_values.h"
#include "engine/analysis_core.h"
#include "engine/extractor.h"
#include "format/feature_block.h"
#include "engine/frame_driver.h"
#include "engine/session.h"
#include "rhythm/rhythm_state.h"
#include "tests/support/test_signals.h"

namespace {

using testsignals::ClickTrain;

struct BlockTrace {
  std::vector<uint32_t> longTermTempo;
  std::vector<FeatureBlock> blocks;
  uint32_t onsetsPerGroup[kGroups] = {};  // over the newest 640 frames at the end
};

// Drives the frame driver directly on 11025 Hz samples.
BlockTrace RunEngine(const std::vector<int16_t>& pcm) {
  BlockTrace trace;
  AnalysisCore* core = nullptr;
  if (CreateAnalysisCore(&core) != kEngineOk) return trace;
  float slice[kHop];
  for (size_t off = 0; off + kHop <= pcm.size(); off += kHop) {
    for (uint32_t i = 0; i < kHop; ++i) slice[i] = static_cast<float>(pcm[off + i]);
    FeatureBlock block;
    SliceStatus status{};
    RunSlice(core, slice, &block, &status);
    if (status.blockReady) {
      trace.blocks.push_back(block);
      trace.longTermTempo.push_back(core->rhythm.longTermTempo);
    }
  }
  for (uint32_t g = 0; g < kGroups; ++g) {
    for (uint32_t i = 0; i < kHistory; ++i) {
      trace.onsetsPerGroup[g] += core->rhythm.onsetHistory[g][i] > 0.0f ? 1 : 0;
    }
  }
  ReleaseAnalysisCore(core);
  return trace;
}

// The tempo the block names as dominant: the slower one when it holds more
// than half of the salience of the two peaks.
float DominantTempo(const FeatureBlock& block) {
  const float* v = block.values;
  return v[kTempoSlowShare] > 0.5f ? v[kTempoSlowBpm] : v[kTempoFastBpm];
}

// Clicks fire an onset in every band group, the histogram settles on the click
// tempo from the first blocks on, and the marks of the onset curve fall one
// beat period apart.
TEST(ClickTrain, LongTermTempoFollowsTheClicks) {
  for (uint32_t bpm : {120u, 90u}) {
    const BlockTrace t = RunEngine(ClickTrain(11025, bpm, 60.0));
    ASSERT_GT(t.blocks.size(), 60u);
    const uint32_t clicksInHistory = static_cast<uint32_t>(640.0 / (86.13 * 60.0 / bpm));
    for (uint32_t g = 0; g < kGroups; ++g) {
      EXPECT_GE(t.onsetsPerGroup[g], clicksInHistory) << bpm << " BPM, group " << g;
      EXPECT_LE(t.onsetsPerGroup[g], clicksInHistory + 1) << bpm << " BPM, group " << g;
    }
    for (size_t b = 4; b < t.blocks.size(); ++b) {
      EXPECT_EQ(t.longTermTempo[b], bpm) << "block " << b;
      EXPECT_NEAR(t.blocks[b].values[kIntervalMedianBeats], 1.0f, 0.02f) << bpm << " BPM, block " << b;
      EXPECT_NEAR(DominantTempo(t.blocks[b]), static_cast<float>(bpm), 0.01f * bpm)
          << bpm << " BPM, block " << b;
    }
  }
}

}  // namespace
