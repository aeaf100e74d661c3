// The similarity measure of brenn compare (host/document/compare.h) as the
// library uses it: the best offset of a clip in a track, and the runner-up
// offset away from it, both found by compare's search (bounded in cost, so
// an hour-long clip against long tracks takes a fraction of a second).
//
// The measure is the one `brenn compare` prints: per-value robust spreads
// over the blocks of both fingerprints, per-value differences capped at two
// spreads, the mean block similarity over the pairs of an offset, warm-up
// blocks left out when both have at least 8 blocks.
#pragma once

#include <cstddef>
#include <vector>

#include "format/feature_block.h"
#include "host/document/compare.h"  // OffsetScore

namespace brenn {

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
