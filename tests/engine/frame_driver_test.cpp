#include "engine/frame_driver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/session.h"
#include "engine_test_util.h"

namespace {

using enginetest::CorePtr;

CorePtr NewCore() {
  AnalysisCore* core = nullptr;
  EXPECT_EQ(CreateAnalysisCore(&core), kEngineOk);
  return CorePtr(core);
}

TEST(AnalysisCore, StartsZeroedWithUnitEnvelopeAndHalfFullFrame) {
  CorePtr core = NewCore();
  ASSERT_TRUE(core);
  EXPECT_EQ(core->driver.gainEnvelope, 1.0f);
  EXPECT_EQ(core->driver.frameFill, 128u);
  EXPECT_EQ(core->driver.frameCount, 0u);
  for (float v : core->driver.frameBuffer) EXPECT_EQ(v, 0.0f);
}

TEST(NormaliseSlice, FirstFrameIs128ZerosThenTheFirstSamplesAtFullGain) {
  FrameDriverState d{};
  d.gainEnvelope = 1.0f;
  d.frameFill = 128;
  float slice[128];
  for (int i = 0; i < 128; ++i) slice[i] = static_cast<float>(i % 7) - 3.0f;
  EXPECT_EQ(NormaliseSlice(&d, slice), 128u);
  EXPECT_EQ(d.frameFill, 256u);
  for (int i = 0; i < 128; ++i) EXPECT_EQ(d.frameBuffer[i], 0.0f) << i;
  for (int i = 0; i < 128; ++i) EXPECT_EQ(d.frameBuffer[128 + i], slice[i] * 10.0f) << i;
}

// A constant input resets the decayed envelope at every sample.
TEST(NormaliseSlice, ConstantInputGain) {
  struct Case {
    float input;
    float stored;
  };
  const Case cases[] = {
      {8000.0f, 32000.0f},    // 32000 / 8000 = 4
      {-8000.0f, -32000.0f},  // the envelope follows the magnitude
      {1000.0f, 10000.0f},    // 32 is capped at 10
      {32000.0f, 32000.0f},
  };
  for (const Case& c : cases) {
    FrameDriverState d{};
    d.gainEnvelope = 1.0f;
    const std::vector<float> slice(128, c.input);
    for (int round = 0; round < 50; ++round) {
      d.frameFill = 128;
      NormaliseSlice(&d, slice.data());
      for (int i = 0; i < 128; ++i) ASSERT_EQ(d.frameBuffer[128 + i], c.stored) << c.input;
    }
    EXPECT_EQ(d.gainEnvelope, std::fabs(c.input));
  }
}

TEST(NormaliseSlice, EnvelopeDecaysPerSampleUntilTheGainCapReturns) {
  FrameDriverState d{};
  d.frameFill = 128;
  d.gainEnvelope = 3201.0f;
  float slice[128] = {};
  slice[0] = 1.0f;    // the envelope is still above 3200: gain just below 10
  slice[100] = 1.0f;  // a hundred decays later it is below: the cap of 10
  NormaliseSlice(&d, slice);
  EXPECT_LT(d.frameBuffer[128], 10.0f);
  EXPECT_GT(d.frameBuffer[128], 9.99f);
  EXPECT_EQ(d.frameBuffer[228], 10.0f);
  // The decay factor is applied once per sample, the product rounded to float.
  float e = 3201.0f;
  for (int i = 0; i < 128; ++i) e = static_cast<float>(static_cast<double>(e) * 0.99999094f);
  EXPECT_EQ(d.gainEnvelope, e);
  EXPECT_LT(e, 3197.4f);
}

TEST(RunSlice, BlocksFallOnFrame384AndEvery64FramesAfter) {
  CorePtr core = NewCore();
  ASSERT_TRUE(core);
  std::vector<float> slice(128);
  for (int i = 0; i < 128; ++i) slice[i] = static_cast<float>((i * 37) % 200) - 100.0f;
  std::vector<uint32_t> blockFrames;
  for (uint32_t f = 1; f <= 512; ++f) {
    FeatureBlock block;
    std::memset(&block, 0xFF, sizeof block);
    SliceStatus status{};
    ASSERT_EQ(RunSlice(core.get(), slice.data(), &block, &status), kEngineOk);
    EXPECT_EQ(status.frameCount, f);
    EXPECT_EQ(status.samplesTaken, 128u);
    if (status.blockReady) {
      blockFrames.push_back(f);
      // The block is zeroed before the producers fill it.
      for (uint32_t i = 0; i < kBlockValues; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &block.values[i], 4);
        EXPECT_NE(bits, 0xFFFFFFFFu) << "value " << i;
      }
    }
    EXPECT_EQ(core->driver.blockCounter, f % 64);
    EXPECT_EQ(core->driver.frameFill, 128u);
  }
  EXPECT_EQ(blockFrames, (std::vector<uint32_t>{384, 448, 512}));
}

TEST(RunSlice, FrameBufferSlidesByOneHop) {
  CorePtr core = NewCore();
  ASSERT_TRUE(core);
  std::vector<float> a(128, 500.0f), b(128, -700.0f);
  FeatureBlock block;
  SliceStatus status{};
  RunSlice(core.get(), a.data(), &block, &status);
  RunSlice(core.get(), b.data(), &block, &status);
  // After the second frame its newest half has moved to the front.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(core->driver.frameBuffer[i], -7000.0f) << i;
}

TEST(RunSlice, NoCore) {
  float slice[128] = {};
  FeatureBlock block;
  SliceStatus status{};
  EXPECT_EQ(RunSlice(nullptr, slice, &block, &status), kEngineNoCore);
}

}  // namespace
