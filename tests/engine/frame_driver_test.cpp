#include "engine/frame_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/session.h"
#include "engine_test_util.h"
#include "tests/spectral/vector_levels.h"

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

// Every level gives the plain loop's samples and envelope, bit for bit, on
// streams where the envelope decays for long stretches, is reset by peaks one
// sample apart, meets NaNs, infinities and subnormal samples, and on a slice
// that only partly fits the frame buffer (the tail the lanes leave).
TEST(NormaliseSlice, VectorLevelsMatchThePlainFormBitForBit) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(11u);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<std::vector<float>> slices;
  for (uint32_t t = 0; t < 40; ++t) {
    std::vector<float> slice(128);
    for (uint32_t i = 0; i < 128; ++i) {
      const uint32_t pick = rng() % 32;
      float v = (t % 5 == 0 ? 200.0f : 30000.0f) * unit(rng);
      if (t % 7 == 3) v *= 1e-40f;  // subnormal samples
      if (pick == 0) v = 32767.0f * unit(rng);  // a peak that resets the envelope
      if (t % 4 == 1 && i % 3 == 0) v = -v * 1.5f;  // rising peaks in consecutive lanes
      if (t == 13 && i == 5) v = nan;
      if (t == 13 && i == 6) v = 1e6f;  // a new peak right after a NaN
      if (t == 17 && i == 90) v = -nan;
      if (t == 17 && i == 92) v = -2e6f;
      if (t == 33 && i == 0) v = inf;  // the envelope becomes inf, the samples 0 * inf
      if (t == 34 && i == 127) v = -inf;
      if (t % 11 == 6) v = 0.0f;
      slice[i] = v;
    }
    slices.push_back(slice);
  }
  const std::vector<SimdLevel> levels = VectorLevels();
  for (uint32_t fill : {128u, 131u}) {
    for (float start : {1.0f, 3201.0f, 1e-44f, nan}) {
      std::vector<std::vector<uint32_t>> runs;
      for (SimdLevel level : levels) {
        FrameDriverState d{};
        d.gainEnvelope = start;
        std::vector<uint32_t> bits;
        for (const std::vector<float>& slice : slices) {
          d.frameFill = fill;
          const uint32_t taken = NormaliseSlice(&d, slice.data(), level);
          for (uint32_t i = 0; i < taken; ++i) {
            uint32_t b;
            std::memcpy(&b, &d.frameBuffer[fill + i], sizeof b);
            bits.push_back(b);
          }
          uint32_t e;
          std::memcpy(&e, &d.gainEnvelope, sizeof e);
          bits.push_back(e);
        }
        runs.push_back(bits);
      }
      for (size_t l = 1; l < runs.size(); ++l) {
        EXPECT_EQ(runs[l], runs[0]) << "level " << levels[l] << " fill " << fill << " start " << start;
      }
    }
  }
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

// Frames held for the batched band analysis give the stream of frames run at
// once: the same blocks, and the same core, byte for byte, at every block
// point, over ten blocks. The cases start holding at the stream's start (batches
// meet the block points whole), after three frames run at once (a block point
// meets five held frames) and with the level changing from slice to slice (the
// held frames run before a frame of a lower level).
TEST(RunSlice, HeldFramesGiveTheBlocksAndStateOfFramesRunAtOnce) {
  const std::vector<SimdLevel> levels = VectorLevels();
  const std::vector<int16_t> pcm = enginetest::TestSignal(11025, 1, 1000 * 128);
  struct Case {
    const char* name;
    uint32_t holdFrom;  // frames run at once before holding starts
    bool mixLevels;     // a seeded level for each slice, otherwise the best
  };
  for (const Case c : {Case{"aligned", 0, false}, Case{"five held at block points", 3, false},
                       Case{"levels mixed", 0, true}}) {
    SCOPED_TRACE(c.name);
    CorePtr plain = NewCore();
    CorePtr held = NewCore();
    ASSERT_TRUE(plain && held);
    HeldFrames frames{};
    std::mt19937 rng(3u);
    uint32_t blocks = 0;
    uint32_t blockPoints = 0;
    for (uint32_t f = 0; f < 1000; ++f) {
      float slice[128];
      for (uint32_t i = 0; i < 128; ++i) slice[i] = pcm[f * 128 + i];
      const SimdLevel level = c.mixLevels ? levels[rng() % levels.size()] : levels.back();
      FeatureBlock expected, block;
      SliceStatus expectedStatus{}, status{};
      ASSERT_EQ(RunSlice(plain.get(), slice, &expected, &expectedStatus, level), kEngineOk);
      ASSERT_EQ(RunSlice(held.get(), slice, &block, &status, level,
                         f < c.holdFrom ? nullptr : &frames),
                kEngineOk);
      ASSERT_EQ(status.blockReady, expectedStatus.blockReady) << "frame " << f;
      ASSERT_EQ(status.frameCount, expectedStatus.frameCount);
      if (status.blockReady) {
        ++blocks;
        ASSERT_EQ(std::memcmp(&block, &expected, sizeof block), 0) << "frame " << f;
      }
      if (status.frameCount % kFramesPerBlock == 0) {
        ++blockPoints;
        EXPECT_EQ(frames.count, 0u) << "frame " << f;
        ASSERT_EQ(std::memcmp(held.get(), plain.get(), sizeof(AnalysisCore)), 0) << "frame " << f;
      }
    }
    EXPECT_EQ(blocks, 10u);
    EXPECT_EQ(blockPoints, 15u);
  }
}

// A session holds frames across its writes and across the end of the stream:
// writing on after FinishStream, the held frames still run before the new
// ones. A session at the AVX2 level (frames held) stores the same blocks as
// one capped at SSE2 (every frame at once). At 48000 Hz the end's silence
// leaves frames held (at 44100 Hz it ends on a whole batch).
TEST(RunSlice, SessionsHoldFramesAcrossWritesAndTheEndOfTheStream) {
  if (VectorLevels().back() < kSimdAvx2) GTEST_SKIP() << "no AVX2 on this processor";
  const std::vector<int16_t> pcm = enginetest::TestSignal(48000, 2, 5 * 48000);
  std::vector<std::vector<uint8_t>> blocks;
  for (SimdLevel level : {kSimdAvx2, kSimdSse2}) {
    enginetest::ExtractorPtr e = enginetest::Make(48000, 2);
    ASSERT_TRUE(e);
    e->session->simd = level;
    const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    const size_t total = pcm.size() * sizeof(int16_t);
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t off = 0; off < total; off += 4100) {  // writes of 1025 frames
        const auto n = static_cast<uint32_t>(std::min<size_t>(4100, total - off));
        ASSERT_EQ(WriteAudio(e.get(), bytes + off, n), kEngineOk);
      }
      ASSERT_EQ(FinishStream(e.get()), kEngineOk);
      // Frames are held at each end, so the second stream starts behind them.
      if (level == kSimdAvx2) {
        EXPECT_GT(e->session->heldFrames.count, 0u) << pass;
      }
    }
    blocks.push_back(enginetest::StoredBlocks(e.get()));
  }
  ASSERT_GE(blocks[0].size(), 8 * kBlockBytes);
  EXPECT_EQ(blocks[0], blocks[1]);
}
