// Through the built module, as a host uses it: the number of feature blocks
// follows from the slice and padding rules alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_test_util.h"
#include "tests/support/module_host.h"

namespace {

uint32_t CountAttribute(const std::string& document) {
  const std::string key = "COUNT=\"";
  const size_t at = document.find(key);
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::stoul(document.substr(at + key.size())));
}

TEST(ModuleEndToEnd, BlockCountsForEveryRateMonoAndStereo) {
  testhost::Module module;
  const uint32_t rates[] = {11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
  for (uint32_t rate : rates) {
    for (uint32_t channels : {1u, 2u}) {
      // 4 s, written in buffers whose lengths are not whole slices.
      const uint32_t chunk = channels == 1 ? 4096 : 6000;
      const std::vector<int16_t> pcm = enginetest::TestSignal(rate, channels, 4 * rate, rate);
      const uint32_t blocks = enginetest::PredictedBlocks(
          rate, channels, static_cast<uint64_t>(pcm.size()) * 2, chunk);
      const testhost::Fingerprint fp =
          testhost::Run(module, pcm, static_cast<int32_t>(rate), static_cast<int32_t>(channels), chunk);
      const std::string name = std::to_string(rate) + " Hz x" + std::to_string(channels);
      ASSERT_EQ(fp.createCode, 0) << name;
      ASSERT_GT(blocks, 0u) << name;
      EXPECT_EQ(fp.endCode, 1) << name;
      EXPECT_EQ(fp.sizeCode, 0) << name;
      EXPECT_EQ(CountAttribute(fp.document), 320 * blocks) << name;
      EXPECT_EQ(testhost::Blocks(fp.document).size(), blocks) << name;
    }
  }
}

}  // namespace
