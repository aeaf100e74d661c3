// The compare measure in process, against a plain reading of its
// definition, and the coarse search on fingerprints too long for a full one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "host/document/compare.h"

namespace {

// The same seed gives the same blocks on each run, so a failure can be repeated; different seeds
// give unrelated sets.
std::vector<FeatureBlock> RandomBlocks(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  std::vector<FeatureBlock> blocks(count);
  for (FeatureBlock& b : blocks)
    for (float& v : b.values) v = value(rng);
  return blocks;
}

// Takes its own copy because it sorts. An even count averages the middle two, so {1, 2, 4, 9}
// gives 3. The input must not be empty.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The measure as the README states it, every offset summed in full.
brenn::Comparison Reference(const std::vector<FeatureBlock>& fa, const std::vector<FeatureBlock>& fb) {
  // One scale per value, from the blocks of both sets together, before the first four are dropped
  // below. The two floors keep it above zero, so a value that is constant everywhere can still be
  // divided by.
  double s[kBlockValues];
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    std::vector<double> x;
    for (const auto* set : {&fa, &fb})
      for (const FeatureBlock& b : *set) x.push_back(b.values[j]);
    const double m = Median(x);
    std::vector<double> dev;
    for (double v : x) dev.push_back(std::fabs(v - m));
    s[j] = std::max({1.4826 * Median(dev), 0.01 * std::fabs(m), 1e-6});
  }
  const size_t skip = std::min(fa.size(), fb.size()) >= 8 ? 4 : 0;
  const std::vector<FeatureBlock> a(fa.begin() + long(skip), fa.end()), b(fb.begin() + long(skip), fb.end());
  const long na = long(a.size()), nb = long(b.size());
  const size_t shorter = size_t(std::min(na, nb));
  // Half the shorter set, rounded up, but at least 4: 21 blocks need 11 in common. Sets under 4
  // must overlap in full.
  const size_t need = shorter < 4 ? shorter : std::max<size_t>(4, (shorter + 1) / 2);
  brenn::Comparison best;
  bool found = false;
  // Block i of a meets block i - k of b, so a positive k means b starts later in a. At k = 0 the
  // shorter set overlaps in full, so non-empty inputs always yield a result.
  for (long k = -(nb - 1); k <= na - 1; ++k) {
    const long first = std::max(0L, k), last = std::min(na, nb + k);
    if (last - first < long(need)) continue;
    double sum = 0;
    for (long i = first; i < last; ++i) {
      double d = 0;
      // A difference of two scales or more counts as 1 and smaller ones in proportion, so one wild
      // value cannot outweigh the rest.
      for (uint32_t j = 0; j < kBlockValues; ++j)
        d += std::min(std::fabs(double(a[size_t(i)].values[j]) - b[size_t(i - k)].values[j]) / s[j], 2.0) / 2;
      sum += 1 - d / kBlockValues;
    }
    const double score = sum / double(last - first);
    // Scores within 1e-12 count as equal, and the offset nearer zero wins; rounding must not pick
    // the offset.
    if (!found || score > best.similarity + 1e-12 ||
        (std::fabs(score - best.similarity) <= 1e-12 && std::labs(k) < std::labs(best.offsetBlocks))) {
      best.similarity = score;
      best.offsetBlocks = k;
      best.overlap = size_t(last - first);
      found = true;
    }
  }
  return best;
}

TEST(CompareMeasure, AgreesWithTheDefinition) {
  const struct {
    // The sizes straddle the rules: 3 needs full overlap, 7 keeps all its blocks, and 8 drops to
    // 4, the least overlap allowed.
    size_t na, nb;
  } kSizes[] = {{1, 1}, {3, 20}, {7, 7}, {8, 30}, {40, 25}, {200, 150}};
  uint32_t seed = 1;
  for (const auto& size : kSizes) {
    const std::vector<FeatureBlock> a = RandomBlocks(size.na, seed++), b = RandomBlocks(size.nb, seed++);
    const brenn::Comparison fast = brenn::CompareBlocks(a, b), slow = Reference(a, b);
    EXPECT_NEAR(fast.similarity, slow.similarity, 1e-12) << size.na << "x" << size.nb;
    EXPECT_EQ(fast.offsetBlocks, slow.offsetBlocks) << size.na << "x" << size.nb;
    EXPECT_EQ(fast.overlap, slow.overlap);
  }
}

TEST(CompareMeasure, IdenticalAndShiftedBlocks) {
  const std::vector<FeatureBlock> a = RandomBlocks(60, 9);
  EXPECT_EQ(brenn::CompareBlocks(a, a).similarity, 1.0);
  const std::vector<FeatureBlock> tail(a.begin() + 13, a.end());
  const brenn::Comparison c = brenn::CompareBlocks(a, tail);
  EXPECT_EQ(c.similarity, 1.0);
  // Both sets lose their first four blocks, so the shift of 13 stays as it was.
  EXPECT_EQ(c.offsetBlocks, 13);
  EXPECT_EQ(brenn::CompareBlocks(tail, a).offsetBlocks, -13);
  // Values that are not finite count 0 when both have the same bits.
  std::vector<FeatureBlock> odd = a;
  // Subtracting NaN or infinity from itself gives NaN, so plain arithmetic would spoil the score.
  // Both blocks lie past the skipped four.
  odd[20].values[5] = std::nanf("");
  odd[30].values[7] = INFINITY;
  EXPECT_EQ(brenn::CompareBlocks(odd, odd).similarity, 1.0);
}

TEST(CompareMeasure, LongFingerprintsFindTheirOffsetCoarsely) {
  // 5000 x 4500 blocks: far more pairs than a full search takes.
  const std::vector<FeatureBlock> a = RandomBlocks(5000, 3);
  std::vector<FeatureBlock> b(a.begin() + 321, a.begin() + 4821);
  // The scale of these values is about 7.4, so 0.5 costs roughly 0.03 of one value's share in each
  // block.
  for (FeatureBlock& block : b) block.values[0] += 0.5f;  // not quite the same
  const brenn::Comparison c = brenn::CompareBlocks(a, b);
  EXPECT_EQ(c.offsetBlocks, 321);
  EXPECT_GT(c.similarity, 0.98);
  // All of b after the skip: 4500 - 4 blocks.
  EXPECT_EQ(c.overlap, 4496u);
}

}  // namespace
