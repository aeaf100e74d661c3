// The compare measure: how alike two fingerprints are, and at which time
// offset.
//
// The measure (also described in the README):
// - the first 4 blocks of a fingerprint are warm-up blocks: their analysis
//   windows reach back before the start of the audio, so they depend on where
//   the audio was cut. They are left out when both fingerprints have at
//   least 8 blocks;
// - every value j is scaled by a robust spread s_j, taken over all the
//   blocks of both fingerprints (warm-up blocks included): 1.4826 times the
//   median absolute deviation from the median, at least a floor (1% of the
//   median magnitude, and 1e-6), so that no value and no section dominates
//   by its units;
// - two blocks differ in value j by d_j = min(|a_j - b_j| / s_j, 2) / 2, a
//   number from 0 to 1 that stops growing at two spreads;
// - block similarity = 1 - the mean of d_j over the 79 values;
// - at offset k, block j of B is paired with block j + k of A; the score of
//   the offset is the mean block similarity over the overlapping pairs;
// - offsets are tried where the overlap has at least half the compared
//   blocks of the shorter fingerprint and at least 4 blocks (all of them when
//   it has fewer than 4); the best one gives the similarity, from 0 to 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/feature_block.h"

namespace brenn {

// Overlaps shorter than this make a rough similarity.
constexpr size_t kMinOverlap = 4;

// Block pairs at the offsets tried that are all scored in full; beyond, the
// search turns coarse. Two fingerprints of n blocks have about 3/4 n^2 pairs
// at the offsets tried: two of 1 hour (4845 blocks each) have 17.6 million
// and are searched coarsely with a step of 3.
constexpr uint64_t kFullSearchPairs = 8000000;
// Offsets the coarse pass hands to the exact one.
constexpr size_t kRefinedOffsets = 16;
// What the bound buys: one compare of two 1-hour fingerprints takes about
// this long on one core (brenn compare, reading both documents, measured
// 0.13 to 0.24 s on a loaded server).
constexpr double kHourCompareSeconds = 0.2;

struct Comparison {
  double similarity = 0;  // 0..1, 1 for the same blocks
  long offsetBlocks = 0;  // block j of B pairs with block j + offsetBlocks of A
  size_t overlap = 0;     // block pairs at that offset
  double difference[kBlockValues] = {};  // mean d_j over the pairs at the best offset
};

// Compares two fingerprints' blocks. The cost is bounded: up to
// kFullSearchPairs block pairs at the offsets tried, every offset is scored
// in full; beyond, every offset is scored on a sample of its pairs first and
// the best kRefinedOffsets (and their neighbours) in full.
Comparison CompareBlocks(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b);

// The pairs of one given offset (block j of B with block j + offsetBlocks
// of A) scored as CompareBlocks scores its best: the same similarity to the
// last bit for the offset it finds, and the differences per value. A
// similarity of 0 and no overlap when the offset leaves no pair.
Comparison CompareAtOffset(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b,
                           long offsetBlocks);

// One offset of the search: block j of B pairs with block j + offsetBlocks
// of A, over overlap pairs, with the mean block similarity of those pairs.
struct OffsetScore {
  long offsetBlocks = 0;
  double similarity = 0;
  size_t overlap = 0;
};

// The search of CompareBlocks for callers that want more than the best
// offset (the library reports a runner-up): the offsets it scores on all
// their pairs, in rising order of offset. Up to kFullSearchPairs pairs,
// every offset tried; beyond, the best kRefinedOffsets of the sampled pass
// and their neighbours, and with runnerUpGap > 0 as many again of those at
// least runnerUpGap offsets from the best of the first ones, and their
// neighbours. The best of them is CompareBlocks' offset, or (rarely, with
// runnerUpGap > 0) a better one. Empty when a side has no blocks to compare.
std::vector<OffsetScore> SearchOffsets(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b,
                                       long runnerUpGap);

struct SectionSimilarity {
  std::string key;  // e.g. "tempo_and_onset_regularity"
  double similarity;
};
// The similarity of each of the four block sections at the best offset.
std::vector<SectionSimilarity> SectionSimilarities(const Comparison& c);
// The values that differ most at the best offset, most different first.
std::vector<uint32_t> MostDifferentValues(const Comparison& c, size_t count);

}  // namespace brenn
