#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "spectral/band_analysis.h"
#include "spectral/exact_log10.h"
#include "tests/spectral/vector_levels.h"

namespace {

std::unique_ptr<BandState> NewState() {
  std::unique_ptr<BandState> state(new BandState);
  std::memset(state.get(), 0, sizeof(BandState));
  return state;
}

// A non-flat spectrum with energy in and outside the bands.
void ShapedSpectrum(float* spectrum) {
  for (int k = 0; k < 128; ++k) spectrum[k] = 1.0f + static_cast<float>((k * 37) % 11) * 0.5f;
}

TEST(SumBands, EachInBandBinFeedsExactlyOneBandInOrder) {
  int width[24] = {};
  int previousBand = 0;
  for (int k = 0; k < 128; ++k) {
    float spectrum[128] = {};
    spectrum[k] = 2.0f;
    float bands[24];
    SumBands(spectrum, bands);
    int hit = -1, count = 0;
    for (int b = 0; b < 24; ++b) {
      if (bands[b] != 0.0f) {
        hit = b;
        ++count;
        EXPECT_EQ(bands[b], 2.0f);
      }
    }
    if (k < 3 || k >= 116) {
      EXPECT_EQ(count, 0) << "bin " << k;
      continue;
    }
    ASSERT_EQ(count, 1) << "bin " << k;
    EXPECT_GE(hit, previousBand) << "bin " << k;
    EXPECT_LE(hit, previousBand + 1) << "bin " << k;
    previousBand = hit;
    ++width[hit];
  }
  EXPECT_EQ(width[0], 1);
  EXPECT_EQ(width[23], 12);
  EXPECT_EQ(previousBand, 23);
}

TEST(Dct24, FirstRowIsScaledMeanAndTransformKeepsEnergy) {
  float input[24], output[24];
  double sum = 0.0, energy = 0.0;
  for (int c = 0; c < 24; ++c) {
    input[c] = std::sin(0.7 * c) * 10.0f + 3.0f;
    sum += input[c];
    energy += input[c] * input[c];
  }
  Dct24(input, output);
  EXPECT_NEAR(output[0], std::sqrt(24.0) * sum / 24.0, 1e-4);
  double outEnergy = 0.0;
  for (float v : output) outEnergy += static_cast<double>(v) * v;
  EXPECT_NEAR(outEnergy, energy, 1e-5 * energy);
  // A constant input has no energy above coefficient 0.
  for (float& v : input) v = 5.0f;
  Dct24(input, output);
  for (int r = 1; r < 24; ++r) EXPECT_NEAR(output[r], 0.0f, 1e-5) << r;
  // Entries where the cosine vanishes are exact zeros.
  EXPECT_EQ(kDctMatrix24[8][1], 0.0f);
}

TEST(NormalizedCorrelation, ZeroVectorGivesZeroAndSelfGivesJustBelowOne) {
  const float a[4] = {0.1f, -0.2f, 0.3f, 0.05f};
  const float zeros[4] = {};
  EXPECT_EQ(NormalizedCorrelation(4, a, zeros), 0.0f);
  EXPECT_EQ(NormalizedCorrelation(4, zeros, zeros), 0.0f);
  // Sum of squares 0.1425: the 0.000001 under the root leaves 1 / sqrt(1 + 1e-6 / 0.1425^2).
  const double expected = 1.0 / std::sqrt(1.0 + 1e-6 / (0.1425 * 0.1425));
  EXPECT_NEAR(NormalizedCorrelation(4, a, a), expected, 1e-7);
  const float negated[4] = {-0.1f, 0.2f, -0.3f, -0.05f};
  EXPECT_NEAR(NormalizedCorrelation(4, a, negated), -expected, 1e-7);
}

TEST(AnalyseBands, SilentFrameGivesZeros) {
  auto state = NewState();
  const float spectrum[128] = {};
  float bands[24];
  for (int frame = 0; frame < 3; ++frame) {
    AnalyseBands(spectrum, bands, state.get());
    for (float v : bands) EXPECT_EQ(v, 0.0f);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(state->cepstrumHistory[k][frame], 0.0f);
    EXPECT_EQ(state->spectralCorrelationHistory[frame], 0.0f);
  }
  for (float v : state->prevCenteredSpectrum) EXPECT_EQ(v, 0.0f);
}

TEST(AnalyseBands, EqualBandEnergiesGiveOnlyTheLevelCoefficient) {
  // Every band sums to 9, so every log energy is 10 dB.
  auto state = NewState();
  float spectrum[128] = {};
  const int firstBins[24] = {3, 4, 5, 6, 8, 9, 11, 13, 15, 18, 20, 23, 27, 31, 35, 40, 45, 51, 57, 65, 73, 82, 92, 104};
  for (int b : firstBins) spectrum[b] = 9.0f;
  float bands[24];
  AnalyseBands(spectrum, bands, state.get());
  for (float v : bands) EXPECT_EQ(v, 9.0f);
  EXPECT_NEAR(state->cepstrumHistory[0][0], std::sqrt(24.0) * 10.0, 1e-4);
  for (int k = 1; k < 10; ++k) EXPECT_NEAR(state->cepstrumHistory[k][0], 0.0f, 1e-5) << k;
  EXPECT_EQ(state->bandHistoryIndex, 1u);
}

TEST(AnalyseBands, SimilarityOfConsecutiveSpectra) {
  // Small values, so that the 0.000001 term shows against the energy.
  float first[128];
  ShapedSpectrum(first);
  for (float& v : first) v *= 0.01f;
  struct Case {
    const char* name;
    float scale, offset;  // second = scale * first + offset
    float low, high;
  } cases[] = {
      {"identical", 1.0f, 0.0f, 0.999f, 0.99999994f},
      {"scaled and shifted", 30.0f, 4.0f, 0.9999f, 1.0000001f},
      {"inverted", -30.0f, 10.0f, -1.0000001f, -0.9999f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = NewState();
    float second[128], bands[24];
    for (int k = 0; k < 128; ++k) second[k] = c.scale * first[k] + c.offset;
    AnalyseBands(first, bands, state.get());
    EXPECT_EQ(state->spectralCorrelationHistory[0], 0.0f);  // nothing before the first frame
    AnalyseBands(second, bands, state.get());
    const float r = state->spectralCorrelationHistory[1];
    EXPECT_GE(r, c.low);
    EXPECT_LE(r, c.high);
  }
}

TEST(AnalyseBands, EnergyOutsideTheBandsChangesOnlyTheSimilarity) {
  float base[128], extra[128];
  ShapedSpectrum(base);
  for (int k = 0; k < 128; ++k) extra[k] = base[k] + ((k < 3 || k >= 116) ? 50.0f : 0.0f);
  auto a = NewState();
  auto b = NewState();
  float bandsA[24], bandsB[24];
  AnalyseBands(base, bandsA, a.get());
  AnalyseBands(base, bandsB, b.get());
  AnalyseBands(base, bandsA, a.get());
  AnalyseBands(extra, bandsB, b.get());
  for (int i = 0; i < 24; ++i) EXPECT_EQ(bandsA[i], bandsB[i]);
  for (int k = 0; k < 10; ++k) EXPECT_EQ(a->cepstrumHistory[k][1], b->cepstrumHistory[k][1]);
  EXPECT_NE(a->spectralCorrelationHistory[1], b->spectralCorrelationHistory[1]);
}

TEST(AnalyseBands, RingIndexWrapsAfterPosition639) {
  auto state = NewState();
  float quiet[128] = {};
  float loud[128];
  ShapedSpectrum(loud);
  float bands[24];
  for (int frame = 0; frame < 640; ++frame) AnalyseBands(quiet, bands, state.get());
  EXPECT_EQ(state->bandHistoryIndex, 0u);
  AnalyseBands(loud, bands, state.get());
  EXPECT_EQ(state->bandHistoryIndex, 1u);
  EXPECT_GT(state->cepstrumHistory[0][0], 0.0f);
  EXPECT_EQ(state->cepstrumHistory[0][1], 0.0f);
  EXPECT_EQ(state->cepstrumHistory[0][639], 0.0f);
}

// Random spectra (silent frames, zeros and huge bins among them): every level
// gives the same bands and leaves the same bits in the state, past the wrap.
TEST(AnalyseBands, VectorLevelsMatchThePlainFormBitForBit) {
  std::mt19937 rng(5u);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<std::vector<float>> frames;
  for (uint32_t t = 0; t < 60; ++t) {
    std::vector<float> spectrum(128, 0.0f);
    if (t % 9 != 4) {
      for (float& v : spectrum) {
        const uint32_t pick = rng() % 16;
        // Huge bins only in every fifth frame: their products overflow, and
        // the correlations of the other frames stay finite and are compared.
        const bool huge = pick == 1 && t % 5 == 1;
        v = pick == 0 ? 0.0f : (huge ? 3e30f * unit(rng) : 1e6f * unit(rng) * unit(rng));
        // Quiet frames: band levels just above 1, where the logarithm nears 0.
        if (t % 7 == 2) v *= 1e-9f;
      }
    }
    if (t == 20) spectrum[50] = std::numeric_limits<float>::infinity();
    if (t == 30) spectrum[10] = std::numeric_limits<float>::quiet_NaN();
    if (t == 40) spectrum[127] = std::numeric_limits<float>::infinity();
    frames.push_back(spectrum);
  }
  std::vector<std::unique_ptr<BandState>> runs;
  std::vector<std::vector<float>> lastBands;
  for (SimdLevel level : VectorLevels()) {
    auto state = NewState();
    state->bandHistoryIndex = 610;
    std::vector<float> bands(24);
    for (const std::vector<float>& spectrum : frames) {
      AnalyseBands(spectrum.data(), bands.data(), state.get(), level);
    }
    runs.push_back(std::move(state));
    lastBands.push_back(bands);
  }
  uint32_t finite = 0;
  for (float c : runs[0]->spectralCorrelationHistory) finite += std::isfinite(c) && c != 0.0f;
  EXPECT_GT(finite, 15u) << "the correlations compared include real numbers";
  for (size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(std::memcmp(runs[0].get(), runs[i].get(), sizeof(BandState)), 0) << "level " << i;
    EXPECT_EQ(std::memcmp(lastBands[0].data(), lastBands[i].data(), 24 * sizeof(float)), 0);
  }
}

// Eight frames in the lanes leave what eight calls leave: the bands of each
// frame and every byte of the state, batch after batch, on random spectra and
// on batches holding a silent frame, a NaN, infinities and huge bins; the
// history index starts where a batch straddles the wrap and where one ends on it.
TEST(AnalyseBandsOfEight, MatchesEightCallsBitForBit) {
  std::mt19937 rng(11u);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  constexpr uint32_t kBatches = 12;
  std::vector<float> spectra(kBatches * kBandBatch * 128);
  for (uint32_t f = 0; f < kBatches * kBandBatch; ++f) {
    float* s = &spectra[f * 128];
    for (uint32_t k = 0; k < 128; ++k) {
      s[k] = rng() % 16 == 0 ? 0.0f : 1e6f * unit(rng) * unit(rng);
      if (f % 7 == 2) s[k] *= 1e-9f;  // band levels just above 1
    }
    if (f == 3) s[40] = 3e30f;  // its products overflow
    if (f == 9) std::fill(s, s + 128, 0.0f);
    if (f == 10) std::fill(s, s + 128, -0.0f);
    if (f == 20) s[50] = std::numeric_limits<float>::infinity();
    if (f == 31) s[10] = std::numeric_limits<float>::quiet_NaN();
    if (f == 43) std::fill(s, s + 128, 3.4e38f);  // the mean's chain overflows
    if (f == 52) s[127] = -std::numeric_limits<float>::infinity();
  }
  for (uint32_t start : {0u, 605u, 632u, 636u, 639u}) {
    for (SimdLevel level : VectorLevels()) {
      auto batched = NewState();
      auto single = NewState();
      batched->bandHistoryIndex = start;
      single->bandHistoryIndex = start;
      for (uint32_t t = 0; t < kBatches; ++t) {
        const float* batch[kBandBatch];
        for (uint32_t j = 0; j < kBandBatch; ++j) batch[j] = &spectra[(t * kBandBatch + j) * 128];
        float bands[kBandBatch][24];
        float expected[kBandBatch][24];
        AnalyseBandsOfEight(batch, bands, batched.get(), level);
        for (uint32_t j = 0; j < kBandBatch; ++j) {
          AnalyseBands(batch[j], expected[j], single.get(), kSimdScalar);
        }
        ASSERT_EQ(std::memcmp(bands, expected, sizeof bands), 0)
            << "start " << start << " batch " << t << " level " << level;
        ASSERT_EQ(std::memcmp(batched.get(), single.get(), sizeof(BandState)), 0)
            << "start " << start << " batch " << t << " level " << level;
      }
    }
  }
}

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The exact logarithm gives the library's bits on awkward inputs at every
// level (make mathcheck covers all 2^32): 1 and its neighbours, the edges of
// the window around 1 that the lanes leave to the library, powers of ten and
// two, subnormals, zeros, infinities, NaNs and negatives.
TEST(AnalyseBands, ExactLog10MatchesTheLibraryOnAwkwardInputs) {
  const float inf = std::numeric_limits<float>::infinity();
  const float inputs[] = {1.0f, 1.00000012f, 0.99999994f, 1.0625f, 1.06249994f, 0.9375f,
                          10.0f, 100.0f, 1e10f, 1e-10f, 2.0f, 0.5f, 3.0e38f, FromBits(1),
                          FromBits(0x007fffff), 0.0f, -0.0f, inf, -inf, -10.0f,
                          std::numeric_limits<float>::quiet_NaN(), FromBits(0x7f800001), 3.16227770f,
                          31.6227760f};
  static_assert(sizeof inputs / sizeof inputs[0] == 24, "one frame of bands");
  for (SimdLevel level : VectorLevels()) {
    float out[24];
    ExactLog10s(inputs, 24, out, level);
    for (uint32_t i = 0; i < 24; ++i) {
      const float call = static_cast<float>(std::log10(static_cast<double>(inputs[i])));
      EXPECT_EQ(std::memcmp(&out[i], &call, sizeof call), 0) << inputs[i] << " level " << level;
    }
    float tail[7] = {};  // a count that is not a whole number of lanes leaves the rest alone
    ExactLog10s(inputs + 6, 6, tail, level);
    EXPECT_EQ(std::memcmp(tail, out + 6, 6 * sizeof(float)), 0) << level;
    EXPECT_EQ(tail[6], 0.0f) << level;
  }
}

// The band levels' own logarithm on the same awkward inputs and on the edges
// of its method: the halving of the mantissa at sqrt(2), the nearest floats
// on both sides of 1, large exponents, inputs whose logarithm lies within a
// few units of a half-way point between two floats (the library answers
// them); and a count not a whole number of lanes.
TEST(AnalyseBands, BandLog10MatchesTheLibraryOnAwkwardInputs) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> inputs = {
      1.0f, 1.00000012f, 0.99999994f, 1.0625f, 1.06249994f, 0.9375f, 10.0f, 100.0f, 1e10f,
      1e-10f, 2.0f, 0.5f, 3.0e38f, FromBits(1), FromBits(0x007fffff), 0.0f, -0.0f, inf, -inf,
      -10.0f, std::numeric_limits<float>::quiet_NaN(), FromBits(0x7f800001), 1.41421354f,
      1.41421366f, 2.82842708f, 2.82842731f, 0.707106769f, 0.707106829f, FromBits(0x7f7fffff),
      1.17549435e-38f, 1e30f, 7.0f, 3.16227770f, FromBits(0x3f9a9c2a), FromBits(0x42da5020),
      FromBits(0x46031323), FromBits(0x13ae78d3), FromBits(0x0197b60d)};
  for (SimdLevel level : VectorLevels()) {
    std::vector<float> out(inputs.size(), -1.0f);
    BandLog10s(inputs.data(), static_cast<uint32_t>(inputs.size()), out.data(), level);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const float call = static_cast<float>(std::log10(static_cast<double>(inputs[i])));
      EXPECT_EQ(std::memcmp(&out[i], &call, sizeof call), 0) << inputs[i] << " level " << level;
    }
  }
}

}  // namespace
