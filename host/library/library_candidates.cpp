// The library's use of its candidate index (host/library/candidate_index.h):
// loading it, rebuilding it from the stored tracks, and counting the votes
// of the nearest blocks that match and duplicates draw candidates from.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>

#include "host/library/library_internal.h"

namespace fs = std::filesystem;

namespace brenn {

namespace {

constexpr size_t kScalingSampleBlocks = 200000;
constexpr int kFallbackSampleTracks = 50;

// Appends the blocks of every row of s (column 0 the blob) to *blocks.
bool AppendRows(Statement* s, std::vector<FeatureBlock>* blocks, std::string* error) {
  std::vector<FeatureBlock> row;
  int rc;
  while ((rc = s->Step()) == SQLITE_ROW) {
    if (!UnpackRow(sqlite3_column_blob(s->get(), 0), sqlite3_column_bytes(s->get(), 0), &row, error))
      return false;
    blocks->insert(blocks->end(), row.begin(), row.end());
  }
  if (rc != SQLITE_DONE) {
    *error = s->Error();
    return false;
  }
  return true;
}

// The scaling of the vectors, learned from the blocks of an evenly spread
// sample of tracks, and the number of vectors the index will hold.
bool LearnLibraryScaling(sqlite3* db, VectorScaling* scaling, size_t* vectors, std::string* error) {
  size_t totalBlocks = 0, tracks = 0;
  *vectors = 0;
  {
    Statement s(db, "SELECT block_count FROM tracks");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      const size_t count = size_t(sqlite3_column_int64(s.get(), 0));
      totalBlocks += count;
      *vectors += IndexedBlocks(count).size();
      ++tracks;
    }
    if (rc != SQLITE_DONE) {
      *error = s.Error();
      return false;
    }
  }
  std::vector<FeatureBlock> sample;
  Statement every(db, "SELECT blocks FROM tracks WHERE id % ? = 0 ORDER BY id");
  sqlite3_bind_int64(every.get(), 1, int64_t(std::max<size_t>(1, totalBlocks / kScalingSampleBlocks)));
  if (!AppendRows(&every, &sample, error)) return false;
  if (sample.empty() && tracks > 0) {
    Statement first(db, "SELECT blocks FROM tracks ORDER BY id LIMIT ?");
    sqlite3_bind_int(first.get(), 1, kFallbackSampleTracks);
    if (!AppendRows(&first, &sample, error)) return false;
  }
  if (sample.empty()) sample.push_back(FeatureBlock{});
  *scaling = LearnScaling(sample);
  return true;
}

// Inserts the tracks up to maxId into the index, on this thread in the
// order of their ids: the graph's shape depends on the order of its
// insertions (and hnswlib's level draws on a shared generator), so one
// order makes the same library give the same index, byte for byte.
bool InsertTracks(sqlite3* db, int64_t maxId, CandidateIndex* index, std::string* error) {
  Statement rows(db, "SELECT id, blocks FROM tracks WHERE id <= ? ORDER BY id");
  sqlite3_bind_int64(rows.get(), 1, maxId);
  std::vector<FeatureBlock> blocks;
  int rc;
  while ((rc = rows.Step()) == SQLITE_ROW) {
    if (!UnpackRow(sqlite3_column_blob(rows.get(), 1), sqlite3_column_bytes(rows.get(), 1), &blocks, error))
      return false;
    index->AddTrack(sqlite3_column_int64(rows.get(), 0), blocks);
  }
  if (rc != SQLITE_DONE) {
    *error = rows.Error();
    return false;
  }
  return true;
}

// The coverage of the rows up to maxId: their count and a hash of each
// row's id, path, size, modification time, block count and blob length, in
// the order of the ids (all of it read without reading the blocks). A
// refreshed or pruned track changes it as well as a restored database:
// rows the index was not built from are never taken as covered.
bool CoverageOf(sqlite3* db, int64_t maxId, CandidateCoverage* coverage, std::string* error) {
  coverage->maxId = maxId;
  coverage->rows = 0;
  coverage->rowHash = 0;
  Statement s(db,
              "SELECT id, size, mtime_ns, block_count, length(blocks), path FROM tracks WHERE id <= ? ORDER BY id");
  sqlite3_bind_int64(s.get(), 1, maxId);
  std::string row;
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    row.clear();
    for (int c = 0; c < 5; ++c) {
      const int64_t v = sqlite3_column_int64(s.get(), c);
      row.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    row += s.Text(5);
    coverage->rowHash = coverage->rowHash * 0x9E3779B97F4A7C15ULL + CandidateChecksum(row.data(), row.size());
    ++coverage->rows;
  }
  if (rc != SQLITE_DONE) {
    *error = s.Error();
    return false;
  }
  return true;
}

// The index of every track there is now, and its coverage (but the
// library id).
bool BuildIndex(sqlite3* db, CandidateIndex* index, CandidateCoverage* coverage, std::string* error) {
  int64_t maxId = 0;
  {
    Statement s(db, "SELECT coalesce(max(id),0) FROM tracks");
    if (s.Step() != SQLITE_ROW) {
      *error = s.Error();
      return false;
    }
    maxId = sqlite3_column_int64(s.get(), 0);
  }
  VectorScaling scaling;
  size_t vectors = 0;
  if (!CoverageOf(db, maxId, coverage, error) || !LearnLibraryScaling(db, &scaling, &vectors, error))
    return false;
  index->Start(scaling, vectors + 16);
  return InsertTracks(db, maxId, index, error);
}

// Why the loaded index does not describe the database's rows, or "".
std::string CheckCoverage(sqlite3* db, const std::string& libraryId, const CandidateIndex& index) {
  if (index.LibraryId() != libraryId)
    return "the candidate index belongs to another library; every track is compared in full";
  CandidateCoverage now;
  std::string why;
  if (!CoverageOf(db, index.CoveredMaxId(), &now, &why))
    return "the library cannot be read (" + why + "); every track is compared in full";
  if (now.rows != index.Coverage().rows || now.rowHash != index.Coverage().rowHash)
    return "the candidate index does not match the library's tracks (the library was restored or changed since "
           "the index was built); every track is compared in full (brenn index rebuilds it)";
  return "";
}

}  // namespace

void Library::Impl::LoadCandidates(const std::string& path) {
  if (candidatesTried) return;
  candidatesTried = true;
  std::string why;
  if (!candidates.Load(path, &why)) {
    candidateNote = errno == ENOENT && !fs::exists(path)
                        ? "the library has no candidate index yet (brenn index makes one); every track is compared in full"
                        : "the candidate index cannot be used (" + why + "); every track is compared in full";
    return;
  }
  candidateNote = CheckCoverage(db.get(), libraryId, candidates);
  if (!candidateNote.empty()) candidates.Clear();
}

bool Library::RebuildCandidates(int /*threads*/, std::string* error) {
  sqlite3* db = impl_->db.get();
  // One read transaction: the index and its coverage are of one state of
  // the library; tracks committed meanwhile by another writer are left for
  // the next rebuild.
  if (!Exec(db, "BEGIN", error)) return false;
  CandidateIndex index;
  CandidateCoverage coverage;
  const bool built = BuildIndex(db, &index, &coverage, error);
  std::string ignored;
  Exec(db, "COMMIT", &ignored);
  coverage.libraryId = impl_->libraryId;
  if (!built || !index.Save(CandidatesPath(), coverage, error)) return false;
  impl_->candidatesTried = false;
  impl_->candidateNote.clear();
  impl_->candidates.Clear();
  return true;
}

std::string Library::CandidateNote() {
  impl_->LoadCandidates(CandidatesPath());
  if (!impl_->candidateNote.empty()) return impl_->candidateNote;
  Statement s(impl_->db.get(), "SELECT count(*) FROM tracks WHERE id > ?");
  sqlite3_bind_int64(s.get(), 1, impl_->candidates.CoveredMaxId());
  if (s.Step() != SQLITE_ROW) return "the library cannot be read (" + s.Error() + ")";
  const int64_t newer = sqlite3_column_int64(s.get(), 0);
  if (newer == 0) return "";
  return std::to_string(newer) +
         " tracks are newer than the candidate index and are compared in full (brenn index brings it up to date)";
}

void CandidateVotes::Add(const std::vector<CandidateHit>& hits, long queryBlock, int64_t exclude) {
  std::set<std::pair<int64_t, long>> seen;
  double nearest = 0;  // of the hits in other tracks
  for (const CandidateHit& h : hits)
    if (h.trackId != exclude) {
      nearest = std::sqrt(double(h.distance));
      break;
    }
  for (const CandidateHit& h : hits) {
    if (h.trackId == exclude) continue;
    const long offset = long(h.block) - queryBlock;
    if (!seen.insert({h.trackId, offset}).second) continue;
    const double d = std::sqrt(double(h.distance));
    byTrack[h.trackId][offset] += d > 0 ? std::min(1.0, nearest / d) : 1.0;
  }
}

namespace {

// The best support of a track: the votes within two blocks of one offset
// (a clip seldom starts on a block boundary of the track, and only every
// kCandidateStride-th block of a track is indexed).
double Support(const std::map<long, double>& offsets) {
  double best = 0;
  for (auto it = offsets.begin(); it != offsets.end(); ++it) {
    double sum = 0;
    for (auto at = offsets.lower_bound(it->first - 2); at != offsets.end() && at->first <= it->first + 2; ++at)
      sum += at->second;
    best = std::max(best, sum);
  }
  return best;
}

}  // namespace

std::vector<std::pair<double, int64_t>> CandidateVotes::Ranked() const {
  std::vector<std::pair<double, int64_t>> ranked;
  for (const auto& [track, offsets] : byTrack) ranked.emplace_back(Support(offsets), track);
  std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
    return x.first > y.first || (x.first == y.first && x.second < y.second);
  });
  return ranked;
}

}  // namespace brenn
