// The measure of brenn compare with every offset's score kept, so that the
// library can report the runner-up as well as the best.
#include "host/library_measure.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace brenn {

namespace {

constexpr double kSpreadScale = 1.4826;  // MAD to standard deviation for normal data
constexpr double kCapSpreads = 2.0;      // a value's difference stops counting beyond this

// The median as brenn compare takes it (the mean of the two middle values
// for an even count), by selection rather than a full sort.
double Median(std::vector<double>* v) {
  const size_t n = v->size();
  const auto middle = v->begin() + long(n / 2);
  std::nth_element(v->begin(), middle, v->end());
  if (n % 2 == 1) return *middle;
  return 0.5 * (*std::max_element(v->begin(), middle) + *middle);
}

void Spreads(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b,
             double spread[kBlockValues]) {
  std::vector<double> x, dev;
  x.reserve(a.size() + b.size());
  dev.reserve(a.size() + b.size());
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    x.clear();
    for (const auto* set : {&a, &b})
      for (const FeatureBlock& block : *set)
        if (std::isfinite(block.values[j])) x.push_back(block.values[j]);
    if (x.empty()) {
      spread[j] = 1;
      continue;
    }
    const double median = Median(&x);
    dev.clear();
    for (double v : x) dev.push_back(std::fabs(v - median));
    const double mad = Median(&dev);
    spread[j] = std::max({kSpreadScale * mad, 0.01 * std::fabs(median), 1e-6});
  }
}

double BlockSimilarity(const FeatureBlock& a, const FeatureBlock& b, const double spread[kBlockValues]) {
  double sum = 0;
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    const double x = a.values[j], y = b.values[j];
    if (std::isfinite(x) && std::isfinite(y)) {
      sum += std::min(std::fabs(x - y) / spread[j], kCapSpreads) / kCapSpreads;
    } else {
      sum += std::memcmp(&a.values[j], &b.values[j], sizeof(float)) == 0 ? 0.0 : 1.0;
    }
  }
  return 1.0 - sum / kBlockValues;
}

}  // namespace

BlockComparison CompareAllOffsets(const std::vector<FeatureBlock>& fullA, const std::vector<FeatureBlock>& fullB) {
  BlockComparison result;
  const size_t skip = std::min(fullA.size(), fullB.size()) >= kMeasureWarmUpBlocks + kMeasureMinOverlap
                          ? kMeasureWarmUpBlocks
                          : 0;
  const FeatureBlock* a = fullA.data() + std::min(skip, fullA.size());
  const FeatureBlock* b = fullB.data() + std::min(skip, fullB.size());
  const long na = long(fullA.size() - std::min(skip, fullA.size()));
  const long nb = long(fullB.size() - std::min(skip, fullB.size()));
  if (na == 0 || nb == 0) return result;
  double spread[kBlockValues];
  Spreads(fullA, fullB, spread);
  const size_t shorter = size_t(std::min(na, nb));
  const size_t need =
      shorter < kMeasureMinOverlap ? shorter : std::max(kMeasureMinOverlap, (shorter + 1) / 2);
  std::vector<OffsetScore> scores;
  for (long k = -(nb - 1); k <= na - 1; ++k) {
    const long first = std::max(0L, k), last = std::min(na, nb + k);  // blocks of A
    if (last - first < long(need)) continue;
    double sum = 0;
    for (long i = first; i < last; ++i) sum += BlockSimilarity(a[i], b[i - k], spread);
    scores.push_back({k, sum / double(last - first), size_t(last - first)});
  }
  if (scores.empty()) return result;
  // Ties go to the smaller shift, as in brenn compare.
  auto better = [](const OffsetScore& x, const OffsetScore& y) {
    return x.similarity > y.similarity ||
           (x.similarity == y.similarity && std::labs(x.offsetBlocks) < std::labs(y.offsetBlocks));
  };
  result.valid = true;
  result.best = scores[0];
  for (const OffsetScore& s : scores)
    if (better(s, result.best)) result.best = s;
  for (const OffsetScore& s : scores) {
    if (std::labs(s.offsetBlocks - result.best.offsetBlocks) < 2) continue;
    if (!result.hasRunnerUp || better(s, result.runnerUp)) result.runnerUp = s;
    result.hasRunnerUp = true;
  }
  return result;
}

}  // namespace brenn
