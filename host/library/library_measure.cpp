// The measure of brenn compare with the repeats, the runner-up offset as
// well as the best.
#include "host/library/library_measure.h"

#include <algorithm>
#include <cstdlib>

#include "host/library/library.h"

namespace brenn {

namespace {

// Neighbouring offsets share most of their windows and always score close:
// the runner-up lies at least this far from the best offset.
constexpr long kRunnerUpGap = 2;
// Peaks checked for being repeats of the best offset, best first; each
// check compares two stretches of the longer side (as long as the shorter
// side).
constexpr size_t kRepeatChecks = 8;

// Ties go to the smaller shift, as in brenn compare.
bool Better(const OffsetScore& x, const OffsetScore& y) {
  return x.similarity > y.similarity ||
         (x.similarity == y.similarity && std::labs(x.offsetBlocks) < std::labs(y.offsetBlocks));
}

// The offsets that score at least as well as the ones next to them (an
// offset the search did not score counts as lower), at least kRunnerUpGap
// from the best one, best first.
std::vector<OffsetScore> OtherPeaks(const std::vector<OffsetScore>& scores, long bestOffset) {
  std::vector<OffsetScore> peaks;
  for (size_t i = 0; i < scores.size(); ++i) {
    const OffsetScore& s = scores[i];
    if (std::labs(s.offsetBlocks - bestOffset) < kRunnerUpGap) continue;
    const bool belowLeft = i > 0 && scores[i - 1].offsetBlocks == s.offsetBlocks - 1 &&
                           scores[i - 1].similarity > s.similarity;
    const bool belowRight = i + 1 < scores.size() && scores[i + 1].offsetBlocks == s.offsetBlocks + 1 &&
                            scores[i + 1].similarity > s.similarity;
    if (!belowLeft && !belowRight) peaks.push_back(s);
  }
  std::sort(peaks.begin(), peaks.end(), Better);
  return peaks;
}

// The two sides seen as the longer one, where repeats are looked for, and
// the shorter one that is placed in it.
struct Sides {
  const std::vector<FeatureBlock>* longer;
  size_t shorterCount;
  bool swapped;  // the longer side is B: an offset k places A at -k in B

  // Where the shorter side starts in the longer one at offset k.
  long Start(long k) const { return swapped ? -k : k; }
  // The blocks of the longer side that the shorter one covers at offset k.
  std::vector<FeatureBlock> Stretch(long k, long* first) const {
    const long at = Start(k), n = long(longer->size());
    *first = std::max(0L, at);
    const long end = std::min(n, at + long(shorterCount));
    if (end <= *first) return {};
    return std::vector<FeatureBlock>(longer->begin() + *first, longer->begin() + end);
  }
};

// Whether the longer side plays the same music where offset `other` places
// the shorter side as where `best` does: its two stretches there compare
// at the expected offset (within a block) at least as well as the shorter
// side does at `other`, and as a match would.
bool IsRepeat(const Sides& sides, const OffsetScore& best, const OffsetScore& other) {
  long firstBest = 0, firstOther = 0;
  const std::vector<FeatureBlock> here = sides.Stretch(best.offsetBlocks, &firstBest);
  const std::vector<FeatureBlock> there = sides.Stretch(other.offsetBlocks, &firstOther);
  if (here.empty() || there.empty()) return false;
  const Comparison self = CompareBlocks(here, there);
  // Block i of `there` is block i + expected of `here` when both hold the
  // same stretch of the shorter side.
  const long expected = (firstOther - sides.Start(other.offsetBlocks)) - (firstBest - sides.Start(best.offsetBlocks));
  return self.overlap > 0 && std::labs(self.offsetBlocks - expected) <= 1 &&
         self.similarity >= std::max(kMatchThreshold, other.similarity);
}

}  // namespace

BlockComparison CompareAllOffsets(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b) {
  BlockComparison result;
  const std::vector<OffsetScore> scores = SearchOffsets(a, b, kRunnerUpGap);
  if (scores.empty()) return result;
  result.valid = true;
  OffsetScore top = scores[0];
  for (const OffsetScore& s : scores)
    if (Better(s, top)) top = s;
  result.best = top;
  const Sides sides{a.size() >= b.size() ? &a : &b, std::min(a.size(), b.size()), a.size() < b.size()};
  // The plays of the music at the best offset among the best peaks; the
  // equal ones compete for the earliest.
  std::vector<long> plays;
  const std::vector<OffsetScore> peaks = OtherPeaks(scores, top.offsetBlocks);
  for (size_t i = 0; i < peaks.size() && i < kRepeatChecks; ++i) {
    const OffsetScore& p = peaks[i];
    if (!IsRepeat(sides, top, p)) continue;
    plays.push_back(p.offsetBlocks);
    if (top.similarity - p.similarity > kRepeatTie) continue;
    if (!result.hasRepeat) result.repeat = p;
    result.hasRepeat = true;
    if (sides.Start(p.offsetBlocks) < sides.Start(result.best.offsetBlocks)) result.best = p;
  }
  plays.push_back(top.offsetBlocks);
  for (const OffsetScore& s : scores) {
    const bool nearPlay = std::any_of(plays.begin(), plays.end(),
                                      [&](long k) { return std::labs(s.offsetBlocks - k) < kRunnerUpGap; });
    if (nearPlay || (result.hasRunnerUp && !Better(s, result.runnerUp))) continue;
    result.runnerUp = s;
    result.hasRunnerUp = true;
  }
  // The play given moved to an earlier one: the highest-scoring is the repeat.
  if (result.hasRepeat && result.best.offsetBlocks != top.offsetBlocks) result.repeat = top;
  return result;
}

}  // namespace brenn
