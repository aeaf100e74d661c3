// The measure of brenn compare with every offset's score kept, so that the
// library can report the runner-up as well as the best.
#include "host/library/library_measure.h"

#include <algorithm>
#include <cmath>

#include "host/document/compare.h"

namespace brenn {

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
  MeasureSpreads(fullA, fullB, spread);
  const size_t shorter = size_t(std::min(na, nb));
  const size_t need =
      shorter < kMeasureMinOverlap ? shorter : std::max(kMeasureMinOverlap, (shorter + 1) / 2);
  std::vector<OffsetScore> scores;
  for (long k = -(nb - 1); k <= na - 1; ++k) {
    const long first = std::max(0L, k), last = std::min(na, nb + k);  // blocks of A
    if (last - first < long(need)) continue;
    double sum = 0;
    for (long i = first; i < last; ++i) sum += MeasureBlockSimilarity(a[i], b[i - k], spread);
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
