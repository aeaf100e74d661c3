// Section 4 as a host sees it: click trains through the built module.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "format/block_values.h"
#include "tests/support/module_host.h"
#include "tests/support/test_signals.h"

namespace {

// In the later blocks of a 60 s click train the median interval between the
// marks of the onset curve is one beat (value 71), the dominant tempo is the
// click tempo and the other tempo is a simple multiple or fraction of it.
TEST(HostClickTrain, SectionFourNamesTheBeat) {
  testhost::Module module;
  for (double bpm : {120.0, 90.0}) {
    const std::vector<FeatureBlock> blocks =
        testhost::BlocksOf(module, testsignals::ClickTrain(44100, bpm, 60.0, 777), 44100, 1);
    ASSERT_GT(blocks.size(), 60u) << bpm;
    for (size_t b = 10; b < blocks.size() - 10; ++b) {
      const float* v = blocks[b].values;
      EXPECT_NEAR(v[kIntervalMedianBeats], 1.0f, 0.02f) << bpm << " BPM, block " << b;
      const bool slowDominates = v[kTempoSlowShare] > 0.5f;
      const float dominant = slowDominates ? v[kTempoSlowBpm] : v[kTempoFastBpm];
      const float other = slowDominates ? v[kTempoFastBpm] : v[kTempoSlowBpm];
      EXPECT_NEAR(dominant, bpm, 0.01 * bpm) << bpm << " BPM, block " << b;
      bool simpleRatio = false;
      for (double ratio : {0.5, 2.0 / 3.0, 1.5, 2.0, 2.5, 3.0}) {
        simpleRatio = simpleRatio || std::fabs(other / (bpm * ratio) - 1.0) < 0.02;
      }
      EXPECT_TRUE(simpleRatio) << bpm << " BPM, block " << b << ": other tempo " << other;
    }
  }
}

}  // namespace
