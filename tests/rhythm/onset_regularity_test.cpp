#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "rhythm/onset_regularity.h"
#include "rhythm/rhythm_state.h"
#include "tests/spectral/vector_levels.h"

namespace {

// Places markers at stretch positions (0 = oldest of the 512 frames the block
// reads) of a history whose oldest entry sits at ring position 300, so the
// stretch wraps around the end of the ring.
std::unique_ptr<RhythmState> WithOnsets(const std::vector<uint32_t>& positions,
                                        uint32_t groups, uint32_t longTermTempo) {
  auto state = std::make_unique<RhythmState>();
  std::memset(state.get(), 0, sizeof(RhythmState));
  state->onsetHistoryIndex = 300;
  state->longTermTempo = longTermTempo;
  for (uint32_t q : positions) {
    for (uint32_t g = 0; g < groups; ++g) state->onsetHistory[g][(300 + q) % kHistory] = 1.0f;
  }
  return state;
}

std::vector<uint32_t> Train(uint32_t start, const std::vector<uint32_t>& steps) {
  std::vector<uint32_t> out;
  for (uint32_t q = start, i = 0; q < 512; q += steps[i++ % steps.size()]) out.push_back(q);
  return out;
}

TEST(ZeroPhaseSmooth, TapsFollowTheRaisedCosine) {
  for (int k = 1; k <= 4; ++k) {
    const double h = 0.5 * (1.0 - std::cos(2.0 * 3.14159265358979323846 * k / 9.0));
    EXPECT_EQ(kZeroPhaseSmoothTaps[k - 1], static_cast<float>(h)) << k;
  }
}

// Constant gain 4.5^2 and a centred, symmetric response to an impulse.
TEST(ZeroPhaseSmooth, CentredWithGainTwentyAndAQuarter) {
  std::vector<float> x(512, 2.0f);
  ZeroPhaseSmooth(x.data(), x.data());
  for (uint32_t i = 0; i < 512; ++i) ASSERT_NEAR(x[i], 40.5f, 1e-4f) << i;

  std::vector<float> impulse(512, 0.0f);
  impulse[200] = 1.0f;
  std::vector<float> y(512);
  ZeroPhaseSmooth(impulse.data(), y.data());
  for (uint32_t d = 1; d <= 7; ++d) EXPECT_FLOAT_EQ(y[200 - d], y[200 + d]) << d;
  EXPECT_GT(y[200], y[199]);
  EXPECT_EQ(y[192], 0.0f);
  EXPECT_EQ(y[208], 0.0f);
}

TEST(MarkLocalMaxima, SlopeSignDrops) {
  // Strict maximum, rise into a plateau, plateau into a fall, and positive ends.
  std::vector<float> x(512, 0.0f);
  x[0] = 1.0f;
  x[10] = 1.0f;                        // strict maximum
  x[20] = 1.0f, x[21] = 2.0f, x[22] = 2.0f, x[23] = 2.0f;  // marks 21 and 23
  x[511] = 3.0f;
  MarkLocalMaxima(x.data());
  std::vector<uint32_t> marks;
  for (uint32_t i = 0; i < 512; ++i) {
    if (x[i] == 1.0f) marks.push_back(i);
    ASSERT_TRUE(x[i] == 0.0f || x[i] == 1.0f);
  }
  EXPECT_EQ(marks, (std::vector<uint32_t>{0, 10, 21, 23, 511}));

  float a[511];
  uint32_t c = 99;
  IntervalsBetweenMarks(x.data(), a, &c);
  ASSERT_EQ(c, 4u);
  EXPECT_EQ(std::vector<float>(a, a + 4), (std::vector<float>{10, 11, 2, 488}));
}

TEST(OnsetRegularityFeatures, ConstructedOnsetHistories) {
  const float period = 43.0f;  // long-term tempo 120
  const float shiftedAsym = std::fabs(10.0f / 53.0f - 0.5f);
  struct Case {
    const char* name;
    std::vector<uint32_t> positions;
    uint32_t groups;
    uint32_t tempo;
    // Values 69..78; NAN = positive, not checked exactly.
    std::vector<float> expected;
  };
  const float pos = NAN;
  const std::vector<Case> cases = {
      {"no onset", {}, 1, 120, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"onset only in the newest 128 frames", {600}, 4, 120, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"single onset at 200: marks at 0 and 200", {200}, 1, 120,
       {0.25f, 0.125f, 200.0f / period, 0, 0, 0, 0, 0, 0, 0}},
      {"single onset at 3: one mark", {3}, 1, 120, {0.25f, 0.25f, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"train every 43 frames", Train(0, {43}), 1, 120, {3, 0.25f, 1, 0, 2, 0, 3, 0, 0, 0}},
      {"train in all four groups", Train(0, {43}), 4, 120, {12, 1, 1, 0, 2, 0, 3, 0, 0, 0}},
      {"train shifted to 10", Train(10, {43}), 1, 120,
       {3, 3.0f / 13.0f, 1, pos, 2, pos, 3, pos, shiftedAsym / 6.0f, pos}},
      {"alternating 30 and 13", Train(0, {30, 13}), 1, 120,
       {6, 0.25f, pos, pos, 1, 0, pos, pos, std::fabs(30.0f / 43.0f - 0.5f), 0}},
      {"no long-term tempo: intervals in frames", {200}, 1, 0,
       {0.25f, 0.125f, 200.0f, 0, 0, 0, 0, 0, 0, 0}},
      {"two onsets: one interval pair", {0, 100}, 1, 0,
       {0.5f, 0.25f, 100, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    auto state = WithOnsets(c.positions, c.groups, c.tempo);
    float v[16];
    for (float& x : v) x = -7.0f;  // every value must be written
    OnsetRegularityFeatures(state.get(), v);
    for (uint32_t i = 0; i < 10; ++i) {
      const float want = c.expected[i];
      if (std::isnan(want)) {
        EXPECT_GT(v[6 + i], 0.0f) << c.name << ": value " << 69 + i;
      } else {
        // Identical values still leave a variance of rounding size.
        EXPECT_NEAR(v[6 + i], want, 1e-6f * (1.0f + std::fabs(want)))
            << c.name << ": value " << 69 + i;
      }
    }
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(v[i], -7.0f) << c.name;
  }
}

// Every vector level against the plain form: onset markers of random
// strengths (the sums of four groups round) at random frames, sparse and
// dense, with and without a long-term tempo, at ring positions whose window
// wraps and does not, and with a lone marker (among the newest frames, or in
// the window's first frame at the ring's end).
TEST(OnsetRegularityFeatures, VectorLevelsMatchThePlainFormBitForBit) {
  struct Case {
    uint32_t index;
    double density;
    uint32_t tempo;
    uint32_t lone;  // window frame of one marker of 1, or kHistory for none
    float marker;   // the value of every marker, or 0 for random values
  };
  // Markers of 1, as the onset stage writes them, and one marker of 0.5
  // among them, take the total's two forms.
  const Case cases[] = {{300, 0.05, 120, kHistory, 0.0f}, {0, 0.3, 0, kHistory, 0.0f},
                        {128, 0.01, 87, kHistory, 0.0f},  {639, 0.6, 200, kHistory, 0.0f},
                        {77, 0.002, 60, kHistory, 0.0f},  {500, 0.0, 90, 600, 0.0f},
                        {639, 0.0, 90, 0, 0.0f},          {300, 0.2, 120, kHistory, 1.0f},
                        {639, 0.7, 90, kHistory, 1.0f},   {77, 0.4, 60, 5, 0.5f}};
  uint32_t noise = 4242;
  auto next = [&] {
    noise = noise * 1664525u + 1013904223u;
    return static_cast<double>(noise >> 8) / 16777216.0;
  };
  for (const Case& c : cases) {
    auto state = std::make_unique<RhythmState>();
    std::memset(state.get(), 0, sizeof(RhythmState));
    state->onsetHistoryIndex = c.index;
    state->longTermTempo = c.tempo;
    for (uint32_t g = 0; g < kGroups; ++g) {
      for (uint32_t q = 0; q < kHistory; ++q) {
        if (next() < c.density) {
          state->onsetHistory[g][q] =
              c.marker > 0.0f ? 1.0f : static_cast<float>(0.1 + next());
        }
      }
    }
    if (c.lone < kHistory) {
      state->onsetHistory[2][(c.index + c.lone) % kHistory] = c.marker > 0.0f ? c.marker : 1.0f;
    }
    float plain[16];
    for (float& v : plain) v = -7.0f;
    OnsetRegularityFeatures(state.get(), plain, kSimdScalar);
    for (SimdLevel level : VectorLevels()) {
      float values[16];
      for (float& v : values) v = -7.0f;
      OnsetRegularityFeatures(state.get(), values, level);
      EXPECT_EQ(std::memcmp(plain, values, sizeof plain), 0)
          << "level " << level << " index " << c.index << " density " << c.density;
    }
  }
}

}  // namespace
