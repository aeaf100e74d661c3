/*
 * Pins the 320-byte packed form of a feature block: 316 scrambled bytes, three zeros and one keyed
 * byte taken from a tempo. Blocks built by hand go through PackBlocks first, then a real
 * extractor's output is compared with PackBlocks run on its stored blocks. Buffers prefilled with
 * 0xAA show which bytes a call left alone.
 */
#include "engine/packing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/extractor.h"
#include "engine/session.h"
#include "engine_test_util.h"

namespace {

std::vector<uint8_t> BlocksWithValue63(const std::vector<float>& tempi) {
  std::vector<uint8_t> data(tempi.size() * kBlockBytes, 0);
  for (size_t b = 0; b < tempi.size(); ++b) {
    // Value 63 starts at byte 252 of its block; the rest stays zero.
    std::memcpy(data.data() + b * kBlockBytes + 4 * 63, &tempi[b], 4);
  }
  return data;
}

TEST(PackBlocks, ZeroBlockGivesTheRunningSeedSequenceAndTheFirstKeyCharacter) {
  const std::vector<uint8_t> data = BlocksWithValue63({0.0f});
  std::vector<uint8_t> out(320, 0xAA);
  PackBlocks(data.data(), 1, out.data(), 320);
  for (uint32_t i = 0; i < 316; ++i) {
    // With zero input the scramble bytes themselves show. The offsets from the seed run 0, 0, 1,
    // 3, 6; at i = 0 the unsigned i - 1 wraps, but the product is still 0.
    EXPECT_EQ(out[i], static_cast<uint8_t>(kBlockScrambleSeed + i * (i - 1) / 2)) << i;
  }
  EXPECT_EQ(out[316], 0);
  EXPECT_EQ(out[317], 0);
  EXPECT_EQ(out[318], 0);
  EXPECT_EQ(out[319], static_cast<uint8_t>(kTrailerKey[0]));
}

TEST(PackBlocks, TrailerTakesTheLowByteOfTheTruncatedTempo) {
  struct Case {
    float tempo;
    uint8_t low;
  };
  // The tempo is cut to an integer before its low byte is taken: 300.7 becomes 300, which is 256 +
  // 44.
  const Case cases[] = {{300.7f, 44}, {255.99f, 255}, {50.67f, 50}, {323.0f, 67}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> data = BlocksWithValue63({c.tempo});
    uint8_t out[320];
    PackBlocks(data.data(), 1, out, 320);
    EXPECT_EQ(out[319], static_cast<uint8_t>(c.low ^ kTrailerKey[0])) << c.tempo;
    // The scrambled bytes are the block's own, value 63 included.
    uint8_t plain[316];
    // Scrambling a second time restores the plain bytes, so the same function serves as its own
    // inverse.
    ScrambleBlockBytes(out, plain);
    EXPECT_EQ(std::memcmp(plain, data.data(), 316), 0);
  }
}

TEST(PackBlocks, KeyPositionAndTrailerBlockWrapAfter33Blocks) {
  std::vector<float> tempi;
  for (int b = 0; b < 70; ++b) tempi.push_back(100.0f + b);
  const std::vector<uint8_t> data = BlocksWithValue63(tempi);
  std::vector<uint8_t> out(70 * 320);
  PackBlocks(data.data(), 70, out.data(), static_cast<uint32_t>(out.size()));
  for (uint32_t b = 0; b < 70; ++b) {
    const uint32_t p = b % 33;
    // The tempo comes from block b % 33, not from block b: block 33 has tempo 133 but its trailer
    // carries 100. The 316 scrambled bytes still come from block b itself.
    EXPECT_EQ(out[b * 320 + 319], static_cast<uint8_t>((100 + p) ^ kTrailerKey[p])) << b;
    uint8_t plain[316];
    ScrambleBlockBytes(out.data() + b * 320, plain);
    EXPECT_EQ(std::memcmp(plain, data.data() + b * 316, 316), 0) << b;
  }
  EXPECT_EQ(out[33 * 320 + 319], static_cast<uint8_t>(100 ^ kTrailerKey[0]));
}

TEST(PackBlocks, PacksOnlyWholeUnitsOfTheLength) {
  const std::vector<uint8_t> data = BlocksWithValue63({1.0f, 2.0f});
  std::vector<uint8_t> out(640, 0xAA);
  // 639 bytes hold one whole unit of 320, so the second block is not written even in part.
  PackBlocks(data.data(), 2, out.data(), 639);
  EXPECT_EQ(out[319], static_cast<uint8_t>(1 ^ kTrailerKey[0]));
  for (uint32_t i = 320; i < 640; ++i) EXPECT_EQ(out[i], 0xAA) << i;
}

class ExtractorOutput : public ::testing::Test {
 protected:
  // Six seconds at 11025 Hz mono: 516 frames, blocks at 384 and 448 and 512.
  void SetUp() override {
    e = enginetest::Make(11025, 1);
    ASSERT_TRUE(e);
    const std::vector<int16_t> pcm = enginetest::TestSignal(11025, 1, 6 * 11025);
    ASSERT_EQ(WriteAudio(e.get(), pcm.data(), static_cast<uint32_t>(pcm.size() * 2)), kEngineOk);
  }
  enginetest::ExtractorPtr e;
};

TEST_F(ExtractorOutput, SizeIs320PerBlockAndPackingMatchesTheBlockData) {
  // The session counts unpacked bytes, 3 * 316 = 948, while the packed size is 960.
  ASSERT_EQ(e->session->blockDataSize, 3 * kBlockBytes);
  const uint32_t size = OutputSize(e.get());
  EXPECT_EQ(size, 3 * 320u);
  std::vector<uint8_t> out(size), expected(size);
  EXPECT_EQ(PackOutput(e.get(), out.data(), size), kEngineOk);
  PackBlocks(enginetest::StoredBlocks(e.get()).data(), 3, expected.data(), size);
  EXPECT_EQ(out, expected);
}

// A length under one unit succeeds and writes nothing, one byte more than the full output is
// refused before anything is written, and a shorter whole number of units packs just the leading
// blocks.
TEST_F(ExtractorOutput, LengthRules) {
  std::vector<uint8_t> out(4 * 320, 0xAA);
  EXPECT_EQ(PackOutput(e.get(), out.data(), 319), kEngineOk);
  for (uint8_t v : out) ASSERT_EQ(v, 0xAA);
  EXPECT_EQ(PackOutput(e.get(), out.data(), 3 * 320 + 1), kEngineBadFormat);
  for (uint8_t v : out) ASSERT_EQ(v, 0xAA);
  EXPECT_EQ(PackOutput(e.get(), out.data(), 640), kEngineOk);
  EXPECT_EQ(out[640], 0xAA);
}

TEST(ExtractorOutputEmpty, NoBlocksMeansSizeZeroAndCode11) {
  auto e = enginetest::Make(44100, 2);
  ASSERT_TRUE(e);
  uint8_t out[320];
  EXPECT_EQ(OutputSize(e.get()), 0u);
  // Zero does not exceed the output size here, yet it is refused: having no blocks is an error
  // whatever the length.
  EXPECT_EQ(PackOutput(e.get(), out, 0), kEngineBadFormat);
  EXPECT_EQ(PackOutput(e.get(), out, 320), kEngineBadFormat);
}

}  // namespace
