#include "events/envelope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

std::vector<PeakEntry> Peaks(const std::vector<float>& y, float threshold, uint32_t window) {
  std::vector<PeakEntry> peaks(y.size());
  peaks.resize(
      PickPeakList(y.data(), static_cast<uint32_t>(y.size()), threshold, window, peaks.data()));
  return peaks;
}

struct PeakCase {
  const char* what;
  std::vector<float> y;
  float threshold;
  uint32_t window;
  std::vector<PeakEntry> expected;
};

TEST(PickPeakList, Cases) {
  const PeakCase cases[] = {
      // The zero before the array lowers only the first local mean.
      {"constant positive", {5, 5, 5, 5, 5}, 1.0f, 1, {{5, 0}}},
      // Threshold 0 becomes the minimum 1, which index 0 (above its mean 0.5) does not exceed.
      {"threshold 0 is the minimum", {1, 1, 4, 1, 1, 1.5f, 1}, 0.0f, 1, {{4, 2}, {1.5f, 5}}},
      {"zero minimum keeps positives", {0, 0, 3, 0, 0, 0, 2, 0}, 0.0f, 1, {{3, 2}, {2, 6}}},
      // Candidates 2 and 3 are adjacent: the answer is the overall maximum at 0.
      {"adjacent candidates", {-1, -4, -3, -2, -6}, -10.0f, 1, {{-1, 0}}},
      {"single candidate", {-1, -3, -2, -5}, -10.0f, 1, {{-1, 0}}},
      {"no candidate", {2, 2, 2}, 5.0f, 1, {{2, 0}}},
      // Each run gives its first largest point, not its last candidate.
      {"runs", {0, 2, 3, 3, 0, 0, 1, 4, 0}, 0.5f, 1, {{3, 2}, {4, 7}}},
      // Window 4: the mean of y[i-2..i+1]; index 3 stays under the mean of 2, 3, 3, 8.
      {"window 4", {0, 2, 3, 3, 8, 0, 0, 5, 0, 0}, 0.5f, 4, {{3, 2}, {8, 4}, {5, 7}}},
  };
  for (const PeakCase& c : cases) {
    const std::vector<PeakEntry> got = Peaks(c.y, c.threshold, c.window);
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].value, c.expected[i].value) << c.what << " entry " << i;
      EXPECT_EQ(got[i].index, c.expected[i].index) << c.what << " entry " << i;
    }
  }
}

TEST(PickPeakList, AutomaticWindowIsEightAt512) {
  // Index 200 clears its local mean for windows 2, 4 and 16 but not for 8,
  // whose mean over 196..203 includes the 10 at 203.
  std::vector<float> y(512, 0.0f);
  y[200] = 1.0f;
  y[203] = 10.0f;
  y[400] = 2.0f;
  for (uint32_t window : {2u, 4u, 16u}) EXPECT_EQ(Peaks(y, 0.0f, window).size(), 3u) << window;
  const std::vector<PeakEntry> automatic = Peaks(y, 0.0f, 0);
  ASSERT_EQ(automatic.size(), 2u);
  EXPECT_EQ(automatic[0].index, 203u);
  EXPECT_EQ(automatic[1].index, 400u);
}

TEST(ChooseSlopePeak, RiseBeforeFirstStrongPeakAndFallAfterLast) {
  const PeakEntry level[] = {{0.2f, 3}, {1.0f, 6}, {0.9f, 12}};
  const PeakEntry rises[] = {{0.3f, 2}, {0.5f, 5}, {0.8f, 9}};
  // First level peak reaching 0.5 is at 6: rises up to 6 are 2 and 5.
  EXPECT_EQ(ChooseSlopePeak(0.5f, level, 3, rises, 3, 1), 5u);
  // Nothing reaches 2: the largest level peak (6) stands in.
  EXPECT_EQ(ChooseSlopePeak(2.0f, level, 3, rises, 3, 1), 5u);
  const PeakEntry falls[] = {{-0.7f, 4}, {-0.2f, 13}, {-0.4f, 15}};
  // Last level peak reaching 0.5 is at 12: falls from 12 on are 13 and 15.
  EXPECT_EQ(ChooseSlopePeak(0.5f, level, 3, falls, 3, 2), 15u);
  // No rise before the first strong peak: the largest rise overall.
  const PeakEntry late[] = {{0.3f, 8}, {0.6f, 10}};
  EXPECT_EQ(ChooseSlopePeak(0.1f, level, 3, late, 2, 1), 10u);
}

TEST(SelectBoundary, ListsInOrderAndFallback) {
  const float v[] = {0, 1, 4, 8, 8, 6, 2, 0};
  const float d[] = {0, 1, 3, 4, 0, -2, -4, -2};
  // Kind 1, a = 7, b = 1: both holds at 4 only.
  EXPECT_EQ(SelectBoundary(1, 1, 6, 7.0f, 1.0f, v, d), 4u);
  // Kind 1 with no position passing both: first of the slope list (d <= -3 at 6).
  EXPECT_EQ(SelectBoundary(1, 1, 8, 9.0f, -3.0f, v, d), 6u);
  // Kind 0, nothing passes: position of the smallest v (first on ties).
  EXPECT_EQ(SelectBoundary(0, 2, 6, -1.0f, -5.0f, v, d), 2u);
  // Kind 2, nothing passes: position of the largest v, first on ties.
  EXPECT_EQ(SelectBoundary(2, 1, 7, 9.0f, 9.0f, v, d), 3u);
  // Kind 3: first position with v <= 2 and d >= -2 is 7.
  EXPECT_EQ(SelectBoundary(3, 5, 8, 2.0f, -2.0f, v, d), 7u);
  EXPECT_EQ(SelectBoundary(3, 5, 5, 2.0f, -2.0f, v, d), 5u);
}

TEST(AnalyseEnvelope, OneFrameEvent) {
  const float x[] = {0.0f, -2.5f, 0.0f};
  float v[3];
  EnvelopeBounds b;
  AnalyseEnvelope(x, 3, v, &b);
  EXPECT_EQ(v[1], 2.5f);
  EXPECT_EQ(b.first, 0u);
  EXPECT_EQ(b.start, 2u);
  EXPECT_EQ(b.end, 2u);
  EXPECT_EQ(b.last, 2u);
}

TEST(AnalyseEnvelope, AttackSustainRelease) {
  // Quiet lead-in, attack over 2..5, plateau 5..12, release 13..17, quiet tail.
  const std::vector<float> x = {0,    0.02f, 0.02f, 0.3f, 0.7f, 1.0f,  1.0f,  0.98f, 1.0f,  0.99f,
                                1.0f, 0.97f, 0.98f, 0.7f, 0.4f, 0.15f, 0.05f, 0.03f, 0.02f, 0};
  std::vector<float> v(x.size());
  EnvelopeBounds b;
  AnalyseEnvelope(x.data(), static_cast<uint32_t>(x.size()), v.data(), &b);
  EXPECT_EQ(b.first, 2u);
  EXPECT_EQ(b.start, 5u);
  EXPECT_EQ(b.end, 12u);
  EXPECT_EQ(b.last, 17u);  // the first position at 3% of the peak
}

TEST(AnalyseEnvelope, LongestCurveStaysInBounds) {
  std::vector<float> x(kMaxLevelCurve, 0.0f);
  for (uint32_t i = 1; i + 1 < kMaxLevelCurve; ++i) x[i] = static_cast<float>((i * 37) % 11);
  std::vector<float> v(kMaxLevelCurve);
  EnvelopeBounds b;
  AnalyseEnvelope(x.data(), kMaxLevelCurve, v.data(), &b);
  EXPECT_LE(b.first, b.start);
  EXPECT_LE(b.start, b.end);
  EXPECT_LE(b.end, b.last);
  EXPECT_LT(b.last, kMaxLevelCurve);
}

}  // namespace
