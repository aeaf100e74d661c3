// The similarity measure of brenn compare (host/document/compare.h) with every offset
// scored in full and kept, as the library uses it: the best offset of a clip
// in a track, and the runner-up offset away from it.
//
// The measure is the one `brenn compare` prints: per-value robust spreads
// over the blocks of both fingerprints, per-value differences capped at two
// spreads, the mean block similarity over the pairs of an offset, warm-up
// blocks left out when both have at least 8 blocks.
#pragma once

#include <cstddef>
#include <vector>

#include "format/feature_block.h"

namespace brenn {

struct OffsetScore {
  long offsetBlocks = 0;  // block j of B pairs with block j + offset of A
  double similarity = 0;
  size_t overlap = 0;
};

struct BlockComparison {
  bool valid = false;  // false when either side has no blocks to compare
  OffsetScore best;
  // The best offset at least two blocks away from the best one (neighbouring
  // offsets share most of their windows and always score close); valid
  // only when hasRunnerUp.
  bool hasRunnerUp = false;
  OffsetScore runnerUp;
};

// A against B: positive offsets put B's audio that many blocks into A.
BlockComparison CompareAllOffsets(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b);

// The warm-up blocks left out of the pairs when both sides have enough blocks.
constexpr size_t kMeasureWarmUpBlocks = 4;
constexpr size_t kMeasureMinOverlap = 4;

}  // namespace brenn
