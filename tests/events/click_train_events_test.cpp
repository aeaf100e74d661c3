#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/analysis_core.h"
#include "engine/extractor.h"
#include "format/feature_block.h"
#include "engine/frame_driver.h"
#include "engine/session.h"
#include "tests/support/test_signals.h"

namespace {

// The click train as the frame driver sees it: 11025 Hz samples.
std::vector<float> Clicks(double bpm, double seconds) {
  const std::vector<int16_t> pcm = testsignals::ClickTrain(11025, bpm, seconds);
  return std::vector<float>(pcm.begin(), pcm.end());
}

std::vector<FeatureBlock> RunEngine(const std::vector<float>& pcm) {
  std::vector<FeatureBlock> blocks;
  AnalysisCore* core = nullptr;
  if (CreateAnalysisCore(&core) != kEngineOk) return blocks;
  for (size_t off = 0; off + kHop <= pcm.size(); off += kHop) {
    FeatureBlock block;
    SliceStatus status{};
    RunSlice(core, &pcm[off], &block, &status);
    if (status.blockReady) blocks.push_back(block);
  }
  ReleaseAnalysisCore(core);
  return blocks;
}

// Every click is an onset in all four band groups, completed as one event: the
// window of a full block holds 11 or 12 of them, 43.07 frames apart.
TEST(ClickTrainEvents, Section2SeesOneEventPerClick) {
  const std::vector<FeatureBlock> blocks = RunEngine(Clicks(120.0, 30.0));
  ASSERT_GT(blocks.size(), 30u);
  for (size_t b = 5; b < blocks.size(); ++b) {
    const float* v = &blocks[b].values[kSection2];
    // Sharp attacks: every click is class 1, so measure 4 (half the mean class)
    // counts the events.
    EXPECT_EQ(v[0], 1.0f) << b;
    EXPECT_EQ(v[3 + 0], 1.0f) << b;
    const float events = v[3 + 4] * 2.0f * 512.0f;
    EXPECT_GE(events, 11.0f) << b;
    EXPECT_LE(events, 12.0f) << b;
    EXPECT_EQ(v[3 + 3], 44.0f) << b;
    EXPECT_EQ(v[3 + 8], 0.0f) << b;
    EXPECT_GT(v[1], 0.0f) << b;
    for (uint32_t k = 0; k < 9; ++k) EXPECT_EQ(v[12 + k], 0.0f) << b << " spread " << k;
  }
}

}  // namespace
