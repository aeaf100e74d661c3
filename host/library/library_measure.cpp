// The measure of brenn compare with the runner-up offset as well as the best.
#include "host/library/library_measure.h"

#include <cstdlib>

namespace brenn {

namespace {

// Neighbouring offsets share most of their windows and always score close:
// the runner-up lies at least this far from the best offset.
constexpr long kRunnerUpGap = 2;

// Ties go to the smaller shift, as in brenn compare.
bool Better(const OffsetScore& x, const OffsetScore& y) {
  return x.similarity > y.similarity ||
         (x.similarity == y.similarity && std::labs(x.offsetBlocks) < std::labs(y.offsetBlocks));
}

}  // namespace

BlockComparison CompareAllOffsets(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b) {
  BlockComparison result;
  const std::vector<OffsetScore> scores = SearchOffsets(a, b, kRunnerUpGap);
  if (scores.empty()) return result;
  result.valid = true;
  result.best = scores[0];
  for (const OffsetScore& s : scores)
    if (Better(s, result.best)) result.best = s;
  for (const OffsetScore& s : scores) {
    if (std::labs(s.offsetBlocks - result.best.offsetBlocks) < kRunnerUpGap) continue;
    if (!result.hasRunnerUp || Better(s, result.runnerUp)) result.runnerUp = s;
    result.hasRunnerUp = true;
  }
  return result;
}

}  // namespace brenn
