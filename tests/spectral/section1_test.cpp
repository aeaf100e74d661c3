/*
 * Tests how ProduceSection1 turns the ring histories of an AnalysisCore into the first 22 values
 * of a feature block. Each test builds a zeroed core, writes histories with a known answer, sets
 * bandHistoryIndex to the ring position of the oldest entry and reads the block. The producer
 * looks at the oldest 512 of the 640 entries under a weighting window, so the newest 128 must have
 * no effect. The last test holds the vector levels to the plain form's bits.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "format/block_values.h"
#include "engine/analysis_core.h"
#include "format/feature_block.h"
#include "spectral/sections.h"
#include "vector_levels.h"

namespace {

const double kPi = 3.14159265358979323846;

// The table is built after the memset, which would otherwise erase it. Order 8 means 2 << 8 = 512
// points, the length of the block window. The histories start as zeros, so a test fills only the
// rows it needs.
std::unique_ptr<AnalysisCore> NewCore() {
  std::unique_ptr<AnalysisCore> core(new AnalysisCore());
  std::memset(core.get(), 0, sizeof(AnalysisCore));
  BuildFftTable(8, core->fftTable8);
  return core;
}

// Runs the producer on a block whose other values hold a marker.
FeatureBlock Produce(const AnalysisCore& core) {
  FeatureBlock block;
  // The marker shows up any value the producer leaves unwritten, which a zeroed block would hide.
  for (float& v : block.values) v = 7.0f;
  ProduceSection1(core, block);
  return block;
}

// Fills ring position (start + t) mod 640 with f(t) for t = 0..639.
template <typename F>
void FillWindow(float* history, uint32_t start, F f) {
  // If start equals bandHistoryIndex, t counts from the oldest entry and t = 0..511 is the block
  // window. If start is 0, t is simply the ring position.
  for (uint32_t t = 0; t < kHistory; ++t) history[(start + t) % kHistory] = f(t);
}

// Recovers the band levels from the four DCT values (the DCT is orthonormal).
void BandLevels(const float* dct, double* level) {
  // Inverse of a four-point orthonormal DCT: the constant term is weighted by sqrt(1/4) = 0.5, the
  // others by sqrt(2/4). A DCT of {2, 0, 0, 0} gives a level of 1 in all four bands.
  const double s = std::sqrt(0.5);
  for (int c = 0; c < 4; ++c) {
    level[c] = 0.5 * dct[0];
    for (int r = 1; r < 4; ++r) level[c] += s * std::cos(kPi * r * (c + 0.5) / 4.0) * dct[r];
  }
}

TEST(BlockWindow, SpotValuesAndUnitSum) {
  // The spot values fit (1 - cos(2 pi t / 512)) / 512: zero at the oldest entry, 1/256 in the
  // middle and half of that a quarter of the way in.
  EXPECT_EQ(kBlockWindowWeights[0], 0.0f);
  EXPECT_EQ(kBlockWindowWeights[256], 0.00390625f);
  EXPECT_EQ(kBlockWindowWeights[128], 0.001953125f);
  double sum = 0.0;
  for (uint32_t t = 0; t < kBlockWindow; ++t) sum += kBlockWindowWeights[t];
  EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(RingCopy, ReadsTheOldestEntriesAcrossTheWrap) {
  float history[kHistory];
  for (uint32_t i = 0; i < kHistory; ++i) history[i] = static_cast<float>(i);
  float plain[kBlockWindow], weighted[kBlockWindow];
  // From position 600 the first 40 entries come from 600..639 and the other 472 from 0..471, so
  // the copy has to join two pieces.
  RingCopy(600, history, plain);
  WindowedRingCopy(600, history, weighted);
  for (uint32_t t = 0; t < kBlockWindow; ++t) {
    ASSERT_EQ(plain[t], static_cast<float>((600 + t) % kHistory)) << t;
    ASSERT_EQ(weighted[t], kBlockWindowWeights[t] * plain[t]) << t;
  }
}

TEST(ProduceSection1, SilenceGivesZerosAndLeavesOtherSectionsAlone) {
  auto core = NewCore();
  core->bands.bandHistoryIndex = 384;
  const FeatureBlock block = Produce(*core);
  for (uint32_t i = 0; i < 22; ++i) EXPECT_EQ(block.values[i], 0.0f) << i;
  for (uint32_t i = 22; i < kBlockValues; ++i) EXPECT_EQ(block.values[i], 7.0f) << i;
}

TEST(ProduceSection1, ConstantHistoriesHaveNoModulation) {
  auto core = NewCore();
  BandState& bands = core->bands;
  bands.bandHistoryIndex = 203;
  for (int k = 0; k < 10; ++k) {
    // The coefficients get separate levels, 40, 36.5 and so on down to 8.5, so a mean taken from
    // the wrong row is noticed.
    FillWindow(bands.cepstrumHistory[k], 0, [k](uint32_t) { return 40.0f - 3.5f * k; });
  }
  FillWindow(bands.spectralCorrelationHistory, 0, [](uint32_t) { return 0.875f; });
  const FeatureBlock block = Produce(*core);
  EXPECT_EQ(block.values[kCepstrumCentre0], 40.0f);
  for (int k = 0; k < 10; ++k) {
    EXPECT_NEAR(block.values[kCepstrumMean0 + k], 40.0f - 3.5f * k, 2e-5) << k;
  }
  // A steady level, however large, must not count as modulation; leakage from the mean would show
  // here.
  for (int i = 11; i < 19; ++i) EXPECT_NEAR(block.values[i], 0.0f, 1e-4) << i;
  EXPECT_NEAR(block.values[kSpectralSimilarityMean], 0.875f, 1e-6);
}

TEST(ProduceSection1, ModulationLandsInTheBandOfItsRateForItsCoefficient) {
  // Fluctuation rates as bins of the 512-point transform, one per band.
  const double bins[4] = {16.0, 33.0, 70.0, 140.0};
  for (int band = 0; band < 4; ++band) {
    SCOPED_TRACE(band);
    auto core = NewCore();
    BandState& bands = core->bands;
    bands.bandHistoryIndex = 517;
    const double rate = bins[band];
    // C_1 fluctuates, C_0 stays constant.
    FillWindow(bands.cepstrumHistory[0], bands.bandHistoryIndex, [](uint32_t) { return 20.0f; });
    // The fill starts at the oldest entry so that the wave runs unbroken through the window. A
    // rate of 33 makes 41.25 cycles in 640 entries, so filling from position 0 would put a phase
    // jump where the ring wraps.
    FillWindow(bands.cepstrumHistory[1], bands.bandHistoryIndex, [rate](uint32_t t) {
      return static_cast<float>(5.0 * std::cos(2.0 * kPi * rate * t / 512.0));
    });
    const FeatureBlock block = Produce(*core);
    double levels0[4], levels1[4];
    BandLevels(&block.values[kC0ModulationDct0], levels0);
    BandLevels(&block.values[kC1ModulationDct0], levels1);
    for (int b = 0; b < 4; ++b) {
      // C_0 is held constant, so any level here would have leaked from the other coefficient.
      EXPECT_NEAR(levels0[b], 0.0, 1e-4) << b;
      if (b == band) {
        EXPECT_GT(levels1[b], 5.0) << b;
      } else {
        EXPECT_LT(levels1[b], 0.1 * levels1[band]) << b;
      }
    }
  }
}

TEST(ProduceSection1, CoMovementOfTheLowestCoefficients) {
  auto core = NewCore();
  BandState& bands = core->bands;
  bands.bandHistoryIndex = 50;
  auto wave = [](uint32_t t) { return static_cast<float>(std::sin(0.05 * t) + 0.3 * std::sin(0.31 * t)); };
  // The three rows are scaled and shifted copies of one wave, and correlation ignores both scale
  // and offset. Only the sign of the factor remains: 40 and 80 give +1, 40 and -30 give -1.
  FillWindow(bands.cepstrumHistory[0], 0, [&](uint32_t t) { return 30.0f + 40.0f * wave(t); });
  FillWindow(bands.cepstrumHistory[1], 0, [&](uint32_t t) { return -6.0f + 80.0f * wave(t); });
  FillWindow(bands.cepstrumHistory[2], 0, [&](uint32_t t) { return 2.0f - 30.0f * wave(t); });
  const FeatureBlock block = Produce(*core);
  EXPECT_NEAR(block.values[kCepstrumCorrC0C1], 1.0f, 1e-4);
  EXPECT_NEAR(block.values[kCepstrumCorrC0C2], -1.0f, 1e-4);
}

TEST(ProduceSection1, FirstBlockReadsTheCentreFrameZero) {
  // After 384 frames the window holds 256 unwritten frames, then frames 0..255.
  auto core = NewCore();
  BandState& bands = core->bands;
  bands.bandHistoryIndex = 384;
  for (uint32_t frame = 0; frame < 384; ++frame) {
    bands.cepstrumHistory[0][frame] = 100.0f + static_cast<float>(frame);
    bands.spectralCorrelationHistory[frame] = 1.0f;
  }
  const FeatureBlock block = Produce(*core);
  // The centre is t = 256, at ring position (384 + 256) mod 640 = 0, where frame 0 was written.
  EXPECT_EQ(block.values[kCepstrumCentre0], 100.0f);
  // Frames 0..255 fill t = 256..511, which carry half the weight plus half of W[256].
  EXPECT_NEAR(block.values[kSpectralSimilarityMean], 0.5f + 0.5f * kBlockWindowWeights[256], 1e-6);
}

TEST(ProduceSection1, NewestFramesNeverMatter) {
  auto a = NewCore();
  auto b = NewCore();
  for (AnalysisCore* core : {a.get(), b.get()}) {
    BandState& bands = core->bands;
    bands.bandHistoryIndex = 70;  // the newest 128 frames wrap around position 0
    // The seed restarts for each core, so both begin with identical histories.
    uint32_t seed = 12345;
    auto next = [&seed] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<float>(seed >> 8) / 1048576.0f - 8.0f;
    };
    for (int k = 0; k < 10; ++k) FillWindow(bands.cepstrumHistory[k], 0, [&](uint32_t) { return next(); });
    FillWindow(bands.spectralCorrelationHistory, 0, [&](uint32_t) { return next() * 0.1f; });
  }
  BandState& changed = b->bands;
  for (uint32_t back = 1; back <= 128; ++back) {
    // Adding kHistory first keeps the unsigned subtraction from going below zero. With index 70,
    // back = 1 gives position 69 and back = 128 gives 582, just after the window's last entry at
    // 581.
    const uint32_t pos = (changed.bandHistoryIndex + kHistory - back) % kHistory;
    for (int k = 0; k < 10; ++k) changed.cepstrumHistory[k][pos] += 50.0f;
    changed.spectralCorrelationHistory[pos] = -1.0f;
  }
  const FeatureBlock blockA = Produce(*a);
  const FeatureBlock blockB = Produce(*b);
  for (int i = 0; i < 22; ++i) EXPECT_EQ(blockA.values[i], blockB.values[i]) << i;
  // The oldest frame carries weight 0, the next one does not.
  changed.cepstrumHistory[0][(changed.bandHistoryIndex + 1) % kHistory] += 50.0f;
  EXPECT_NE(Produce(*b).values[kCepstrumMean0], blockA.values[kCepstrumMean0]);
}

// The sign and payload of a NaN follow the operand order the compiler picks
// for a commutative addition, in the plain form too; everything else must match.
bool SameBitsOrBothNan(float a, float b) {
  // A NaN against a number still fails, as their bits cannot agree. Zeros of opposite sign fail
  // too.
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every vector level against the plain form: random histories with awkward
// values (NaN, infinities, signed zeros, subnormals, huge values) at ring
// positions whose window wraps and does not.
TEST(ProduceSection1, VectorLevelsMatchThePlainFormBitForBit) {
  const float awkward[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e-45f, -3e-39f, 3e38f, -3e38f};
  struct Case {
    uint32_t start;
    uint32_t awkwardEvery;  // 0: none
  };
  // A window starting at 128 ends at 639, the last position without a wrap; 129 wraps by one entry
  // and 639 after one. An interval of 1 makes every entry awkward.
  const Case cases[] = {{0, 0},   {128, 0},  {129, 0}, {200, 0},
                        {639, 0}, {333, 97}, {17, 5},  {450, 1}};
  uint32_t noise = 777;
  for (const Case& c : cases) {
    auto core = NewCore();
    core->bands.bandHistoryIndex = c.start;
    for (uint32_t r = 0; r < 11; ++r) {
      float* row = r < 10 ? core->bands.cepstrumHistory[r] : core->bands.spectralCorrelationHistory;
      for (uint32_t t = 0; t < kHistory; ++t) {
        noise = noise * 1664525u + 1013904223u;
        float v = static_cast<float>(static_cast<int32_t>(noise >> 8) - (1 << 23)) * 3e-6f;
        // The 3 * r offset puts the awkward values at different positions in each row, and adding
        // r below varies which value falls there.
        if (c.awkwardEvery != 0 && (t + 3 * r) % c.awkwardEvery == 0) {
          v = awkward[(t / c.awkwardEvery + r) % (sizeof awkward / sizeof awkward[0])];
        }
        row[t] = v;
      }
    }
    FeatureBlock plain{};
    ProduceSection1(*core, plain, kSimdScalar);
    for (SimdLevel level : VectorLevels()) {
      FeatureBlock block{};
      ProduceSection1(*core, block, level);
      // All block values are compared, so a vector level that writes outside its section is caught
      // as well.
      for (uint32_t v = 0; v < kBlockValues; ++v) {
        EXPECT_TRUE(SameBitsOrBothNan(plain.values[v], block.values[v]))
            << "value " << v << " level " << level << " start " << c.start << " awkward "
            << c.awkwardEvery << ": " << plain.values[v] << " vs " << block.values[v];
      }
    }
  }
}

}  // namespace
