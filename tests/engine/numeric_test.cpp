/*
 * Checks the small float helpers with exact equality, so both the order of additions and the point
 * where rounding happens are part of what they must keep. Expected values are worked out by hand
 * or recomputed in the same precision.
 */
#include "engine/numeric.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Numeric, SumRangeAddsInIndexOrderWithFloatRounding) {
  const float v[] = {1e8f, 1.0f, 1.0f, -1e8f, 3.0f};
  EXPECT_EQ(SumRange(v, 0, 5), 3.0f);  // 1e8 + 1 stays 1e8 in single precision
  EXPECT_EQ(SumRange(v, 1, 3), 2.0f);
  EXPECT_EQ(SumRange(v, 2, 2), 0.0f);
  // A start past the end gives zero, just like the empty range above.
  EXPECT_EQ(SumRange(v, 4, 1), 0.0f);
}

TEST(Numeric, SampleVariance) {
  const float a[] = {1.0f, 2.0f, 3.0f, 4.0f};
  // The squared deviations from 2.5 add up to 5, and the divisor is the count less one, here 3.
  EXPECT_EQ(SampleVariance(a, 4), 5.0f / 3.0f);
  const float b[] = {7.0f, 7.0f};
  EXPECT_EQ(SampleVariance(b, 2), 0.0f);
  // The mean is rounded before the deviations: 0.1 + 0.2 + 0.3 in float.
  const float c[] = {0.1f, 0.2f, 0.3f};
  const float m = (0.1f + 0.2f + 0.3f) / 3.0f;
  const float d0 = 0.1f - m, d1 = 0.2f - m, d2 = 0.3f - m;
  EXPECT_EQ(SampleVariance(c, 3), (d0 * d0 + d1 * d1 + d2 * d2) / 2.0f);
}

TEST(Numeric, MedianOfLeavesTheInputAlone) {
  const float odd[] = {3.0f, 1.0f, 2.0f};
  const float even[] = {4.0f, 1.0f, 3.0f, 2.0f};
  const float two[] = {1.0f, 4.0f};
  EXPECT_EQ(MedianOf(odd, 3), 2.0f);
  EXPECT_EQ(MedianOf(even, 4), 2.5f);
  EXPECT_EQ(MedianOf(two, 2), 2.5f);
  EXPECT_EQ(MedianOf(odd, 1), 3.0f);
  EXPECT_EQ(MedianOf(odd, 0), 0.0f);
  EXPECT_EQ(odd[0], 3.0f);
  EXPECT_EQ(even[0], 4.0f);
  float many[640];
  for (int i = 0; i < 640; ++i) many[i] = static_cast<float>((i * 389) % 640);
  // 389 and 640 share no factor, so the values are 0 to 639, each once and shuffled. The middle
  // pair is 319 and 320.
  EXPECT_EQ(MedianOf(many, 640), 319.5f);
}

TEST(Numeric, RmsOfTwelve) {
  float twos[12];
  for (float& v : twos) v = 2.0f;
  EXPECT_EQ(RmsOfTwelve(twos), 2.0f);
  float ramp[12];
  for (int i = 0; i < 12; ++i) ramp[i] = static_cast<float>(i + 1);
  // The squares of 1 to 12 sum to 650.
  EXPECT_EQ(RmsOfTwelve(ramp), static_cast<float>(std::sqrt(650.0 / 12.0)));
}

}  // namespace
