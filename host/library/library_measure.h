// The similarity measure of brenn compare (host/document/compare.h) as the
// library uses it: the best offset of a clip in a track, the repeats of the
// music that score as well there, and the runner-up offset away from it, all
// found by compare's search (bounded in cost, so an hour-long clip against
// long tracks takes a fraction of a second).
//
// The measure is the one `brenn compare` prints: per-value robust spreads
// over the blocks of both fingerprints, per-value differences capped at two
// spreads, the mean block similarity over the pairs of an offset, warm-up
// blocks left out when both have at least 8 blocks. brenn compare and
// brenn match both report CompareAllOffsets' best offset, so that one pair
// gets one score and one offset from either command.
#pragma once

#include <cstddef>
#include <vector>

#include "format/feature_block.h"
#include "host/document/compare.h"  // OffsetScore
#include "host/library/library.h"   // kAmbiguityMargin

namespace brenn {

// Two plays of the music scoring within this much of each other are equal
// for the choice among repeats: the earlier play is given. Even a loop
// played three times over, the same samples each time, scores 0.02-0.04
// apart at its plays (the 5.9 s windows of a block see different audio
// before the clip's start), so the margin of an ambiguity is the tie.
constexpr double kRepeatTie = kAmbiguityMargin;

struct BlockComparison {
  bool valid = false;  // false when either side has no blocks to compare
  // The answer: the highest-scoring offset or, when the longer side repeats
  // the music there, the earliest of the plays scoring within kRepeatTie of
  // it (earliest in the longer side).
  OffsetScore best;
  // Another play of the music at best that scores within kRepeatTie of it
  // (the highest-scoring one); valid only when hasRepeat.
  bool hasRepeat = false;
  OffsetScore repeat;
  // The best other offset at least two blocks away from best (neighbouring
  // offsets share most of their windows and always score close) and from
  // every other play of the music there; valid only when hasRunnerUp.
  bool hasRunnerUp = false;
  OffsetScore runnerUp;
};

// A against B: positive offsets put B's audio that many blocks into A
// (brenn match passes the track as A and the clip as B).
BlockComparison CompareAllOffsets(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b);

// The warm-up blocks left out of the pairs when both sides have enough blocks.
constexpr size_t kMeasureWarmUpBlocks = 4;
constexpr size_t kMeasureMinOverlap = 4;

}  // namespace brenn
