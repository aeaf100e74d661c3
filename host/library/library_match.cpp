// brenn match's search: the candidate step names the tracks a clip most
// likely comes from, the full measure scores each, and the runner-up decides
// whether the answer is ambiguous.
#include <algorithm>

#include "format/format.h"
#include "host/library/library_internal.h"
#include "host/library/library_measure.h"

namespace brenn {

namespace {

constexpr size_t kNeighbours = 64;  // nearest indexed blocks per query block of a clip
constexpr size_t kRivalsTried = 3;  // tracks after the best one checked for an ambiguity

// The order of the answer: best first, ties by track id.
bool Better(const TrackMatch& x, const TrackMatch& y) {
  return x.similarity > y.similarity || (x.similarity == y.similarity && x.trackId < y.trackId);
}

// The tracks to score in full: the best supported ones of the candidate
// index, then every track the index does not cover.
bool MatchCandidates(sqlite3* db, const CandidateIndex& index, const std::vector<FeatureBlock>& clip,
                     size_t most, std::vector<int64_t>* candidates, std::string* error) {
  candidates->clear();
  if (index.Ready()) {
    CandidateVotes votes;
    const size_t first = clip.size() >= kMeasureWarmUpBlocks + kMeasureMinOverlap ? kMeasureWarmUpBlocks : 0;
    for (size_t j = first; j < clip.size(); ++j) votes.Add(index.Nearest(clip[j], kNeighbours), long(j), -1);
    for (const auto& [support, track] : votes.Ranked()) {
      if (candidates->size() >= most) break;
      candidates->push_back(track);
    }
  }
  Statement s(db, "SELECT id FROM tracks WHERE id > ? ORDER BY id");
  sqlite3_bind_int64(s.get(), 1, index.Ready() ? index.CoveredMaxId() : 0);
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) candidates->push_back(sqlite3_column_int64(s.get(), 0));
  if (rc != SQLITE_DONE) {
    *error = s.Error();
    return false;
  }
  return true;
}

TrackMatch ToMatch(int64_t id, const std::string& path, const BlockComparison& c, size_t clipBlocks) {
  TrackMatch m;
  m.trackId = id;
  m.path = path;
  m.similarity = c.best.similarity;
  m.offsetBlocks = c.best.offsetBlocks;
  m.offsetS = double(c.best.offsetBlocks) * kBlockHopSeconds;
  m.overlap = c.best.overlap;
  m.verdict = clipBlocks < kMinClipBlocks             ? Verdict::kTooShort
              : m.similarity >= kMatchThreshold ? Verdict::kMatch
                                                : Verdict::kNoMatch;
  m.match = m.verdict == Verdict::kMatch;
  m.hasRepeat = c.hasRepeat;
  m.repeatSimilarity = c.repeat.similarity;
  m.repeatOffsetS = double(c.repeat.offsetBlocks) * kBlockHopSeconds;
  m.hasRunnerUp = c.hasRunnerUp;
  m.runnerUpSimilarity = c.runnerUp.similarity;
  m.runnerUpOffsetS = double(c.runnerUp.offsetBlocks) * kBlockHopSeconds;
  return m;
}

// Scores the clip against every candidate into answer->matches (unsorted);
// the best track's blocks stay in *bestBlocks for the ambiguity check.
bool ScoreCandidates(sqlite3* db, const std::vector<FeatureBlock>& clip, const std::vector<int64_t>& candidates,
                     ClipAnswer* answer, std::vector<FeatureBlock>* bestBlocks, std::string* error) {
  std::vector<FeatureBlock> blocks;
  std::string path;
  for (int64_t id : candidates) {
    bool found = true;
    if (!LoadTrack(db, id, &blocks, &path, &found, error)) {
      if (!found) continue;  // removed since the candidate index was built: not a candidate any more
      return false;
    }
    const BlockComparison c = CompareAllOffsets(blocks, clip);
    ++answer->tracksCompared;
    if (!c.valid) continue;  // no offset overlaps enough: nothing to report for this track
    answer->matches.push_back(ToMatch(id, path, c, clip.size()));
    const bool best = answer->matches.size() == 1 || Better(answer->matches.back(), answer->matches.front());
    if (best) {
      std::swap(answer->matches.front(), answer->matches.back());
      bestBlocks->swap(blocks);
    }
  }
  return true;
}

// Whether the track `other` holds the same recording as the best one (copies
// of one recording agree, and brenn duplicates is the place to report them).
bool IsCopyOfBest(sqlite3* db, const std::vector<FeatureBlock>& bestBlocks, const TrackMatch& other, bool* copy,
                  std::string* error) {
  *copy = false;
  std::vector<FeatureBlock> blocks;
  bool found = true;
  if (!LoadTrack(db, other.trackId, &blocks, nullptr, &found, error)) return !found;  // gone: no copy
  const BlockComparison same = CompareAllOffsets(bestBlocks, blocks);
  *copy = same.valid && same.best.similarity >= kMatchThreshold;
  return true;
}

// The closest rival of the best match: another offset of the best track, or
// another track that is not a copy of the best one; ambiguous when it scores
// within kAmbiguityMargin of the best.
bool FindRival(sqlite3* db, const std::vector<FeatureBlock>& bestBlocks, ClipAnswer* answer, std::string* error) {
  const TrackMatch& best = answer->matches[0];
  double rival = -1;
  if (best.hasRunnerUp) {
    rival = best.runnerUpSimilarity;
    answer->ambiguityOffsetS = best.runnerUpOffsetS;
  }
  for (size_t i = 1; i < answer->matches.size() && i <= kRivalsTried; ++i) {
    const TrackMatch& other = answer->matches[i];
    if (other.similarity <= rival || best.similarity - other.similarity > kAmbiguityMargin) break;
    bool copy = false;
    if (!IsCopyOfBest(db, bestBlocks, other, &copy, error)) return false;
    if (copy) continue;
    rival = other.similarity;
    answer->ambiguityPath = other.path;
    answer->ambiguityOffsetS = other.offsetS;
    break;
  }
  if (rival >= 0 && best.similarity - rival <= kAmbiguityMargin && rival >= kMatchThreshold - kAmbiguityMargin) {
    answer->ambiguous = true;
    answer->ambiguitySimilarity = rival;
  } else {
    answer->ambiguityPath.clear();
  }
  return true;
}

}  // namespace

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kMatch:
      return "match";
    case Verdict::kTooShort:
      return "too short";
    case Verdict::kNoMatch:
      break;
  }
  return "no match";
}

bool Library::Match(const std::vector<FeatureBlock>& clip, const MatchOptions& options, ClipAnswer* answer,
                    std::string* error) {
  *answer = ClipAnswer();
  sqlite3* db = impl_->db.get();
  impl_->LoadCandidates(CandidatesPath());
  std::vector<int64_t> candidates;
  if (!MatchCandidates(db, impl_->candidates, clip, options.candidates, &candidates, error)) return false;
  std::vector<FeatureBlock> bestBlocks;
  if (!ScoreCandidates(db, clip, candidates, answer, &bestBlocks, error)) return false;
  std::sort(answer->matches.begin(), answer->matches.end(), Better);
  if (answer->matches.size() > options.limit) answer->matches.resize(options.limit);
  return answer->matches.empty() || FindRival(db, bestBlocks, answer, error);
}

}  // namespace brenn
