// The fingerprint library: a collection of tracks in one SQLite database,
// searched for the track a clip comes from and for files that hold the same
// recording.
//
// The database is one file (by default $XDG_DATA_HOME/brenn/library.sqlite,
// ~/.local/share/brenn/library.sqlite without XDG_DATA_HOME) in WAL mode, so
// readers never wait for the writer. Every track is written in a
// transaction of its own: a writer killed at any moment leaves every track it
// committed and no part of the one it was writing. The candidate index
// (host/library/candidate_index.h) sits beside the database as PATH.candidates and is
// rebuilt by the writer after a run that changed the library; tracks added
// after it was built are compared in full until the next rebuild.
//
// Per track the database keeps the file's path (absolute), size,
// modification time, format, input rate, the rate the module analysed, the
// channels, the duration, the packed blocks exactly as the document's DATA
// holds them, and the per-track summary columns.
//
// Typical use:
//
//   Library library;
//   std::string error;
//   if (!library.Open(DefaultLibraryPath(), Library::Mode::kWrite, &error)) ...
//   library.AddDocument(facts, document, &error);        // or IndexFiles(...)
//   library.RebuildCandidates(4, &error);
//   std::vector<TrackMatch> best = library.Match(clipBlocks, MatchOptions(), &error);
//   std::vector<DuplicateGroup> groups = library.Duplicates(DuplicateOptions(), &error);
//
// A Library object is used from one thread at a time; Duplicates runs its
// own threads with their own connections. Open with Mode::kRead never
// writes to the database.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "format/feature_block.h"

struct sqlite3;

namespace brenn {

// The schema this program writes; databases of a higher version are refused.
constexpr int kLibrarySchemaVersion = 1;
// Match verdict: a clip and a track, or two tracks, hold the same recording
// when their similarity is at least this. Measured on re-encodes, gain
// changes, other rates, trims and excerpts against different recordings
// (bench/library_threshold.py; the README gives both distributions).
constexpr double kMatchThreshold = 0.61;
// A runner-up (another offset in the same track, or another track) within
// this much of the best is reported as an ambiguity.
constexpr double kAmbiguityMargin = 0.04;

// $XDG_DATA_HOME/brenn/library.sqlite, or ~/.local/share/brenn/library.sqlite.
std::string DefaultLibraryPath();

// The facts of an audio file stored beside its fingerprint.
struct TrackFacts {
  std::string path;  // stored as an absolute path
  int64_t size = 0;
  int64_t mtimeNs = 0;  // modification time, nanoseconds since 1970
  std::string format;
  int inputRate = 0;   // the file's rate
  int rate = 0;        // the rate the module analysed
  int channels = 0;
  double durationS = 0;
};

// The per-track summary of brenn describe (host/document/track_summary.h); AddDocument
// computes it from the blocks unless it is given. Absent (NULL columns) when
// the blocks hold neither a tempo nor a key.
struct TrackSummaryColumns {
  bool present = false;
  double tempoBpm = 0;
  bool steadyBeat = false;
  std::string keyMode;  // "major" or "minor"
  int keyAccidentals = 0;
  std::string keys;     // "G major or F major"
};

struct TrackRow {
  int64_t id = 0;
  TrackFacts facts;
  uint32_t blockCount = 0;
  TrackSummaryColumns summary;
};

struct TrackMatch {
  int64_t trackId = 0;
  std::string path;
  double similarity = 0;
  long offsetBlocks = 0;  // the clip starts this many blocks into the track
  double offsetS = 0;
  size_t overlap = 0;     // block pairs the score rests on
  bool match = false;     // similarity >= kMatchThreshold
  // The best other offset in the same track (at least two blocks away).
  bool hasRunnerUp = false;
  double runnerUpSimilarity = 0;
  double runnerUpOffsetS = 0;
};

struct MatchOptions {
  size_t limit = 5;  // tracks reported per clip
  size_t candidates = 96;  // tracks the candidate step passes to the full measure
};

// A clip's answer: its tracks best first, and whether the runner-up (another
// offset of the best track, or another track that is not a copy of the best
// one) scores within kAmbiguityMargin of the best.
struct ClipAnswer {
  std::vector<TrackMatch> matches;
  bool ambiguous = false;
  std::string ambiguityPath;  // the other track, or empty for another offset
  double ambiguitySimilarity = 0;
  double ambiguityOffsetS = 0;
  size_t tracksCompared = 0;  // full comparisons made
};

struct DuplicatePair {
  int64_t a = 0, b = 0;
  double similarity = 0;
  double offsetS = 0;  // b's audio starts this far into a
};

struct DuplicateGroup {
  std::vector<int64_t> trackIds;
  std::vector<std::string> paths;  // in trackIds' order, sorted by path
  double similarity = 0;  // the lowest score of any two files in the group
  std::vector<DuplicatePair> pairs;  // every pair of the group
};

struct DuplicateOptions {
  int threads = 1;
  double threshold = kMatchThreshold;
  size_t* pairsCompared = nullptr;  // when set: the candidate pairs measured in full
};

// One file of a run of IndexFiles, as reported to the caller.
struct IndexEvent {
  enum class Kind { kAdded, kRefreshed, kSkipped, kFailed, kPruned } kind;
  std::string path;
  std::string message;  // the reason of a failure
};

struct IndexOptions {
  int jobs = 1;
  uint32_t chunkBytes = 4096;
  bool resample = true;
  bool prune = false;
  bool quiet = false;
  // Set (from a signal handler, say) to stop: files being fingerprinted are
  // dropped, committed tracks stay.
  std::atomic<bool>* stop = nullptr;
};

struct IndexSummary {
  size_t added = 0, refreshed = 0, skipped = 0, failed = 0, pruned = 0;
  bool interrupted = false;
};

class Library {
 public:
  enum class Mode { kRead, kWrite };

  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Opens (kWrite: creates when missing, with its folder) the database. A
  // file that is not an SQLite database, an SQLite database that is not a
  // brenn library, a damaged one or one of a newer schema is refused with
  // one line in *error and left exactly as it was. vfs names a registered
  // SQLite VFS that every connection of this library goes through (the
  // tests' fault-injecting one); empty: SQLite's default.
  bool Open(const std::string& path, Mode mode, std::string* error, const std::string& vfs = "");
  const std::string& Path() const { return path_; }
  std::string CandidatesPath() const { return path_ + ".candidates"; }
  // The one rate every track of the library is fingerprinted at, so that
  // all entries are comparable (kRecommendedRate for a new library; 0, the
  // files' own rates, for a library made before the rate was recorded).
  // Clips should be fingerprinted at it too.
  int Rate();
  // Sets the rate of a library that holds no tracks yet; false with *error
  // when it holds tracks at another rate.
  bool SetRate(int rate, std::string* error);

  // --- writing (Mode::kWrite) ---

  // What a rerun does with a file: new, changed (size or modification time
  // differ from the stored ones) or unchanged.
  enum class FileState { kNew, kChanged, kUnchanged };
  FileState StateOf(const std::string& absolutePath, int64_t size, int64_t mtimeNs, std::string* error);
  // Stores one track from its fingerprint document, replacing an entry of
  // the same path, in one transaction. summary.present false: computed here.
  bool AddDocument(const TrackFacts& facts, const std::string& document,
                   const TrackSummaryColumns& summary, std::string* error);
  // Removes the entries whose file no longer exists; their paths go to *removed.
  bool Prune(std::vector<std::string>* removed, std::string* error);
  // Rebuilds the candidate index from every stored track.
  bool RebuildCandidates(int threads, std::string* error);
  // Fingerprints the files through the module (modulePath) at Rate() in
  // parallel and stores them; files already stored unchanged are skipped. onEvent is
  // called on the calling thread for every file. Returns false only when
  // the library itself failed (a write error); failing files are events.
  bool IndexFiles(const std::string& modulePath, const std::vector<std::string>& files,
                  const IndexOptions& options, const std::function<void(const IndexEvent&)>& onEvent,
                  IndexSummary* summary, std::string* error);

  // --- reading ---

  size_t TrackCount(std::string* error);
  std::vector<TrackRow> Tracks(std::string* error);
  bool TrackBlocks(int64_t id, std::vector<FeatureBlock>* blocks, std::string* error);
  // A note when the candidate index is missing or out of date (empty when
  // it is fine); match then compares more tracks in full.
  std::string CandidateNote();
  // The tracks a clip most likely comes from, best first.
  ClipAnswer Match(const std::vector<FeatureBlock>& clip, const MatchOptions& options, std::string* error);
  // Groups of tracks that hold the same recording.
  std::vector<DuplicateGroup> Duplicates(const DuplicateOptions& options, std::string* error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string path_;
  std::string vfs_;
};

// The facts of a file on disk (absolute path, size, modification time);
// false with *error when it cannot be read.
bool StatTrackFile(const std::string& path, TrackFacts* facts, std::string* error);

}  // namespace brenn
