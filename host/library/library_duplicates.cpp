// brenn duplicates: candidate pairs from the candidate index, every pair
// scored by the full measure, and groups of the files joined by pairs at or
// above the threshold. The first two steps run on several threads, each
// with a connection of its own; any track that cannot be read fails the
// whole search with the reason (an answer that left tracks out would read
// as "these have no duplicates").
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "format/format.h"
#include "host/common/parallel_for.h"
#include "host/library/library_internal.h"
#include "host/library/library_measure.h"

namespace brenn {

namespace {

constexpr size_t kDuplicateNeighbours = 12;  // per indexed block of a track

using TrackPair = std::pair<int64_t, int64_t>;  // (lower id, higher id)

// The first failure of the threads of one step; the others stop early.
class FirstError {
 public:
  void Set(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!failed_) message_ = why;
    failed_ = true;
  }
  bool Failed() const { return failed_; }
  // False with the failure in *error when there was one.
  bool Report(std::string* error) const {
    if (failed_) *error = message_;
    return !failed_;
  }

 private:
  std::mutex mutex_;
  std::string message_;
  std::atomic<bool> failed_{false};
};

// What one thread of a step reads with: its own connection (opened on first
// use) and its blocks.
struct SlotReader {
  Connection db;
  std::string vfs;  // the library's SQLite VFS (empty: the default)
  std::vector<FeatureBlock> a, b;

  bool Ready(const std::string& path, std::string* error) {
    return db.get() != nullptr || db.Open(path, false, error, vfs);
  }
};

std::vector<SlotReader> SlotReaders(int threads, const std::string& vfs) {
  std::vector<SlotReader> readers(size_t(std::clamp(threads, 1, kMaxParallelThreads)));
  for (SlotReader& r : readers) r.vfs = vfs;
  return readers;
}

// The candidate pairs of one indexed track: every indexed block of it asks
// for its nearest blocks; a pair needs votes on one offset from a fifth of
// them (half a vote for a very short track). A copy of the same recording
// finds most of its blocks again; other tracks meet a block or two by chance.
// Tracks removed since the index was built (not in ids) are no candidates.
void IndexedPairs(const CandidateIndex& index, int64_t id, const std::vector<FeatureBlock>& blocks,
                  const std::vector<int64_t>& ids, std::vector<TrackPair>* found) {
  CandidateVotes votes;
  const std::vector<uint32_t> queries = IndexedBlocks(blocks.size());
  for (uint32_t b : queries) votes.Add(index.Nearest(blocks[b], kDuplicateNeighbours), long(b), id);
  const double need = queries.size() <= 3 ? 0.5 : std::max(1.0, 0.2 * double(queries.size()));
  for (const auto& [support, other] : votes.Ranked()) {
    if (support < need) break;
    if (!std::binary_search(ids.begin(), ids.end(), other)) continue;
    found->emplace_back(std::min(id, other), std::max(id, other));
  }
}

// The candidate pairs of the library, sorted. Tracks the index does not
// cover are paired with every track.
bool FindPairs(const std::string& path, const std::string& vfs, const CandidateIndex& index,
               const std::vector<int64_t>& ids, int threads, std::vector<TrackPair>* pairs, std::string* error) {
  const int64_t covered = index.Ready() ? index.CoveredMaxId() : 0;
  std::vector<SlotReader> readers = SlotReaders(threads, vfs);
  std::mutex mutex;
  std::set<TrackPair> all;
  FirstError failure;
  ParallelFor(ids.size(), threads, [&](size_t i, int slot) {
    SlotReader& r = readers[size_t(slot)];
    std::string why;
    if (failure.Failed()) return;
    std::vector<TrackPair> found;
    const int64_t id = ids[i];
    if (id > covered) {
      for (int64_t other : ids)
        if (other != id) found.emplace_back(std::min(id, other), std::max(id, other));
    } else {
      bool there = true;
      if (!r.Ready(path, &why)) return failure.Set(why);
      if (LoadTrack(r.db.get(), id, &r.a, nullptr, &there, &why))
        IndexedPairs(index, id, r.a, ids, &found);
      else if (there)
        return failure.Set(why);  // else removed by a writer meanwhile
    }
    std::lock_guard<std::mutex> lock(mutex);
    all.insert(found.begin(), found.end());
  });
  pairs->assign(all.begin(), all.end());
  return failure.Report(error);
}

// The full measure of the pair (similarity -1 when no offset overlaps enough).
DuplicatePair Score(int64_t x, int64_t y, const std::vector<FeatureBlock>& a, const std::vector<FeatureBlock>& b) {
  const BlockComparison c = CompareAllOffsets(a, b);
  if (!c.valid) return {x, y, -1, 0};
  return {x, y, c.best.similarity, double(c.best.offsetBlocks) * kBlockHopSeconds};
}

// Scores every pair; one task per first track, so that its blocks are read once.
bool ScorePairs(const std::string& path, const std::string& vfs, const std::vector<TrackPair>& pairs,
                int threads, std::vector<DuplicatePair>* scored, std::string* error) {
  scored->assign(pairs.size(), DuplicatePair());
  std::vector<size_t> starts;  // of the runs of pairs with one first track
  for (size_t i = 0; i < pairs.size(); ++i)
    if (i == 0 || pairs[i].first != pairs[i - 1].first) starts.push_back(i);
  starts.push_back(pairs.size());
  std::vector<SlotReader> readers = SlotReaders(threads, vfs);
  FirstError failure;
  ParallelFor(starts.size() - 1, threads, [&](size_t run, int slot) {
    SlotReader& r = readers[size_t(slot)];
    std::string why;
    const size_t first = starts[run];
    if (failure.Failed()) return;
    bool found = true;
    if (!r.Ready(path, &why)) return failure.Set(why);
    const bool loaded = LoadTrack(r.db.get(), pairs[first].first, &r.a, nullptr, &found, &why);
    if (!loaded && found) return failure.Set(why);
    for (size_t i = first; i < starts[run + 1]; ++i) {
      (*scored)[i] = {pairs[i].first, pairs[i].second, -1, 0};
      if (loaded && LoadTrack(r.db.get(), pairs[i].second, &r.b, nullptr, &found, &why))
        (*scored)[i] = Score(pairs[i].first, pairs[i].second, r.a, r.b);
      else if (loaded && found)
        return failure.Set(why);  // else removed by a writer meanwhile: no pair
    }
  });
  return failure.Report(error);
}

// The sets of tracks joined by pairs at or above the threshold, each in
// rising order of id.
std::vector<std::vector<int64_t>> JoinPairs(const std::vector<DuplicatePair>& scored, double threshold) {
  std::map<int64_t, int64_t> parent;
  std::function<int64_t(int64_t)> root = [&](int64_t x) {
    auto it = parent.find(x);
    if (it == parent.end() || it->second == x) return x;
    return it->second = root(it->second);
  };
  for (const DuplicatePair& p : scored) {
    if (p.similarity < threshold) continue;
    parent.emplace(p.a, p.a);
    parent.emplace(p.b, p.b);
    const int64_t ra = root(p.a), rb = root(p.b);
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
  }
  std::map<int64_t, std::vector<int64_t>> members;
  for (const auto& [id, unused] : parent) members[root(id)].push_back(id);
  std::vector<std::vector<int64_t>> sets;
  for (auto& [unused, list] : members) sets.push_back(std::move(list));
  return sets;
}

// One group: its files sorted by path, and every pair of them (a pair
// joined only through others is scored here).
bool MakeGroup(sqlite3* db, const std::vector<int64_t>& ids, const std::map<int64_t, std::string>& paths,
               const std::map<TrackPair, DuplicatePair>& known, DuplicateGroup* g, std::string* error) {
  std::vector<std::pair<std::string, int64_t>> named;
  for (int64_t id : ids) named.emplace_back(paths.at(id), id);
  std::sort(named.begin(), named.end());
  for (const auto& [path, id] : named) {
    g->trackIds.push_back(id);
    g->paths.push_back(path);
  }
  g->similarity = 1.0;
  std::vector<FeatureBlock> a, b;
  for (size_t i = 0; i < g->trackIds.size(); ++i) {
    for (size_t k = i + 1; k < g->trackIds.size(); ++k) {
      const int64_t x = std::min(g->trackIds[i], g->trackIds[k]), y = std::max(g->trackIds[i], g->trackIds[k]);
      auto it = known.find({x, y});
      DuplicatePair p = it != known.end() ? it->second : DuplicatePair{x, y, 0, 0};
      if (it == known.end()) {
        if (!LoadTrack(db, x, &a, nullptr, nullptr, error) || !LoadTrack(db, y, &b, nullptr, nullptr, error))
          return false;
        p = Score(x, y, a, b);
        if (p.similarity < 0) p = {x, y, 0, 0};
      }
      g->similarity = std::min(g->similarity, p.similarity);
      g->pairs.push_back(p);
    }
  }
  return true;
}

// The ids and paths of every track, in rising order of id.
bool ListTracks(sqlite3* db, std::vector<int64_t>* ids, std::map<int64_t, std::string>* paths,
                std::string* error) {
  Statement s(db, "SELECT id, path FROM tracks ORDER BY id");
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    ids->push_back(sqlite3_column_int64(s.get(), 0));
    (*paths)[ids->back()] = s.Text(1);
  }
  if (rc != SQLITE_DONE) {
    *error = s.Error();
    return false;
  }
  return true;
}

}  // namespace

bool Library::Duplicates(const DuplicateOptions& options, std::vector<DuplicateGroup>* groups,
                         std::string* error) {
  groups->clear();
  sqlite3* db = impl_->db.get();
  impl_->LoadCandidates(CandidatesPath());
  std::vector<int64_t> ids;
  std::map<int64_t, std::string> paths;
  std::vector<TrackPair> pairs;
  std::vector<DuplicatePair> scored;
  if (!ListTracks(db, &ids, &paths, error) ||
      !FindPairs(path_, vfs_, impl_->candidates, ids, options.threads, &pairs, error))
    return false;
  if (options.pairsCompared != nullptr) *options.pairsCompared = pairs.size();
  if (!ScorePairs(path_, vfs_, pairs, options.threads, &scored, error)) return false;
  std::map<TrackPair, DuplicatePair> known;
  for (const DuplicatePair& p : scored) known[{p.a, p.b}] = p;
  for (const std::vector<int64_t>& set : JoinPairs(scored, options.threshold)) {
    DuplicateGroup g;
    if (!MakeGroup(db, set, paths, known, &g, error)) return false;
    groups->push_back(std::move(g));
  }
  std::sort(groups->begin(), groups->end(),
            [](const DuplicateGroup& x, const DuplicateGroup& y) { return x.paths < y.paths; });
  return true;
}

}  // namespace brenn
