// Pitch-class features of a frame, the long-term accumulators and the two key
// estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "spectral/chroma.h"
#include "spectral/chroma_internal.h"
#include "tests/spectral/vector_levels.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

std::unique_ptr<ChromaState> FreshState() { return std::unique_ptr<ChromaState>(new ChromaState()); }

// The twelve features the last frame wrote.
void LastFeatures(const ChromaState& s, float* f) {
  const uint32_t last = (s.chromaHistoryIndex + kHistory - 1) % kHistory;
  for (uint32_t r = 0; r < 12; ++r) f[r] = s.chromaHistory[r][last];
}

void Fill(float* v, float value) {
  for (uint32_t k = 0; k < 12; ++k) v[k] = value;
}

// A profile row of the key tables placed at a tonic, on a floor of 1.
void KeyShapedChroma(uint32_t row, uint32_t tonic, float* chroma) {
  for (uint32_t j = 0; j < 12; ++j) chroma[(tonic + j) % 12] = 1.0f + 100.0f * kKeyProfiles[row][j];
}

TEST(ChromaFeatures, FlatFrameGivesTheConstantFeatures) {
  auto state = FreshState();
  float flat[12];
  Fill(flat, 1.0f);
  UpdateChromaFeatures(state.get(), flat);
  float f[12];
  LastFeatures(*state, f);
  EXPECT_EQ(f[0], 60.0f);
  EXPECT_EQ(f[1], 48.0f);
  EXPECT_EQ(f[2], 36.0f);
  EXPECT_EQ(f[3], 0.0f);
  EXPECT_EQ(f[4], 0.0f);
  EXPECT_EQ(f[5], 0.0f);
  EXPECT_EQ(f[6], 0.0f);
  // Equal scores for every tonic: tonic 0, and the minor profiles sum higher.
  EXPECT_EQ(f[7], -1.0f);
  EXPECT_EQ(f[8], 0.0f);
  EXPECT_EQ(f[9], -1.0f);
  EXPECT_EQ(f[10], 0.0f);
  EXPECT_NEAR(f[11], 0.0f, 1e-7f);
  EXPECT_EQ(state->chromaHistoryIndex, 1u);

  // One frame of each average: the decay factors 0.1^(128 / (11025 T)).
  EXPECT_EQ(state->chromaAverage15[0], static_cast<float>(1.0 - 0.998219371f));
  EXPECT_EQ(state->chromaAverage7[0], static_cast<float>(1.0 - 0.99644196f));
  EXPECT_EQ(state->chromaAverage30[0], static_cast<float>(1.0 - 0.999109328f));
  EXPECT_EQ(state->chromaKeyAverage[0], state->chromaAverage15[0]);
  EXPECT_EQ(state->chromaRingWeightedSum[0], 0.998219371f);
}

TEST(ChromaFeatures, FirstPeakedFrameAgreesWithItsOwnAverages) {
  auto state = FreshState();
  float chroma[12];
  KeyShapedChroma(0, 3, chroma);
  UpdateChromaFeatures(state.get(), chroma);
  float f[12];
  LastFeatures(*state, f);
  EXPECT_GT(f[3], 0.1f);
  for (uint32_t r : {4u, 5u, 6u}) EXPECT_NEAR(f[r], 1.0f, 1e-5f) << r;
}

TEST(ChromaFeatures, IntervalWeightsOfDyads) {
  struct Case {
    uint32_t interval;
    float dissonant, imperfect, perfect;
  };
  // Two classes at the maximum, the rest a thousandth of it: the dyad's two
  // directions and the two unisons dominate.
  const Case cases[] = {
      {7, 0, 0, 4}, {5, 0, 0, 4}, {4, 0, 2, 2}, {3, 0, 2, 2}, {1, 2, 0, 2}, {6, 2, 0, 2}, {2, 2, 0, 2},
  };
  for (const Case& tc : cases) {
    auto state = FreshState();
    float chroma[12];
    Fill(chroma, 1.0f);
    chroma[5] = 1000.0f;
    chroma[(5 + tc.interval) % 12] = 1000.0f;
    UpdateChromaFeatures(state.get(), chroma);
    float f[12];
    LastFeatures(*state, f);
    EXPECT_NEAR(f[0], tc.dissonant, 0.05f) << tc.interval;
    EXPECT_NEAR(f[1], tc.imperfect, 0.05f) << tc.interval;
    EXPECT_NEAR(f[2], tc.perfect, 0.05f) << tc.interval;
  }
}

TEST(ChromaFeatures, FifthsClarityOfTheAccumulatedProfile) {
  // One dominant class: U is nearly a unit vector, its mean vector 1/12 long.
  auto state = FreshState();
  float chroma[12];
  Fill(chroma, 1.0f);
  chroma[3] = 1e6f;
  UpdateChromaFeatures(state.get(), chroma);
  float f[12];
  LastFeatures(*state, f);
  EXPECT_NEAR(f[11], 1.0f / 12.0f, 1e-5f);

  for (uint32_t k = 0; k < 12; ++k) {
    const double angle = kPi * ((7 * k + 4) % 12) / 6.0;
    const float x = static_cast<float>(std::cos(angle));
    const float y = static_cast<float>(std::sin(angle));
    EXPECT_EQ(kFifthsCoordinates[0][k], std::fabs(x) < 1e-6f ? 0.0f : x) << k;
    EXPECT_EQ(kFifthsCoordinates[1][k], std::fabs(y) < 1e-6f ? 0.0f : y) << k;
  }
}

// Sharps or flats of a major key with its tonic at pitch class p (A = 0):
// C major has none, each fifth up adds a sharp, each fifth down a flat.
float SignatureOfMajor(uint32_t p) {
  const uint32_t fifths = (7 * (p + 12 - 3)) % 12;
  return static_cast<float>(fifths <= 6 ? fifths : 12 - fifths);
}

TEST(ChromaFeatures, KeyModeAndSignatureOfKeyShapedFrames) {
  // Every key from a frame shaped like its own profile; a minor key shares the
  // signature of the major key three semitones up.
  for (uint32_t row = 0; row < 2; ++row) {
    for (uint32_t tonic = 0; tonic < 12; ++tonic) {
      auto state = FreshState();
      float chroma[12];
      KeyShapedChroma(row, tonic, chroma);
      UpdateChromaFeatures(state.get(), chroma);
      float f[12];
      LastFeatures(*state, f);
      const float mode = row == 0 ? 1.0f : -1.0f;
      const float signature = SignatureOfMajor(row == 0 ? tonic : (tonic + 3) % 12);
      EXPECT_EQ(f[7], mode) << row << " " << tonic;
      EXPECT_EQ(f[8], signature) << row << " " << tonic;
      EXPECT_EQ(f[9], mode) << row << " " << tonic;
      EXPECT_EQ(f[10], signature) << row << " " << tonic;
    }
  }
}

TEST(EstimateKeys, EqualScoresChooseTheLowestTonic) {
  // A profile with period six scores every tonic h exactly like h + 6.
  auto state = FreshState();
  float v[12];
  Fill(v, 1.0f);
  v[3] = v[9] = 5.0f;
  v[1] = v[7] = 2.0f;
  for (uint32_t k = 0; k < 12; ++k) {
    state->chromaSum[k] = v[k];
    state->chromaRingWeightedSum[k] = v[k];
    state->chromaKeyAverage[k] = v[k];
  }
  for (SimdLevel level : VectorLevels()) {
    uint32_t key1 = 99;
    uint32_t key2 = 99;
    EstimateKeys(*state, &key1, &key2, level);
    EXPECT_LT(key1 % 12, 6u) << level;
    EXPECT_LT(key2 % 12, 6u) << level;
  }
}

TEST(EstimateKeys, MajorMinorTieGoesToMinor) {
  // An A major triad on a floor of 1. At these triad levels the best major
  // score (A major) equals the best minor score exactly: for ChromaSum alone
  // (F-sharp minor), and for the three accumulators together (A minor).
  struct Case {
    float triad;
    bool allThree;  // the same profile in all three accumulators
    uint32_t key;
  };
  const float plainTie = 0.561567008f;
  const float combinedTie = 0.288377523f;
  const Case cases[] = {
      {plainTie * 0.99f, false, 21}, {plainTie, false, 21},        {plainTie * 1.01f, false, 0},
      {combinedTie * 0.99f, true, 12}, {combinedTie, true, 12}, {combinedTie * 1.01f, true, 0},
  };
  for (const Case& tc : cases) {
    auto state = FreshState();
    float v[12];
    Fill(v, 1.0f);
    v[0] += tc.triad;
    v[4] += tc.triad;
    v[7] += tc.triad;
    for (uint32_t k = 0; k < 12; ++k) {
      state->chromaSum[k] = v[k];
      state->chromaRingWeightedSum[k] = tc.allThree ? v[k] : 1.0f;
      state->chromaKeyAverage[k] = tc.allThree ? v[k] : 1.0f;
    }
    for (SimdLevel level : VectorLevels()) {
      uint32_t key1 = 99;
      uint32_t key2 = 99;
      EstimateKeys(*state, &key1, &key2, level);
      EXPECT_EQ(tc.allThree ? key1 : key2, tc.key) << tc.triad << " level " << level;
    }
  }
}

TEST(ChromaFeatures, RingWeightRestartsWithTheRing) {
  for (SimdLevel level : VectorLevels()) {
    auto state = FreshState();
    state->chromaHistoryIndex = kHistory - 1;
    float flat[12];
    Fill(flat, 1.0f);
    UpdateChromaFeatures(state.get(), flat, level);
    const float lastWeight =
        static_cast<float>(std::pow(static_cast<double>(0.998219371f), 640.0));
    EXPECT_EQ(state->chromaRingWeightedSum[0], lastWeight) << level;
    EXPECT_EQ(state->chromaHistory[0][kHistory - 1], 60.0f) << level;
    EXPECT_EQ(state->chromaHistoryIndex, 0u) << level;

    UpdateChromaFeatures(state.get(), flat, level);
    EXPECT_EQ(state->chromaRingWeightedSum[0], lastWeight + 0.998219371f) << level;
    EXPECT_EQ(state->chromaHistoryIndex, 1u) << level;
  }
}

// From the same random accumulators, every level writes the same bits into
// the whole state, frame after frame, across the wrap of the ring: peaked and
// flat profiles, ties between classes, and a stray ring index.
TEST(ChromaFeatures, VectorLevelsMatchThePlainFormBitForBit) {
  std::mt19937 rng(7u);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto start = FreshState();
  for (uint32_t k = 0; k < 12; ++k) {
    start->chromaSum[k] = 1000.0f * unit(rng);
    start->chromaAverage15[k] = 10.0f * unit(rng);
    start->chromaAverage7[k] = 10.0f * unit(rng);
    start->chromaAverage30[k] = 10.0f * unit(rng);
    start->chromaRingWeightedSum[k] = 500.0f * unit(rng);
    start->chromaKeyAverage[k] = start->chromaAverage15[k];
  }
  start->chromaHistoryIndex = 600;
  std::vector<std::vector<float>> frames;
  for (uint32_t t = 0; t < 120; ++t) {
    std::vector<float> chroma(12, 1.0f);
    if (t % 7 == 3) {
      frames.push_back(chroma);  // flat
      continue;
    }
    const uint32_t peaks = 1 + rng() % 6;
    for (uint32_t p = 0; p < peaks; ++p) chroma[rng() % 12] += 80.0f * unit(rng);
    if (t % 11 == 5) chroma[(rng() % 12)] = chroma[rng() % 12];  // a tie
    frames.push_back(chroma);
  }
  std::vector<std::unique_ptr<ChromaState>> runs;
  for (SimdLevel level : VectorLevels()) {
    auto state = FreshState();
    *state = *start;
    for (const std::vector<float>& chroma : frames) UpdateChromaFeatures(state.get(), chroma.data(), level);
    state->chromaHistoryIndex = kHistory + 3;  // stray: the ring restarts
    UpdateChromaFeatures(state.get(), frames[1].data(), level);
    runs.push_back(std::move(state));
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(std::memcmp(runs[0].get(), runs[i].get(), sizeof(ChromaState)), 0) << "level " << i;
  }
}

// Profiles no stream produces, fed in turn to every level: NaNs, infinities,
// negatives beyond the maximum, all zeros, products that overflow, subnormals
// and signed zeros. The levels keep the same bits in the whole state (NaN
// payloads included).
TEST(ChromaFeatures, VectorLevelsMatchThePlainFormOnAwkwardProfiles) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> awkward = {
      {1, 2, nan, 4, 1, 1, 1, 1, 1, 1, 1, 1},
      {nan, 2, 3, 4, 1, 1, 1, 1, 1, 1, 1, 1},
      {1, inf, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {1, 2, 3, -inf, 1, 1, 1, 1, 1, 1, 1, 1},
      {-50, 2, 3, 1, 1, 1, 1, 1, 1, 1, 1, 7},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {-0.0f, 0, -0.0f, 0, 0, 0, 0, 0, 0, 0, 0, -0.0f},
      {-3, -1, -2, -5, -1, -1, -1, -1, -1, -1, -1, -1},
      {1e-30f, -1e30f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {1e-38f, 1e-45f, 3e-39f, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {3e38f, 3e38f, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      // t at the edge of finite interval products (2^63) and just past it.
      {-9.22337204e18f, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {1, -9.3e18f, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1},
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
  };
  std::vector<std::unique_ptr<ChromaState>> runs;
  for (SimdLevel level : VectorLevels()) {
    auto state = FreshState();
    for (uint32_t k = 0; k < 12; ++k) state->chromaSum[k] = 1.0f + static_cast<float>(k);
    for (size_t f = 0; f < awkward.size(); ++f) {
      UpdateChromaFeatures(state.get(), awkward[f].data(), level);
      // The accumulators start over now and then, so later profiles meet
      // finite ones too.
      if (f % 3 == 2) {
        for (uint32_t k = 0; k < 12; ++k) {
          state->chromaSum[k] = 2.0f + static_cast<float>(k % 5);
          state->chromaAverage15[k] = state->chromaAverage7[k] = state->chromaAverage30[k] = 1.0f;
          state->chromaRingWeightedSum[k] = state->chromaKeyAverage[k] = 3.0f - static_cast<float>(k % 2);
        }
      }
    }
    runs.push_back(std::move(state));
  }
  for (size_t i = 1; i < runs.size(); ++i) {
    EXPECT_EQ(std::memcmp(runs[0].get(), runs[i].get(), sizeof(ChromaState)), 0) << "level " << i;
  }
}

// The key choice at every level against the plain form on accumulators no
// stream produces: all zeros (every score NaN), a NaN or an infinity in one
// class, squares that overflow, subnormals, negatives, and profiles whose
// period ties tonics exactly (the first tonic keeps the place).
TEST(EstimateKeys, VectorLevelsMatchThePlainFormOnAwkwardAccumulators) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<std::vector<float>> vectors = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {nan, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, nan},
      {1, 2, inf, 4, 5, 6, 7, 8, 9, 10, 11, 12},
      {3e38f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
      {1e-45f, 3e-39f, 0, 0, 1e-40f, 0, 0, 0, 0, 0, 0, 0},
      {-5, 1, -2, 3, 1, 1, -1, 1, 1, 1, 1, 1},
      {5, 1, 2, 5, 1, 2, 5, 1, 2, 5, 1, 2},  // period 3
      {4, 1, 1, 2, 4, 1, 1, 2, 4, 1, 1, 2},  // period 4
      {2, 7, 2, 7, 2, 7, 2, 7, 2, 7, 2, 7},  // period 2
      {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
  };
  for (size_t a = 0; a < vectors.size(); ++a) {
    for (size_t b : {a, (a + 3) % vectors.size()}) {
      auto state = FreshState();
      for (uint32_t k = 0; k < 12; ++k) {
        state->chromaSum[k] = vectors[a][k];
        state->chromaRingWeightedSum[k] = vectors[b][k];
        state->chromaKeyAverage[k] = vectors[(a + b) % vectors.size()][k];
      }
      uint32_t plain1 = 99;
      uint32_t plain2 = 99;
      EstimateKeys(*state, &plain1, &plain2, kSimdScalar);
      for (SimdLevel level : VectorLevels()) {
        uint32_t key1 = 99;
        uint32_t key2 = 99;
        EstimateKeys(*state, &key1, &key2, level);
        EXPECT_EQ(key1, plain1) << a << " " << b << " level " << level;
        EXPECT_EQ(key2, plain2) << a << " " << b << " level " << level;
      }
    }
  }
}

TEST(ChromaCorrelation, PearsonOfTwelveValues) {
  float x[12];
  float y[12];
  float flat[12];
  for (uint32_t k = 0; k < 12; ++k) {
    x[k] = static_cast<float>(k);
    y[k] = 5.0f - 2.0f * static_cast<float>(k);
  }
  Fill(flat, 3.0f);
  EXPECT_NEAR(ChromaCorrelation(x, x), 1.0f, 1e-6f);
  EXPECT_NEAR(ChromaCorrelation(x, y), -1.0f, 1e-6f);
  EXPECT_EQ(ChromaCorrelation(x, flat), 0.0f);
}

}  // namespace
