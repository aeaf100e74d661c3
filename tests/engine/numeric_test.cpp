/*
 * Pins down exact results of the float helpers for sums, variance, median and root mean square.
 * Expected values are worked out by hand or rebuilt with the same rounding steps, then compared
 * exactly, so a changed order of operations can fail a test. The median is also checked against a
 * full sort on seeded random data, which repeats from run to run.
 */
#include "engine/numeric.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

TEST(Numeric, SumRangeAddsInIndexOrderWithFloatRounding) {
  const float v[] = {1e8f, 1.0f, 1.0f, -1e8f, 3.0f};
  // An exact sum would be 5: both ones are lost beside 1e8, which then cancels and leaves 3.
  EXPECT_EQ(SumRange(v, 0, 5), 3.0f);  // 1e8 + 1 stays 1e8 in single precision
  EXPECT_EQ(SumRange(v, 1, 3), 2.0f);
  EXPECT_EQ(SumRange(v, 2, 2), 0.0f);
  // The end index is exclusive, and a start beyond it gives an empty sum.
  EXPECT_EQ(SumRange(v, 4, 1), 0.0f);
}

TEST(Numeric, SampleVariance) {
  const float a[] = {1.0f, 2.0f, 3.0f, 4.0f};
  // The mean is 2.5 and the squared deviations add up to 5, divided by n - 1 = 3.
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
  // 389 shares no factor with 640, so this is a permutation of 0..639 with middle values 319 and
  // 320.
  for (int i = 0; i < 640; ++i) many[i] = static_cast<float>((i * 389) % 640);
  EXPECT_EQ(MedianOf(many, 640), 319.5f);
}

// The median by selection against the full sort's, bit for bit: few distinct
// values (ties at the middle), zeros of both signs at and around the middle,
// a NaN among the values, odd and even counts.
TEST(Numeric, MedianOfIsTheFullSortsMedianBitForBit) {
  const auto sortedMedian = [](std::vector<float> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) * 0.5f;
  };
  std::mt19937 random(7);
  const float pool[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.25f, 3.0e-39f, -2.5f, 1e30f};
  for (uint32_t trial = 0; trial < 3000; ++trial) {
    const uint32_t n = 3 + random() % 60;
    // From two distinct values up, the pool supplies both 0.0 and -0.0.
    const uint32_t distinct = 1 + random() % 8;
    std::vector<float> v(n);
    for (float& x : v) {
      x = trial % 3 == 0 ? static_cast<float>(random() % 1000) * 0.001f - 0.3f
                         : pool[random() % distinct];
    }
    if (trial % 7 == 0) v[random() % n] = std::numeric_limits<float>::quiet_NaN();
    const float expected = sortedMedian(v);
    const float got = MedianOf(v.data(), n);
    // Comparing bytes tells -0.0 from 0.0 and lets identical NaNs match, which == would not.
    EXPECT_EQ(std::memcmp(&expected, &got, sizeof got), 0)
        << "trial " << trial << ": " << expected << " vs " << got;
  }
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
