// Block section 3: the pitch-class summary of the block window.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "format/block_values.h"
#include "engine/analysis_core.h"
#include "format/feature_block.h"
#include "engine/numeric.h"
#include "spectral/chroma.h"
#include "spectral/sections.h"
#include "vector_levels.h"

namespace {

std::unique_ptr<AnalysisCore> FreshCore() { return std::unique_ptr<AnalysisCore>(new AnalysisCore()); }

void SilentFrames(AnalysisCore* core, uint32_t frames) {
  const float zeros[kSpectrumBins] = {};
  for (uint32_t i = 0; i < frames; ++i) AnalyseChroma(zeros, zeros, &core->chroma);
}

FeatureBlock Produce(const AnalysisCore& core) {
  FeatureBlock block{};
  ProduceSection3(core, block);
  return block;
}

TEST(Section3, SilenceGivesTheFlatProfileConstants) {
  auto core = FreshCore();
  SilentFrames(core.get(), 384);
  // First block: 256 never-written zeros, then frames 0..255.
  FeatureBlock first = Produce(*core);
  EXPECT_EQ(first.values[kChromaDissonanceMean], 30.0f);
  EXPECT_EQ(first.values[kChromaImperfectConsonanceMean], 24.0f);
  EXPECT_EQ(first.values[kChromaPerfectConsonanceMean], 18.0f);
  EXPECT_EQ(first.values[kChromaAgreement7sMin], 0.0f);

  SilentFrames(core.get(), 700 - 384);
  const FeatureBlock b = Produce(*core);
  EXPECT_EQ(b.values[kChromaDissonanceMean], 60.0f);
  EXPECT_EQ(b.values[kChromaImperfectConsonanceMean], 48.0f);
  EXPECT_EQ(b.values[kChromaPerfectConsonanceMean], 36.0f);
  EXPECT_EQ(b.values[kChromaProfileVariationMean], 0.0f);
  EXPECT_EQ(b.values[kChromaAgreement7sMean], 0.0f);
  EXPECT_EQ(b.values[kChromaAgreement30sMean], 0.0f);
  for (uint32_t v : {50u, 52u}) EXPECT_EQ(b.values[v], -1.0f) << v;  // A minor
  for (uint32_t v : {51u, 53u}) EXPECT_EQ(b.values[v], 0.0f) << v;
  for (uint32_t v = 55; v <= 59; ++v) EXPECT_EQ(b.values[v], 0.0f) << v;  // constant rows
  EXPECT_EQ(b.values[kChromaAgreement30sVar], 0.0f);
  EXPECT_EQ(b.values[kKeyModePlainVar], 0.0f);
}

// Window entry t of every row: alternately 0 and r + 1, with the oldest
// entry at ring position `oldest`.
void FillAlternating(AnalysisCore* core, uint32_t oldest) {
  ChromaState& c = core->chroma;
  c.chromaHistoryIndex = oldest;
  for (uint32_t r = 0; r < 12; ++r) {
    for (uint32_t t = 0; t < kHistory; ++t) {
      c.chromaHistory[r][(oldest + t) % kHistory] = (t % 2) ? static_cast<float>(r + 1) : 0.0f;
    }
  }
}

TEST(Section3, ValuesComeFromTheirRowsAndNothingElseIsWritten) {
  auto core = FreshCore();
  FillAlternating(core.get(), 200);
  FeatureBlock block;
  for (float& v : block.values) v = -7.0f;
  ProduceSection3(*core, block);

  float row[kBlockWindow];
  auto variance = [&](uint32_t r) {
    for (uint32_t t = 0; t < kBlockWindow; ++t) row[t] = (t % 2) ? static_cast<float>(r + 1) : 0.0f;
    return SampleVariance(row, kBlockWindow);
  };
  const float expected[20] = {
      0.5f, 1.0f, 1.5f, 2.0f, 2.5f, 3.0f, 3.5f,  // means of rows 0..6
      8.0f, 9.0f, 10.0f, 11.0f,                  // last entries of rows 7..10
      6.0f,                                      // mean of row 11
      variance(0), variance(1), variance(2), variance(3), variance(4),
      0.0f,  // minimum of row 5
      variance(6), variance(9),
  };
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(block.values[kSection3 + i], expected[i]) << kSection3 + i;
  for (uint32_t v = 0; v < kBlockValues; ++v) {
    if (v < 43 || v > 62) {
      EXPECT_EQ(block.values[v], -7.0f) << v;
    }
  }
}

TEST(Section3, NewestFramesNeverCount) {
  auto core = FreshCore();
  FillAlternating(core.get(), 600);
  const FeatureBlock before = Produce(*core);
  // The 128 entries after the window are the newest frames.
  for (uint32_t r = 0; r < 12; ++r) {
    for (uint32_t t = kBlockWindow; t < kHistory; ++t) {
      core->chroma.chromaHistory[r][(600 + t) % kHistory] = 1000.0f + static_cast<float>(t);
    }
  }
  const FeatureBlock after = Produce(*core);
  EXPECT_EQ(std::memcmp(before.values, after.values, sizeof before.values), 0);

  // The last entry of the window does count.
  core->chroma.chromaHistory[7][(600 + kBlockWindow - 1) % kHistory] = -1.0f;
  EXPECT_EQ(Produce(*core).values[kKeyModeCombined], -1.0f);
}

TEST(Section3, MinimumTakesTheLaterOfEqualValues) {
  auto core = FreshCore();
  float* g5 = core->chroma.chromaHistory[5];
  for (uint32_t t = 0; t < kHistory; ++t) g5[t] = 0.5f;
  EXPECT_EQ(Produce(*core).values[kChromaAgreement7sMin], 0.5f);

  g5[100] = -0.25f;
  g5[300] = -0.25f;
  EXPECT_EQ(Produce(*core).values[kChromaAgreement7sMin], -0.25f);

  // +0 and -0 compare equal: the later one is the minimum.
  g5[100] = g5[300] = 0.5f;
  g5[0] = 0.0f;
  g5[400] = -0.0f;
  const float minimum = Produce(*core).values[kChromaAgreement7sMin];
  EXPECT_EQ(minimum, 0.0f);
  EXPECT_TRUE(std::signbit(minimum));
}

// The sign and payload of a NaN follow the operand order the compiler picks
// for a commutative addition, in the plain form too; everything else must match.
bool SameBitsOrBothNan(float a, float b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every vector level against the plain form: random rows with awkward values
// (NaN, infinities, signed zeros, subnormals, huge values, ties) at every kind
// of ring position, including a window that wraps and one that does not.
TEST(Section3, VectorLevelsMatchThePlainFormBitForBit) {
  const float awkward[] = {NAN,     INFINITY, -INFINITY, 0.0f,   -0.0f,
                           1e-45f, -3e-39f,  3e38f,     -3e38f, 1.0f};
  struct Case {
    uint32_t oldest;
    uint32_t awkwardEvery;  // 0: none
  };
  const Case cases[] = {{0, 0}, {128, 0}, {129, 7}, {200, 0}, {639, 13}, {400, 61}, {5, 1}};
  uint32_t noise = 12345;
  for (const Case& c : cases) {
    auto core = FreshCore();
    core->chroma.chromaHistoryIndex = c.oldest;
    for (uint32_t r = 0; r < 12; ++r) {
      for (uint32_t t = 0; t < kHistory; ++t) {
        noise = noise * 1664525u + 1013904223u;
        float v = static_cast<float>(static_cast<int32_t>(noise >> 8) - (1 << 23)) * 1e-5f;
        if (r == 5 && t % 3 == 0) v = 0.25f;  // ties for the minimum
        if (c.awkwardEvery != 0 && (t + r) % c.awkwardEvery == 0 && r != 2) {
          v = awkward[(t / c.awkwardEvery + r) % (sizeof awkward / sizeof awkward[0])];
        }
        core->chroma.chromaHistory[r][t] = v;
      }
    }
    FeatureBlock plain{};
    ProduceSection3(*core, plain, kSimdScalar);
    for (SimdLevel level : VectorLevels()) {
      FeatureBlock block{};
      ProduceSection3(*core, block, level);
      for (uint32_t v = 0; v < kBlockValues; ++v) {
        EXPECT_TRUE(SameBitsOrBothNan(plain.values[v], block.values[v]))
            << "value " << v << " level " << level << " oldest " << c.oldest << " awkward "
            << c.awkwardEvery << ": " << plain.values[v] << " vs " << block.values[v];
      }
    }
  }
}

}  // namespace
