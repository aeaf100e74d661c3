// The compare measure; see host/document/compare.h and the README.
#include "host/document/compare.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstring>
#include <functional>

#include "format/block_values.h"
#include "format/format.h"

namespace brenn {

namespace {

constexpr double kSpreadScale = 1.4826;  // MAD to standard deviation for normal data
constexpr double kCapSpreads = 2.0;      // a value's difference stops counting beyond this


double Median(std::vector<double>* v) {
  const size_t n = v->size();
  const auto middle = v->begin() + long(n / 2);
  std::nth_element(v->begin(), middle, v->end());
  if (n % 2 == 1) return *middle;
  return 0.5 * (*std::max_element(v->begin(), middle) + *middle);
}

// Robust spread of every value over the blocks of both fingerprints.
void Spreads(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b,
             double spread[kBlockValues]) {
  std::vector<double> x, dev;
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

// With perValue set, each value's d_j is added to it.
double BlockSimilarity(const FeatureBlock& a, const FeatureBlock& b,
                       const double spread[kBlockValues], double* perValue = nullptr) {
  double sum = 0;
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    const double x = a.values[j], y = b.values[j];
    double d;
    if (std::isfinite(x) && std::isfinite(y)) {
      d = std::min(std::fabs(x - y) / spread[j], kCapSpreads) / kCapSpreads;
    } else {
      d = std::memcmp(&a.values[j], &b.values[j], sizeof(float)) == 0 ? 0.0 : 1.0;
    }
    sum += d;
    if (perValue != nullptr) perValue[j] += d;
  }
  return 1.0 - sum / kBlockValues;
}

// The blocks of one fingerprint divided by the spreads, padded to a multiple
// of four values, with a flag per block for values that are not finite
// (such blocks take the exact path of BlockSimilarity).
struct ScaledBlocks {
  static constexpr size_t kStride = 80;
  std::vector<double> values;  // kStride per block
  std::vector<uint8_t> finite;
};

ScaledBlocks Scale(const FeatureBlock* blocks, size_t count, const double spread[kBlockValues]) {
  ScaledBlocks s;
  s.values.assign(count * ScaledBlocks::kStride, 0.0);
  s.finite.assign(count, 1);
  for (size_t i = 0; i < count; ++i) {
    for (uint32_t j = 0; j < kBlockValues; ++j) {
      const double v = blocks[i].values[j];
      if (!std::isfinite(v)) s.finite[i] = 0;
      s.values[i * ScaledBlocks::kStride + j] = v / spread[j];
    }
  }
  return s;
}

// The sum of min(|x - y|, 2) over one pair of scaled blocks, in eight
// interleaved partial sums (value j goes to sum j mod 8) so that the
// additions do not wait on each other: four SSE2 registers of two.
inline double CappedDistance(const double* x, const double* y) {
#if defined(__SSE2__)
  const __m128d cap = _mm_set1_pd(kCapSpreads);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
  __m128d s[4] = {_mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd(), _mm_setzero_pd()};
  for (size_t j = 0; j < ScaledBlocks::kStride; j += 8)
    for (size_t r = 0; r < 4; ++r) {
      const __m128d d = _mm_sub_pd(_mm_loadu_pd(x + j + 2 * r), _mm_loadu_pd(y + j + 2 * r));
      s[r] = _mm_add_pd(s[r], _mm_min_pd(_mm_and_pd(d, magnitude), cap));
    }
  double p[8];
  for (size_t r = 0; r < 4; ++r) _mm_storeu_pd(p + 2 * r, s[r]);
#else
  double p[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (size_t j = 0; j < ScaledBlocks::kStride; j += 8)
    for (size_t r = 0; r < 8; ++r) p[r] += std::min(std::fabs(x[j + r] - y[j + r]), kCapSpreads);
#endif
  return ((p[0] + p[1]) + (p[2] + p[3])) + ((p[4] + p[5]) + (p[6] + p[7]));
}

class OffsetScorer {
 public:
  OffsetScorer(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b,
               const double spread[kBlockValues])
      : a_(a), b_(b), spread_(spread), sa_(Scale(a.data(), a.size(), spread)),
        sb_(Scale(b.data(), b.size(), spread)) {}

  // The mean block similarity of the pairs (i, i - k) for i = first, first +
  // step, ... below last.
  double Pair(size_t ia, size_t ib) const {
    if (sa_.finite[ia] && sb_.finite[ib])
      return 1.0 - CappedDistance(&sa_.values[ia * ScaledBlocks::kStride],
                                  &sb_.values[ib * ScaledBlocks::kStride]) *
                       (0.5 / kBlockValues);
    return BlockSimilarity(a_[ia], b_[ib], spread_);
  }

  // The mean block similarity of the pairs (i, i - k), i from first to last - 1.
  double Score(long k, long first, long last) const {
    double sum = 0;
    for (long i = first; i < last; ++i) sum += Pair(size_t(i), size_t(i - k));
    return sum / double(last - first);
  }

  // For every offset k from kLow to kHigh, the sum and the number of the
  // pairs (i, i - k) whose i is a multiple of rowStep. The pairs are visited
  // in tiles that stay in the cache; each offset still receives its pairs in
  // the order of i, so a full pass (rowStep 1) sums exactly as Score does.
  void DiagonalSums(long rowStep, long kLow, long kHigh, std::vector<double>* sums,
                    std::vector<long>* counts) const {
    constexpr long kTile = 32;
    const long na = long(a_.size()), nb = long(b_.size());
    sums->assign(size_t(kHigh - kLow + 1), 0.0);
    counts->assign(size_t(kHigh - kLow + 1), 0);
    for (long i0 = 0; i0 < na; i0 += kTile * rowStep) {
      const long i1 = std::min(na, i0 + kTile * rowStep);
      // Columns l with kLow <= i - l <= kHigh for some i of the tile.
      const long lFirst = std::max(0L, i0 - kHigh), lEnd = std::min(nb, i1 - 1 - kLow + 1);
      for (long l0 = lFirst; l0 < lEnd; l0 += kTile) {
        const long l1 = std::min(lEnd, l0 + kTile);
        for (long i = i0; i < i1; i += rowStep) {
          const long lo = std::max(l0, i - kHigh), hi = std::min(l1, i - kLow + 1);
          for (long l = lo; l < hi; ++l) {
            const size_t d = size_t(i - l - kLow);
            (*sums)[d] += Pair(size_t(i), size_t(l));
            ++(*counts)[d];
          }
        }
      }
    }
  }

 private:
  const std::vector<FeatureBlock>& a_;
  const std::vector<FeatureBlock>& b_;
  const double* spread_;
  ScaledBlocks sa_, sb_;
};

}  // namespace

namespace {

// An offset tried: block i of A (first <= i < last) pairs with block i - k of B.
struct Candidate {
  long k;
  long first, last;
  double score;
};

// The offsets where the overlap has at least `need` pairs, in rising order
// of k; *pairs their pairs in all.
std::vector<Candidate> OffsetsTried(long na, long nb, size_t need, uint64_t* pairs) {
  std::vector<Candidate> offsets;
  *pairs = 0;
  for (long k = -(nb - 1); k <= na - 1; ++k) {
    const long first = std::max(0L, k), last = std::min(na, nb + k);  // blocks of A
    if (last - first < long(need)) continue;
    offsets.push_back({k, first, last, 0.0});
    *pairs += uint64_t(last - first);
  }
  return offsets;
}

// Ties go to the smaller shift.
bool BetterOffset(const Candidate& c, const Candidate& best) {
  return c.score > best.score || (c.score == best.score && std::labs(c.k) < std::labs(best.k));
}

// Marks the best kRefinedOffsets of the coarse scores among the offsets
// `allowed` lets through, and their neighbours.
void MarkBest(const std::vector<Candidate>& offsets, const std::function<bool(const Candidate&)>& allowed,
              std::vector<uint8_t>* exact) {
  std::vector<size_t> order;
  for (size_t i = 0; i < offsets.size(); ++i)
    if (allowed(offsets[i])) order.push_back(i);
  const size_t keep = std::min(order.size(), kRefinedOffsets);
  std::partial_sort(order.begin(), order.begin() + long(keep), order.end(),
                    [&](size_t x, size_t y) { return offsets[x].score > offsets[y].score; });
  for (size_t r = 0; r < keep; ++r)
    for (long n = -1; n <= 1; ++n) {
      const long at = long(order[r]) + n;
      if (at >= 0 && at < long(offsets.size())) (*exact)[size_t(at)] = 1;
    }
}

// The marked offsets scored on all their pairs (the ones scored already kept).
std::vector<Candidate> ScoreMarked(const OffsetScorer& scorer, const std::vector<Candidate>& offsets,
                                   const std::vector<uint8_t>& exact, std::vector<uint8_t>* scored,
                                   std::vector<Candidate>* cache) {
  std::vector<Candidate> refined;
  for (size_t i = 0; i < offsets.size(); ++i) {
    if (!exact[i]) continue;
    if (!(*scored)[i]) {
      (*cache)[i].score = scorer.Score(offsets[i].k, offsets[i].first, offsets[i].last);
      (*scored)[i] = 1;
    }
    refined.push_back((*cache)[i]);
  }
  return refined;
}

// The search: every offset tried scored on all its pairs when they are at
// most kFullSearchPairs; beyond, every offset is first scored on the rows of
// A that are multiples of step, and the best kRefinedOffsets of them (and
// their neighbours) are then scored on all their pairs, and with
// runnerUpGap > 0 as many again of those at least runnerUpGap offsets from
// the best of the first ones. Returns the offsets scored in full, in rising
// order of k.
std::vector<Candidate> Search(const OffsetScorer& scorer, long na, long nb, size_t need, long runnerUpGap) {
  uint64_t pairs = 0;
  std::vector<Candidate> offsets = OffsetsTried(na, nb, need, &pairs);
  if (offsets.empty()) return offsets;
  const long step = pairs <= kFullSearchPairs ? 1 : long((pairs + kFullSearchPairs - 1) / kFullSearchPairs);
  const long kLow = offsets.front().k, kHigh = offsets.back().k;
  std::vector<double> sums;
  std::vector<long> counts;
  scorer.DiagonalSums(step, kLow, kHigh, &sums, &counts);
  for (Candidate& c : offsets) {
    const size_t d = size_t(c.k - kLow);
    c.score = counts[d] > 0 ? sums[d] / double(counts[d]) : -1.0;
  }
  if (step == 1) return offsets;
  std::vector<uint8_t> exact(offsets.size(), 0), scored(offsets.size(), 0);
  std::vector<Candidate> cache = offsets;
  MarkBest(offsets, [](const Candidate&) { return true; }, &exact);
  std::vector<Candidate> refined = ScoreMarked(scorer, offsets, exact, &scored, &cache);
  if (runnerUpGap <= 0) return refined;
  Candidate best = refined.front();
  for (const Candidate& c : refined)
    if (BetterOffset(c, best)) best = c;
  MarkBest(offsets, [&](const Candidate& c) { return std::labs(c.k - best.k) >= runnerUpGap; }, &exact);
  return ScoreMarked(scorer, offsets, exact, &scored, &cache);
}

// The warm-up blocks left out of the pairs, the same number from both
// (which leaves the offsets as they are).
size_t WarmUpSkip(const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b) {
  return std::min(a.size(), b.size()) >= kWarmUpBlocks + kMinOverlap ? kWarmUpBlocks : 0;
}

// Offsets are tried where the overlap has at least half the blocks of the
// shorter side and at least kMinOverlap (all of them when it has fewer).
size_t NeededOverlap(long na, long nb) {
  const size_t shorter = size_t(std::min(na, nb));
  return shorter < kMinOverlap ? shorter : std::max(kMinOverlap, (shorter + 1) / 2);
}

}  // namespace

Comparison CompareBlocks(const std::vector<FeatureBlock>& fullA, const std::vector<FeatureBlock>& fullB) {
  Comparison best;
  const size_t skip = WarmUpSkip(fullA, fullB);
  const std::vector<FeatureBlock> a(fullA.begin() + long(std::min(skip, fullA.size())), fullA.end());
  const std::vector<FeatureBlock> b(fullB.begin() + long(std::min(skip, fullB.size())), fullB.end());
  const long na = long(a.size()), nb = long(b.size());
  if (na == 0 || nb == 0) return best;
  double spread[kBlockValues];
  Spreads(fullA, fullB, spread);
  const OffsetScorer scorer(a, b, spread);
  const std::vector<Candidate> offsets = Search(scorer, na, nb, NeededOverlap(na, nb), 0);
  if (offsets.empty()) return best;
  Candidate top = offsets.front();
  for (const Candidate& c : offsets)
    if (BetterOffset(c, top)) top = c;
  best.similarity = top.score;
  best.offsetBlocks = top.k;
  best.overlap = size_t(top.last - top.first);
  for (long i = top.first; i < top.last; ++i)
    BlockSimilarity(a[size_t(i)], b[size_t(i - top.k)], spread, best.difference);
  for (double& d : best.difference) d /= double(best.overlap);
  return best;
}

Comparison CompareAtOffset(const std::vector<FeatureBlock>& fullA, const std::vector<FeatureBlock>& fullB,
                           long offsetBlocks) {
  Comparison at;
  at.offsetBlocks = offsetBlocks;
  const size_t skip = WarmUpSkip(fullA, fullB);
  const std::vector<FeatureBlock> a(fullA.begin() + long(std::min(skip, fullA.size())), fullA.end());
  const std::vector<FeatureBlock> b(fullB.begin() + long(std::min(skip, fullB.size())), fullB.end());
  const long na = long(a.size()), nb = long(b.size());
  const long first = std::max(0L, offsetBlocks), last = std::min(na, nb + offsetBlocks);  // blocks of A
  if (last <= first) return at;
  double spread[kBlockValues];
  Spreads(fullA, fullB, spread);
  const OffsetScorer scorer(a, b, spread);
  at.similarity = scorer.Score(offsetBlocks, first, last);
  at.overlap = size_t(last - first);
  for (long i = first; i < last; ++i)
    BlockSimilarity(a[size_t(i)], b[size_t(i - offsetBlocks)], spread, at.difference);
  for (double& d : at.difference) d /= double(at.overlap);
  return at;
}

std::vector<OffsetScore> SearchOffsets(const std::vector<FeatureBlock>& fullA,
                                       const std::vector<FeatureBlock>& fullB, long runnerUpGap) {
  std::vector<OffsetScore> scores;
  const size_t skip = WarmUpSkip(fullA, fullB);
  const std::vector<FeatureBlock> a(fullA.begin() + long(std::min(skip, fullA.size())), fullA.end());
  const std::vector<FeatureBlock> b(fullB.begin() + long(std::min(skip, fullB.size())), fullB.end());
  const long na = long(a.size()), nb = long(b.size());
  if (na == 0 || nb == 0) return scores;
  double spread[kBlockValues];
  Spreads(fullA, fullB, spread);
  const OffsetScorer scorer(a, b, spread);
  for (const Candidate& c : Search(scorer, na, nb, NeededOverlap(na, nb), runnerUpGap))
    scores.push_back({c.k, c.score, size_t(c.last - c.first)});
  return scores;
}

std::vector<SectionSimilarity> SectionSimilarities(const Comparison& c) {
  std::vector<SectionSimilarity> out;
  for (const BlockSectionInfo& s : kBlockSectionTable) {
    double sum = 0;
    for (uint32_t j = s.first; j < s.first + s.count; ++j) sum += c.difference[j];
    std::string key = s.name;
    for (char& ch : key) ch = ch == ' ' ? '_' : char(std::tolower(static_cast<unsigned char>(ch)));
    out.push_back({key, 1.0 - sum / s.count});
  }
  return out;
}

std::vector<uint32_t> MostDifferentValues(const Comparison& c, size_t count) {
  std::vector<uint32_t> order(kBlockValues);
  for (uint32_t j = 0; j < kBlockValues; ++j) order[j] = j;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t x, uint32_t y) { return c.difference[x] > c.difference[y]; });
  order.resize(std::min<size_t>(count, kBlockValues));
  return order;
}

}  // namespace brenn
