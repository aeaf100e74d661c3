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
// after it was built are compared in full until the next rebuild. An index
// whose rows are not the database's (a database restored from a backup,
// tracks refreshed or pruned since the rebuild) is not used at all: every
// track is then compared in full, with a note, and brenn index rebuilds it.
//
// Per track the database keeps the file's path (absolute), size,
// modification time, format, input rate, the rate the module analysed, the
// channels, the duration, the packed blocks exactly as the document's DATA
// holds them, and the per-track summary columns.
//
// Typical use (every call is true on success, false with one line in
// error):
//
//   Library library;
//   std::string error;
//   if (!library.Open(DefaultLibraryPath(), Library::Mode::kWrite, &error)) ...
//   library.IndexFiles(modulePath, files, IndexOptions(), onEvent, &summary, &error);
//   library.RebuildCandidates(4, &error);
//   ClipAnswer answer;
//   library.Match(clipBlocks, MatchOptions(), &answer, &error);
//   std::vector<DuplicateGroup> groups;
//   library.Duplicates(DuplicateOptions(), &groups, &error);
//
// A Library object is used from one thread at a time; IndexFiles and
// Duplicates run threads of their own (host/common/parallel_for.h), each
// reader with a connection of its own. Open with Mode::kRead never
// writes to the database.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "format/feature_block.h"
#include "host/document/track_summary.h"

namespace brenn {

struct Fingerprint;  // host/document/document_reader.h

// The schema this program writes; databases of a higher version are refused.
// 2 added the table of failed files, 3 the columns of the answer from the
// audio (summary_source, key, camelot, open_key, tempo_confidence,
// key_confidence), 4 the codec and bit rate of each track; a writer brings
// an older library to 4, a reader reads it as it is.
constexpr int kLibrarySchemaVersion = 4;
// Match verdict: a clip and a track, or two tracks, hold the same recording
// when their similarity is at least this. Measured on re-encodes, gain
// changes, other rates, trims and excerpts against different recordings
// (bench/library_threshold.py; the README gives both distributions).
constexpr double kMatchThreshold = 0.61;
// A runner-up (another offset in the same track that is not a repeat of the
// music, or another track) within this much of the best is reported as an
// ambiguity.
constexpr double kAmbiguityMargin = 0.04;
// Clips of fewer blocks get the verdict "too short", never "match": below
// it excerpts of the shipped samples scored 0.41-0.57 against their own
// recording and up to 0.45 against the others; from it on at least 0.628
// (bench/identify/min_blocks.py; docs/library.md gives the figures). A
// stereo clip at 22050 Hz has 8 blocks from about 7.5 s on.
constexpr size_t kMinClipBlocks = 8;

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
  std::string codec;    // "flac", "mp3", ... (AudioFileInfo::codec); empty when not known
  int64_t bitRate = 0;  // bits per second (AudioFileInfo::bitRate); 0 when not known
};

// The per-track answer of brenn describe (TrackDescription,
// host/document/track_summary.h), as describe prints it for the same file;
// AddDocument reads it off the blocks (source "fingerprint") unless it is
// given. Absent (NULL columns) when the blocks hold neither a tempo nor a
// key; empty texts and the confidences of a fingerprint are NULL.
struct TrackSummaryColumns {
  bool present = false;
  double tempoBpm = 0;
  bool steadyBeat = false;
  std::string keyMode;  // "major" or "minor"
  int keyAccidentals = 0;
  std::string keys;     // "G major or F major"
  std::string source;   // "audio" or "fingerprint"
  std::string key;      // "A minor"
  std::string camelot;  // "8A"
  std::string openKey;  // "1m"
  double tempoConfidence = -1;  // -1: none (NULL)
  double keyConfidence = -1;
};
// The columns of a description, as describe prints it.
TrackSummaryColumns SummaryColumnsOf(const TrackDescription& description);

struct TrackRow {
  int64_t id = 0;
  TrackFacts facts;  // codec and bitRate empty for a track stored before schema 3
  uint32_t blockCount = 0;
  TrackSummaryColumns summary;
  int64_t indexedAt = 0;  // when it was stored, seconds since 1970
};

// Whether a codec (TrackFacts::codec) keeps every sample: PCM, FLAC, ALAC,
// WavPack, APE, TTA, ... An unknown codec counts as lossy.
bool IsLosslessCodec(const std::string& codec);
// Whether copy a of a recording is the one to keep before copy b: lossless
// before lossy, then the higher bit rate, the higher rate, the longer
// duration; the path decides the rest, so that the order is total.
bool BetterCopy(const TrackFacts& a, const TrackFacts& b);
// A clip's verdict on one track: the same recording (similarity at least
// kMatchThreshold), not, or a clip of fewer than kMinClipBlocks blocks, on
// which no verdict is given.
enum class Verdict { kMatch, kNoMatch, kTooShort };
// "match", "no match", "too short".
const char* VerdictName(Verdict verdict);

struct TrackMatch {
  int64_t trackId = 0;
  std::string path;
  // The score and offset of brenn compare TRACK CLIP (host/library/
  // library_measure.h: the best offset, or the earliest of repeats that
  // score as well).
  double similarity = 0;
  long offsetBlocks = 0;  // the clip starts this many blocks into the track
  double offsetS = 0;
  size_t overlap = 0;     // block pairs the score rests on
  bool match = false;     // verdict == Verdict::kMatch
  Verdict verdict = Verdict::kNoMatch;
  // Another play of the music in the track that scores as well (within
  // kRepeatTie); the offset above is the earliest.
  bool hasRepeat = false;
  double repeatSimilarity = 0;
  double repeatOffsetS = 0;
  // The best other offset in the same track (at least two blocks away, not
  // a repeat of the music at the offset).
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
  int threads = 1;  // at most kMaxParallelThreads run (host/common/parallel_for.h)
  double threshold = kMatchThreshold;
  size_t* pairsCompared = nullptr;  // when set: the candidate pairs measured in full
};

// One file of a run of IndexFiles, as reported to the caller.
struct IndexEvent {
  // kFailedBefore: passed over, it failed before and is unchanged since.
  enum class Kind { kAdded, kRefreshed, kSkipped, kFailed, kFailedBefore, kPruned } kind;
  std::string path;
  std::string message;  // the reason of a failure (for kFailedBefore the one recorded then)
};

struct IndexOptions {
  int jobs = 1;
  uint32_t chunkBytes = 4096;
  bool resample = true;
  bool prune = false;
  bool quiet = false;
  bool retryFailed = false;  // fingerprint again the files that failed before, changed or not
  // Set (from a signal handler, say) to stop: files being fingerprinted are
  // dropped, committed tracks stay.
  std::atomic<bool>* stop = nullptr;
};

struct IndexSummary {
  size_t added = 0, refreshed = 0, skipped = 0, failed = 0, pruned = 0;
  size_t failedBefore = 0;  // passed over: failed before, unchanged since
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
  // one line in *error and left exactly as it was; so is anything that is
  // not a regular file (before it is opened: a FIFO would block), an empty
  // path, and the names SQLite reads as no file (":memory:", "file:"
  // URIs; ./NAME is the file). Two writers may create one library at once.
  // A reader reads a library in a folder it cannot write; a writer is
  // refused there with the reason.
  // vfs names a registered SQLite VFS that every connection of this library
  // goes through (the tests' fault-injecting one); empty: SQLite's default.
  bool Open(const std::string& path, Mode mode, std::string* error, const std::string& vfs = "");
  const std::string& Path() const { return path_; }
  std::string CandidatesPath() const { return path_ + ".candidates"; }
  // The one rate every track of the library is fingerprinted at, so that
  // all entries are comparable (kRecommendedRate for a new library; 0, the
  // files' own rates, for a library made before the rate was recorded).
  // Clips should be fingerprinted at it too.
  bool Rate(int* rate, std::string* error);
  // Sets the rate of a library that holds no tracks yet; false with *error
  // when it holds tracks at another rate.
  bool SetRate(int rate, std::string* error);

  // --- writing (Mode::kWrite) ---

  // What a rerun does with a file: new, changed (size or modification time
  // differ from the stored ones) or unchanged.
  enum class FileState { kNew, kChanged, kUnchanged };
  bool StateOf(const std::string& absolutePath, int64_t size, int64_t mtimeNs, FileState* state,
               std::string* error);
  // Stores one track from its fingerprint document, replacing an entry of
  // the same path, in one transaction. summary.present false: computed here.
  // A duration that is not a finite number is refused (facts.durationS 0:
  // the document's).
  bool AddDocument(const TrackFacts& facts, const std::string& document,
                   const TrackSummaryColumns& summary, std::string* error);
  // The same for a document whose parsed form is at hand (`parsed` is
  // `document` as read back, as FingerprintOutcome::fingerprint holds it),
  // which is then not parsed again.
  bool AddDocument(const TrackFacts& facts, const std::string& document, const Fingerprint& parsed,
                   const TrackSummaryColumns& summary, std::string* error);
  // The files that failed: IndexFiles records every file that cannot be
  // fingerprinted with its size, modification time and reason, clears the
  // record when it is stored, and passes over a file whose record has its
  // present size and modification time (*failed; *reason the one recorded).
  bool FailedBefore(const std::string& absolutePath, int64_t size, int64_t mtimeNs, bool* failed,
                    std::string* reason, std::string* error);
  bool RecordFailure(const TrackFacts& facts, const std::string& reason, std::string* error);
  bool ClearFailure(const std::string& absolutePath, std::string* error);
  // Removes the entries whose file no longer exists; their paths go to *removed.
  bool Prune(std::vector<std::string>* removed, std::string* error);
  // Rebuilds the candidate index from every stored track. The graph is
  // built on the calling thread in the order of the track ids, so that the
  // same library always gives the same index file, byte for byte (threads
  // is taken for the callers' sake and not used).
  bool RebuildCandidates(int threads, std::string* error);
  // Fingerprints the files through the module (modulePath) at Rate in
  // parallel and stores them; files already stored unchanged, and files that
  // failed before unchanged unless options.retryFailed, are skipped. onEvent is
  // called on the calling thread for every file. Returns false only when
  // the library itself failed (a write error); failing files are events.
  bool IndexFiles(const std::string& modulePath, const std::vector<std::string>& files,
                  const IndexOptions& options, const std::function<void(const IndexEvent&)>& onEvent,
                  IndexSummary* summary, std::string* error);

  // --- reading ---

  bool TrackCount(size_t* count, std::string* error);
  // Every track, sorted by path, without the columns TrackList adds
  // (codec, bit rate, indexedAt).
  bool Tracks(std::vector<TrackRow>* rows, std::string* error);
  // The tracks whose stored (absolute) path starts with one of prefixes
  // (every track when there is none), sorted by path. A prefix is taken as
  // text, made absolute from the working folder: "Music/Abba" lists
  // Music/Abba/... and Music/Abba Gold/...; "Music/Abba/" only the first.
  bool TrackList(const std::vector<std::string>& prefixes, std::vector<TrackRow>* rows, std::string* error);
  bool TrackBlocks(int64_t id, std::vector<FeatureBlock>* blocks, std::string* error);
  // A note when the candidate index is missing or out of date (empty when
  // it is fine); match then compares more tracks in full. A failure to read
  // the library is a note too (the search that follows reports it).
  std::string CandidateNote();
  // The tracks a clip most likely comes from, best first. A track that
  // cannot be read fails the search (the library is damaged).
  bool Match(const std::vector<FeatureBlock>& clip, const MatchOptions& options, ClipAnswer* answer,
             std::string* error);
  // Groups of tracks that hold the same recording, sorted by their paths.
  // A track that cannot be read fails the search: an empty *groups always
  // means that no two tracks hold the same recording.
  bool Duplicates(const DuplicateOptions& options, std::vector<DuplicateGroup>* groups, std::string* error);

 private:
  struct Impl;  // host/library/library_internal.h
  std::unique_ptr<Impl> impl_;
  std::string path_;
  std::string vfs_;
};

// The facts of a file on disk (absolute path, size, modification time);
// false with *error when it cannot be read.
bool StatTrackFile(const std::string& path, TrackFacts* facts, std::string* error);

}  // namespace brenn
