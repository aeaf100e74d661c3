// What the parts of the library share behind library.h: the state of an
// open Library and the vote counting of the candidate step (match and
// duplicates ask the candidate index the same way).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/library/candidate_index.h"
#include "host/library/library.h"
#include "host/library/library_sqlite.h"

namespace brenn {

struct Library::Impl {
  Connection db;
  bool write = false;
  std::string libraryId;  // meta's library_id; the candidate index must carry the same
  int schema = kLibrarySchemaVersion;  // user_version of the database (a reader may have an older one)
  CandidateIndex candidates;
  bool candidatesTried = false;  // Load was tried since the last rebuild
  std::string candidateNote;     // why the candidate index is not used (empty when it is)

  // Loads the candidate index beside the database once; when it cannot be
  // used, candidates stays empty and candidateNote says why.
  void LoadCandidates(const std::string& path);
};

// Brings a writer's library of an older schema (*schema) to
// kLibrarySchemaVersion (library_failures.cpp); a library of the present one
// is left as it is.
bool UpgradeLibrarySchema(sqlite3* db, const std::string& path, int* schema, std::string* error);
// Schema 4's step (library_tracks.cpp): the codec and bit_rate columns of
// tracks, added when missing; safe against another writer doing the same.
bool AddTrackCodecColumns(sqlite3* db, const std::string& path, std::string* error);
// Fills the codec, bit rate and time of storing of rows read by Tracks
// (left empty where the library predates them).
bool ReadListingColumns(sqlite3* db, std::vector<TrackRow>* rows, std::string* error);

// Votes of the nearest indexed blocks: per track, the offsets (track block
// minus query block) its hits agree on.
struct CandidateVotes {
  std::unordered_map<int64_t, std::map<long, double>> byTrack;

  // The hits of one query block; hits of track `exclude` do not count (a
  // track finds itself). A hit counts the more the closer it is: the
  // nearest hit of the query counts 1, one twice as far away 1/2.
  void Add(const std::vector<CandidateHit>& hits, long queryBlock, int64_t exclude);
  // (support, track), the best supported first; ties by track id.
  std::vector<std::pair<double, int64_t>> Ranked() const;
};

}  // namespace brenn
