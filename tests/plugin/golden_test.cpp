// The feature blocks of fixed inputs, pinned by a hash of their bytes: any
// change to a rounding point or an accumulation order anywhere in the engine
// shows here. The same hashes hold for the 32-bit and the 64-bit module.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tests/support/module_host.h"
#include "tests/support/test_signals.h"

namespace {

uint64_t HashBlocks(const std::vector<FeatureBlock>& blocks) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const FeatureBlock& b : blocks) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(b.values);
    for (uint32_t i = 0; i < kBlockBytes; ++i) {
      h ^= bytes[i];
      h *= 1099511628211ull;
    }
  }
  return h;
}

struct GoldenCase {
  int32_t rate;
  int32_t channels;
  uint32_t seconds;
  size_t blocks;
  uint64_t hash;
};

TEST(Golden, BlocksOfFixedInputsAreUnchanged) {
  const GoldenCase cases[] = {
      {44100, 2, 12, 13, 587673463468758066ull},
      {11025, 1, 12, 15, 3603626568301456635ull},
      {48000, 1, 12, 14, 7767766426867084168ull},
  };
  testhost::Module module;
  for (const GoldenCase& c : cases) {
    const std::vector<int16_t> pcm =
        testsignals::MakeInput(static_cast<uint32_t>(c.rate), static_cast<uint32_t>(c.channels),
                               c.seconds, 12345u);
    const std::vector<FeatureBlock> blocks = testhost::BlocksOf(module, pcm, c.rate, c.channels);
    EXPECT_EQ(blocks.size(), c.blocks) << c.rate << " Hz, " << c.channels << " channels";
    EXPECT_EQ(HashBlocks(blocks), c.hash) << c.rate << " Hz, " << c.channels << " channels";
  }
}

}  // namespace
