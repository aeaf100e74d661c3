// The C interface of the fingerprint library (host/library/library.h).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "capi/capi_internal.h"
#include "host/common/cores.h"
#include "host/document/track_analysis.h"
#include "host/batch.h"
#include "host/library/library.h"

using namespace brenn_capi;
using brenn::ClipAnswer;
using brenn::DuplicateGroup;
using brenn::DuplicateOptions;
using brenn::IndexEvent;
using brenn::IndexOptions;
using brenn::IndexSummary;
using brenn::Library;
using brenn::MatchOptions;
using brenn::TrackFacts;
using brenn::TrackSummaryColumns;

// Wraps the C++ Library in an opaque handle and plain C functions that report a status code. Calls
// that work on an open library check their pointers, lock the handle's mutex, run one or more
// Library operations, and turn a false return into a status with a message and an exception into a
// status, so that nothing throws into a C caller. Indexing, listing, matching and duplicate search
// hand back separate result objects which the caller reads through index-based accessors and then
// frees. Output arguments are reset before anything can fail, so a failed call leaves them NULL or
// zero. Documents take one shared store path, whichever entry point supplied them.
struct brenn_library {
  Library library;
  // Set once while the handle is being opened and not written again, which is why it can be read
  // without the mutex.
  std::string path;
  // Held through every call on the handle: the library's connection and its
  // prepared statements serve one thread at a time, so callers may share a
  // handle between threads without a lock of their own.
  std::mutex mutex;
};

// The failures list is wider than what the indexer reports: it also takes directories that held no
// audio files. The strings live here, so pointers given out by the accessors last until the report
// is freed.
struct brenn_index_report {
  IndexSummary summary;
  std::vector<std::pair<std::string, std::string>> failures;  // path, reason
};

struct brenn_matches {
  ClipAnswer answer;
};

struct brenn_groups {
  std::vector<DuplicateGroup> groups;
};

// A snapshot of the listing. Rows handed out by brenn_tracks_get point into these strings, so the
// object has to outlive them.
struct brenn_tracks {
  std::vector<brenn::TrackRow> rows;
};

namespace {

// The last candidate note handed out on this thread (per thread, so that a
// note another thread asks for meanwhile cannot replace it while it is read).
thread_local std::string t_note;

// Zero means one thread per usable core. The cap is applied while the value is still unsigned, so
// 4000000000 becomes 256 and not a negative int.
int Threads(uint32_t threads) {
  return threads > 0 ? int(std::min<uint32_t>(threads, 256))
                     : brenn::UsableCores();
}

// Puts the library's path in front of the reason, so a caller with several libraries open can tell
// which one failed. The handle must already have been checked for NULL.
int LibraryFail(const brenn_library* library, const std::string& why) {
  return Fail(BRENN_E_DATABASE, library->path + ": " + why);
}

// The rate the module analysed a document at, from its header. Every track
// of a library is at the library's one rate, since blocks of two rates do
// not compare; a text that is not one document fails with BRENN_E_DOCUMENT.
int DocumentRate(const brenn_library* library, const std::string& path, const std::string& text,
                 int* rate) {
  brenn::Fingerprint read;
  brenn::ReadFailure failure;
  // On failure the rate is left untouched, so callers have to look at the status before using it.
  if (!brenn::ParseFingerprintDocument(text, &read, &failure))
    return Fail(BRENN_E_DOCUMENT,
                library->path + ": cannot store " + path + ": the document does not read back: " + failure.message);
  *rate = int(read.header.sampleRate);
  return BRENN_OK;
}

}  // namespace

extern "C" {

// On success the caller owns the handle and gives it back to brenn_library_close. On any failure
// the half-built handle is destroyed here and the output stays NULL.
int brenn_library_open(const char* path, int mode, brenn_library** out) {
  if (out == nullptr) return Fail(BRENN_E_ARGUMENT, "brenn_library_open: out is NULL");
  *out = nullptr;
  if (mode != BRENN_LIBRARY_READ && mode != BRENN_LIBRARY_WRITE)
    return Fail(BRENN_E_ARGUMENT, "brenn_library_open: mode is neither BRENN_LIBRARY_READ nor _WRITE");
  try {
    auto library = std::make_unique<brenn_library>();
    // NULL and the empty string both select the default library path. The resolved path is what
    // gets stored, so brenn_library_path shows the real location.
    library->path = path != nullptr && path[0] != '\0' ? path : brenn::DefaultLibraryPath();
    std::string why;
    if (!library->library.Open(library->path,
                               mode == BRENN_LIBRARY_WRITE ? Library::Mode::kWrite : Library::Mode::kRead,
                               &why))
      return Fail(BRENN_E_DATABASE, why);
    *out = library.release();
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

// NULL is accepted. No other thread may still be inside a call on the handle, since its mutex is
// destroyed with it, and pointers from brenn_library_path end here too.
void brenn_library_close(brenn_library* library) { delete library; }

// The pointer belongs to the handle and stays valid until it is closed.
const char* brenn_library_path(const brenn_library* library) {
  return library != nullptr ? library->path.c_str() : "";
}

// A rate of 0 with BRENN_OK is a valid answer: the store path below treats it as a library that
// has not settled on a rate and accepts any document.
int brenn_library_rate(brenn_library* library, int32_t* rate) {
  if (rate != nullptr) *rate = 0;
  if (library == nullptr || rate == nullptr)
    return Fail(BRENN_E_ARGUMENT, "brenn_library_rate: a required argument is NULL");
  try {
    std::lock_guard<std::mutex> hold(library->mutex);
    std::string why;
    if (!library->library.Rate(rate, &why)) return LibraryFail(library, why);
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

int brenn_library_track_count(brenn_library* library, uint64_t* count) {
  if (count != nullptr) *count = 0;
  if (library == nullptr || count == nullptr)
    return Fail(BRENN_E_ARGUMENT, "brenn_library_track_count: a required argument is NULL");
  try {
    std::lock_guard<std::mutex> hold(library->mutex);
    std::string why;
    size_t n = 0;
    if (!library->library.TrackCount(&n, &why)) return LibraryFail(library, why);
    *count = n;
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

// Expands the paths into files, indexes them, then rebuilds the candidate index if needed. The
// mutex is held throughout, so other calls on the same handle wait for the whole run. Files that
// fail do not fail the call; they are listed in the report.
int brenn_library_index(brenn_library* library, const brenn_module* module, const char* const* paths,
                        size_t count, uint32_t jobs, const brenn_options* options,
                        brenn_index_report** out) {
  if (out != nullptr) *out = nullptr;
  // A NULL path array is allowed as long as the count is 0.
  if (library == nullptr || module == nullptr || out == nullptr || (paths == nullptr && count > 0))
    return Fail(BRENN_E_ARGUMENT, "brenn_library_index: a required argument is NULL");
  try {
    std::lock_guard<std::mutex> hold(library->mutex);
    std::vector<std::string> arguments;
    for (size_t i = 0; i < count; ++i) {
      if (paths[i] == nullptr) return Fail(BRENN_E_ARGUMENT, "brenn_library_index: a path is NULL");
      arguments.emplace_back(paths[i]);
    }
    auto report = std::make_unique<brenn_index_report>();
    std::vector<brenn::BatchInput> inputs;
    std::vector<std::string> empty;
    brenn::CollectInputs(arguments, &inputs, &empty);
    // A directory without audio files is reported as a failure under its own name, so a mistyped
    // folder does not pass unnoticed as an empty run.
    for (const std::string& dir : empty) report->failures.emplace_back(dir, "no audio files in this directory");
    std::vector<std::string> files;
    for (const brenn::BatchInput& in : inputs) files.push_back(in.path);

    IndexOptions o;
    o.jobs = Threads(jobs);
    // Defaults come from the public initialiser, so passing NULL options behaves the same as
    // passing a freshly initialised struct.
    brenn_options defaults;
    brenn_options_init(&defaults);
    const brenn_options& given = options != nullptr ? *options : defaults;
    if (given.chunk_bytes == 0) return Fail(BRENN_E_ARGUMENT, "brenn_library_index: chunk_bytes is 0");
    o.chunkBytes = given.chunk_bytes;
    o.resample = given.resample != 0;
    o.quiet = true;
    std::string why;
    bool lost = false;  // a failure could not be recorded (no memory); nothing may throw inside
    // Progress arrives through the callback, the totals through the summary. A false return means
    // the run as a whole failed, not that single files did.
    const bool ok = library->library.IndexFiles(
        module->host.path, files, o,
        [&](const IndexEvent& e) {
          // Other event kinds are dropped here; their numbers reach the caller through the
          // summary.
          if (e.kind != IndexEvent::Kind::kFailed) return;
          try {
            report->failures.emplace_back(e.path, e.message);
          } catch (...) {
            lost = true;
          }
        },
        &report->summary, &why);
    if (!ok) return Fail(BRENN_E_DATABASE, why);
    // Checked only after the run has ended, because the callback could not throw. A report with a
    // missing failure is withheld, since its count would be wrong.
    if (lost) return Fail(BRENN_E_MEMORY, "out of memory");
    const IndexSummary& s = report->summary;
    // Rebuilds when tracks changed or when the library has a note about its candidates. With 0
    // added, 0 refreshed, 500 skipped and an empty note the step is skipped; the same run with a
    // note still rebuilds, so indexing again also repairs a stale candidate index.
    if ((s.added + s.refreshed > 0 || !library->library.CandidateNote().empty()) &&
        !library->library.RebuildCandidates(o.jobs, &why))
      return LibraryFail(library, why);
    *out = report.release();
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

uint64_t brenn_index_added(const brenn_index_report* r) { return r != nullptr ? r->summary.added : 0; }
uint64_t brenn_index_refreshed(const brenn_index_report* r) { return r != nullptr ? r->summary.refreshed : 0; }
uint64_t brenn_index_skipped(const brenn_index_report* r) { return r != nullptr ? r->summary.skipped : 0; }
// Counts the failures list and not the summary's own figure, so it includes empty directories and
// is the right upper bound for the two accessors below.
uint64_t brenn_index_failed(const brenn_index_report* r) { return r != nullptr ? r->failures.size() : 0; }
// An index past the end gives an empty string rather than an error, as does a NULL report.
const char* brenn_index_failure_path(const brenn_index_report* r, uint64_t i) {
  return r != nullptr && i < r->failures.size() ? r->failures[i].first.c_str() : "";
}
const char* brenn_index_failure_reason(const brenn_index_report* r, uint64_t i) {
  return r != nullptr && i < r->failures.size() ? r->failures[i].second.c_str() : "";
}
void brenn_index_report_free(brenn_index_report* report) { delete report; }

namespace {
// Backs the reason pointer of brenn_library_failed_before. It is per thread and separate from the
// candidate note, so asking for a note does not disturb a reason still being read; the next
// failed_before call on the same thread replaces it.
thread_local std::string t_failure;
}  // namespace

// Tells whether this very version of a file failed earlier. The lookup uses path, size and
// modification time together, so the file has to exist; one that cannot be read for its facts
// gives BRENN_E_IO.
int brenn_library_failed_before(brenn_library* library, const char* path, int32_t* failed, const char** reason) {
  if (failed != nullptr) *failed = 0;
  if (reason != nullptr) *reason = "";
  if (library == nullptr || path == nullptr || failed == nullptr || reason == nullptr)
    return Fail(BRENN_E_ARGUMENT, "brenn_library_failed_before: a required argument is NULL");
  try {
    std::lock_guard<std::mutex> hold(library->mutex);
    TrackFacts facts;
    std::string why;
    if (!brenn::StatTrackFile(path, &facts, &why)) return Fail(BRENN_E_IO, std::string(path) + ": " + why);
    bool before = false;
    t_failure.clear();
    if (!library->library.FailedBefore(facts.path, facts.size, facts.mtimeNs, &before, &t_failure, &why))
      return LibraryFail(library, why);
    // Makes sure that a reason is returned only together with failed set to 1.
    if (!before) t_failure.clear();
    *failed = before ? 1 : 0;
    *reason = t_failure.c_str();
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

// Remembers a failure that happened outside brenn_library_index, for example in a caller doing its
// own decoding. The facts are taken from the file as it is now, at the time of this call.
int brenn_library_record_failure(brenn_library* library, const char* path, const char* reason) {
  if (library == nullptr || path == nullptr || reason == nullptr)
    return Fail(BRENN_E_ARGUMENT, "brenn_library_record_failure: a required argument is NULL");
  try {
    std::lock_guard<std::mutex> hold(library->mutex);
    TrackFacts facts;
    std::string why;
    if (!brenn::StatTrackFile(path, &facts, &why)) return Fail(BRENN_E_IO, std::string(path) + ": " + why);
    if (!library->library.RecordFailure(facts, reason, &why)) return LibraryFail(library, why);
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

// Compares the file's present size and modification time with what the library holds for its path.
// The output starts as BRENN_FILE_NEW, so a failed call also shows that value and the status must
// be checked first.
int brenn_library_file_state(brenn_library* library, const char* path, int32_t* state) {
  if (state != nullptr) *state = BRENN_FILE_NEW;
  if (library == nullptr || path == nullptr || state == nullptr)
    return Fail(BRENN_E_ARGUMENT, "brenn_library_file_state: a required argument is NULL");
  try {
    std::lock_guard<std::mutex> hold(library->mutex);
    TrackFacts facts;
    std::string why;
    if (!brenn::StatTrackFile(path, &facts, &why)) return Fail(BRENN_E_IO, std::string(path) + ": " + why);
    Library::FileState s = Library::FileState::kNew;
    if (!library->library.StateOf(facts.path, facts.size, facts.mtimeNs, &s, &why)) return LibraryFail(library, why);
    *state = s == Library::FileState::kNew ? BRENN_FILE_NEW
             : s == Library::FileState::kChanged ? BRENN_FILE_CHANGED
                                                 : BRENN_FILE_UNCHANGED;
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

namespace {

// Stores a document with its facts and the summary columns (present false:
// read off the blocks).
int AddDocument(brenn_library* library, TrackFacts f, const std::string& text, const TrackSummaryColumns& summary) {
  // The rate is the document's own: the caller's facts may disagree with it.
  if (const int status = DocumentRate(library, f.path, text, &f.rate); status != BRENN_OK) return status;
  // Taken after the document has been parsed, which needs no library. The rate check and the store
  // must share one hold: otherwise two threads could both see rate 0 and store documents at
  // different rates. Callers must not hold the mutex already, as it is not recursive.
  std::lock_guard<std::mutex> hold(library->mutex);
  std::string why;
  int rate = 0;
  if (!library->library.Rate(&rate, &why)) return LibraryFail(library, why);
  // Rate 0 lets any document in. Otherwise the two must be equal: a 22050 Hz document offered to
  // an 11025 Hz library is refused with BRENN_E_ARGUMENT, and the message names the rate to use.
  if (rate != 0 && f.rate != rate)
    return Fail(BRENN_E_ARGUMENT, library->path + ": cannot store " + f.path + ": the document is at " +
                                      std::to_string(f.rate) + " Hz, the library's tracks at " +
                                      std::to_string(rate) + " Hz (fingerprint the file at " +
                                      std::to_string(rate) + " Hz)");
  if (!library->library.AddDocument(f, text, summary, &why)) {
    // The kind of failure is recognised by the wording of the library's message. Rewording that
    // message in the library would turn BRENN_E_DOCUMENT into BRENN_E_DATABASE here.
    const int status = why.find("does not read back") != std::string::npos ? BRENN_E_DOCUMENT
                                                                             : BRENN_E_DATABASE;
    return Fail(status, library->path + ": cannot store " + f.path + ": " + why);
  }
  // A file stored is no longer one that failed (a record brenn index or
  // brenn_library_record_failure left under its absolute path).
  std::error_code ec;
  // The track is stored under the path as given, but failures are kept under the absolute one, so
  // the path is converted first: "a/../b.flac" in /music becomes "/music/b.flac". This works on
  // the text alone and does not resolve symbolic links. If it cannot be done, the given path is
  // used.
  const std::string absolute = std::filesystem::absolute(f.path, ec).lexically_normal().string();
  if (!library->library.ClearFailure(ec ? f.path : absolute, &why))
    return Fail(BRENN_E_DATABASE, library->path + ": " + f.path + ": " + why);
  return BRENN_OK;
}

// The library's columns of a summary brenn_describe filled in elsewhere.
TrackSummaryColumns ColumnsOfSummary(const brenn_summary& s) {
  // Stops at the terminator or at the end of the array, whichever comes first, so a caller's field
  // filled to its last byte is not read past.
  const auto text = [](const char* field, size_t size) { return std::string(field, strnlen(field, size)); };
  TrackDescription d;
  d.source = text(s.source, sizeof s.source);
  d.durationSeconds = s.duration_s;
  d.tempoBpm = s.tempo_bpm;
  d.steadyBeat = s.steady_beat != 0;
  d.key = text(s.key, sizeof s.key);
  d.camelot = text(s.camelot, sizeof s.camelot);
  d.openKey = text(s.open_key, sizeof s.open_key);
  const std::string mode = text(s.key_mode, sizeof s.key_mode);
  // Text other than exactly "major" or "minor", including an empty field, becomes unknown.
  d.keyMode = mode == "major" ? KeyMode::kMajor : mode == "minor" ? KeyMode::kMinor : KeyMode::kUnknown;
  d.keyAccidentals = s.key_accidentals;
  // The count comes from the caller and is clamped to 0 through 2 before it is used as an index:
  // -1 copies no keys, 5 copies two.
  for (int32_t i = 0; i < std::min<int32_t>(std::max<int32_t>(s.key_count, 0), 2); ++i)
    d.keys.push_back(text(s.keys[i], sizeof s.keys[i]));
  d.tempoConfidence = s.tempo_confidence;
  d.keyConfidence = s.key_confidence;
  d.blocks = s.blocks;
  d.blocksUsed = s.blocks_used;
  return brenn::SummaryColumnsOf(d);
}

}  // namespace

// Stores a document made elsewhere. The summary may be NULL, in which case it is read off the
// blocks. The rate is not taken from the facts, because the store path reads it from the document.
int brenn_library_add_described(brenn_library* library, const brenn_track_facts* facts,
                                const char* document, size_t length, const brenn_summary* summary) {
  if (library == nullptr || facts == nullptr || document == nullptr || facts->path == nullptr ||
      facts->path[0] == '\0')
    return Fail(BRENN_E_ARGUMENT, "brenn_library_add_described: a required argument is NULL or empty");
  // Rejects NaN and infinities before they can be stored as a track's duration.
  if (!std::isfinite(facts->duration_s))
    return Fail(BRENN_E_ARGUMENT, "brenn_library_add_described: duration_s is not a finite number");
  try {
    TrackFacts f;
    f.path = facts->path;
    f.size = facts->size;
    f.mtimeNs = facts->mtime_ns;
    f.format = facts->format != nullptr ? facts->format : "";
    f.inputRate = facts->input_rate;
    f.channels = facts->channels;
    f.durationS = facts->duration_s;
    f.codec = facts->codec != nullptr ? facts->codec : "";
    // Zero stands for no known bit rate, and negative values are folded into it.
    f.bitRate = facts->bit_rate > 0 ? facts->bit_rate : 0;
    // The text is copied by length, so the document does not need a terminating zero.
    return AddDocument(library, f, std::string(document, length),
                       summary != nullptr ? ColumnsOfSummary(*summary) : TrackSummaryColumns());
  } catch (...) {
    return FromCurrentException();
  }
}

int brenn_library_add_document(brenn_library* library, const brenn_track_facts* facts,
                               const char* document, size_t length) {
  return brenn_library_add_described(library, facts, document, length, nullptr);
}

// Stores a fingerprint computed through this interface. Its path must not be empty, because the
// path identifies the track.
int brenn_library_add_fingerprint(brenn_library* library, const brenn_fingerprint* fp) {
  if (library == nullptr || fp == nullptr || fp->path.empty())
    return Fail(BRENN_E_ARGUMENT, "brenn_library_add_fingerprint: a required argument is NULL, or not of a file");
  try {
    TrackFacts f;
    f.path = fp->path;
    f.size = fp->size;
    f.mtimeNs = fp->mtimeNs;
    f.format = fp->format;
    f.inputRate = fp->inputRate;
    f.channels = fp->channels;
    f.durationS = fp->durationS;
    f.codec = fp->codec;
    f.bitRate = fp->bitRate;
    // The header holds milliseconds and the summary wants seconds; dividing by 1000.0 keeps the
    // fraction, so 215500 becomes 215.5.
    const TrackSummary blocks = SummariseTrack(fp->read.blocks, fp->read.header.durationMs / 1000.0);
    // The richer description needs the audio analysis. A fingerprint without one passes default
    // columns, which leaves the summary to be derived from the blocks when it is stored.
    const TrackSummaryColumns summary =
        fp->analysis ? brenn::SummaryColumnsOf(brenn::DescribeAudio(*fp->analysis, blocks)) : TrackSummaryColumns();
    return AddDocument(library, f, fp->document, summary);
  } catch (...) {
    return FromCurrentException();
  }
}

// Returns text and no status, so even an exception is reported as a note. An empty result means
// there is nothing to say, or that the handle was NULL.
const char* brenn_library_candidate_note(brenn_library* library) {
  if (library == nullptr) return "";
  try {
    std::lock_guard<std::mutex> hold(library->mutex);
    // Copied while the lock is held, so the returned pointer does not depend on the library's
    // later state. It lasts until this thread asks for another note.
    t_note = library->library.CandidateNote();
  } catch (...) {
    t_note = "the candidate index cannot be checked";
  }
  return t_note.c_str();
}

// The add functions do not call this themselves, so a caller storing many documents can rebuild
// once at the end instead of after each one.
int brenn_library_rebuild_candidates(brenn_library* library, uint32_t threads) {
  if (library == nullptr) return Fail(BRENN_E_ARGUMENT, "brenn_library_rebuild_candidates: library is NULL");
  try {
    std::lock_guard<std::mutex> hold(library->mutex);
    std::string why;
    if (!library->library.RebuildCandidates(Threads(threads), &why)) return LibraryFail(library, why);
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

int brenn_library_tracks(brenn_library* library, const char* const* prefixes, size_t count, brenn_tracks** out) {
  if (out != nullptr) *out = nullptr;
  if (library == nullptr || out == nullptr || (prefixes == nullptr && count > 0))
    return Fail(BRENN_E_ARGUMENT, "brenn_library_tracks: a required argument is NULL");
  try {
    // The prefixes are checked and copied before the lock is taken, so a bad argument is reported
    // without waiting for another thread's call.
    std::vector<std::string> given;
    for (size_t i = 0; i < count; ++i) {
      if (prefixes[i] == nullptr) return Fail(BRENN_E_ARGUMENT, "brenn_library_tracks: a prefix is NULL");
      given.emplace_back(prefixes[i]);
    }
    std::lock_guard<std::mutex> hold(library->mutex);
    auto tracks = std::make_unique<brenn_tracks>();
    std::string why;
    if (!library->library.TrackList(given, &tracks->rows, &why)) return LibraryFail(library, why);
    *out = tracks.release();
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

uint64_t brenn_tracks_count(const brenn_tracks* t) { return t != nullptr ? t->rows.size() : 0; }

// Fills one row with pointers borrowed from the track list; they end with brenn_tracks_free.
// Unlike the string accessors, an index out of range is an error here, and the row is then left
// zeroed.
int brenn_tracks_get(const brenn_tracks* t, uint64_t i, brenn_track_row* row) {
  if (row != nullptr) *row = brenn_track_row{};
  if (t == nullptr || row == nullptr) return Fail(BRENN_E_ARGUMENT, "brenn_tracks_get: a required argument is NULL");
  if (i >= t->rows.size()) return Fail(BRENN_E_ARGUMENT, "brenn_tracks_get: no track " + std::to_string(i));
  const brenn::TrackRow& r = t->rows[i];
  row->path = r.facts.path.c_str();
  row->size = r.facts.size;
  row->mtime_ns = r.facts.mtimeNs;
  row->format = r.facts.format.c_str();
  row->codec = r.facts.codec.c_str();
  // Worked out from the codec name on each call, not read from a stored flag.
  row->lossless = brenn::IsLosslessCodec(r.facts.codec) ? 1 : 0;
  row->bit_rate = r.facts.bitRate;
  row->input_rate = r.facts.inputRate;
  row->rate = r.facts.rate;
  row->channels = r.facts.channels;
  row->duration_s = r.facts.durationS;
  row->blocks = r.blockCount;
  // When this is 0 the tempo and key fields are still filled in, but with whatever an absent
  // summary holds, so check it before using them.
  row->has_summary = r.summary.present ? 1 : 0;
  row->tempo_bpm = r.summary.tempoBpm;
  row->steady_beat = r.summary.steadyBeat ? 1 : 0;
  row->key_mode = r.summary.keyMode.c_str();
  row->key_accidentals = r.summary.keyAccidentals;
  row->keys = r.summary.keys.c_str();
  row->indexed_at = r.indexedAt;
  row->key = r.summary.key.c_str();
  row->camelot = r.summary.camelot.c_str();
  row->open_key = r.summary.openKey.c_str();
  row->source = r.summary.source.c_str();
  return BRENN_OK;
}

void brenn_tracks_free(brenn_tracks* tracks) { delete tracks; }

// Looks a clip up in the library. The clip is only read, and the answer is a separate object the
// caller frees. Finding nothing similar is not an error; look at the count and at
// brenn_matches_is_match.
int brenn_library_match(brenn_library* library, const brenn_fingerprint* clip, uint32_t limit,
                        brenn_matches** out) {
  if (out != nullptr) *out = nullptr;
  if (library == nullptr || clip == nullptr || out == nullptr)
    return Fail(BRENN_E_ARGUMENT, "brenn_library_match: a required argument is NULL");
  if (clip->read.blocks.empty()) return Fail(BRENN_E_ARGUMENT, "brenn_library_match: the clip has no blocks");
  try {
    std::lock_guard<std::mutex> hold(library->mutex);
    MatchOptions o;
    // A limit of 0 keeps the default of MatchOptions; it does not mean unlimited.
    if (limit > 0) o.limit = limit;
    std::string why;
    auto matches = std::make_unique<brenn_matches>();
    if (!library->library.Match(clip->read.blocks, o, &matches->answer, &why)) return LibraryFail(library, why);
    *out = matches.release();
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

uint64_t brenn_matches_count(const brenn_matches* m) { return m != nullptr ? m->answer.matches.size() : 0; }
const char* brenn_matches_path(const brenn_matches* m, uint64_t i) {
  return m != nullptr && i < m->answer.matches.size() ? m->answer.matches[i].path.c_str() : "";
}
double brenn_matches_similarity(const brenn_matches* m, uint64_t i) {
  return m != nullptr && i < m->answer.matches.size() ? m->answer.matches[i].similarity : 0.0;
}
double brenn_matches_offset_s(const brenn_matches* m, uint64_t i) {
  return m != nullptr && i < m->answer.matches.size() ? m->answer.matches[i].offsetS : 0.0;
}
// An entry can be listed without counting as a match, so being in the list is not enough. Zero is
// also the answer for an index out of range.
int32_t brenn_matches_is_match(const brenn_matches* m, uint64_t i) {
  return m != nullptr && i < m->answer.matches.size() && m->answer.matches[i].match ? 1 : 0;
}
int64_t brenn_matches_offset_blocks(const brenn_matches* m, uint64_t i) {
  return m != nullptr && i < m->answer.matches.size() ? m->answer.matches[i].offsetBlocks : 0;
}
uint64_t brenn_matches_overlap_blocks(const brenn_matches* m, uint64_t i) {
  return m != nullptr && i < m->answer.matches.size() ? m->answer.matches[i].overlap : 0;
}
// Both outputs are optional and are set to 0.0 when there is no runner-up. Since 0.0 is also a
// possible offset, rely on the return value to tell the cases apart.
int32_t brenn_matches_runner_up(const brenn_matches* m, uint64_t i, double* similarity, double* offset_s) {
  const bool has = m != nullptr && i < m->answer.matches.size() && m->answer.matches[i].hasRunnerUp;
  if (similarity != nullptr) *similarity = has ? m->answer.matches[i].runnerUpSimilarity : 0.0;
  if (offset_s != nullptr) *offset_s = has ? m->answer.matches[i].runnerUpOffsetS : 0.0;
  return has ? 1 : 0;
}
int32_t brenn_matches_ambiguous(const brenn_matches* m) { return m != nullptr && m->answer.ambiguous ? 1 : 0; }
void brenn_matches_free(brenn_matches* matches) { delete matches; }

// Searches the whole library while holding the mutex, so other calls on this handle wait until it
// is done.
int brenn_library_duplicates(brenn_library* library, uint32_t threads, brenn_groups** out) {
  if (out != nullptr) *out = nullptr;
  if (library == nullptr || out == nullptr)
    return Fail(BRENN_E_ARGUMENT, "brenn_library_duplicates: a required argument is NULL");
  try {
    std::lock_guard<std::mutex> hold(library->mutex);
    DuplicateOptions o;
    o.threads = Threads(threads);
    std::string why;
    auto groups = std::make_unique<brenn_groups>();
    if (!library->library.Duplicates(o, &groups->groups, &why)) return LibraryFail(library, why);
    *out = groups.release();
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

uint64_t brenn_groups_count(const brenn_groups* g) { return g != nullptr ? g->groups.size() : 0; }
uint64_t brenn_groups_size(const brenn_groups* g, uint64_t group) {
  return g != nullptr && group < g->groups.size() ? g->groups[group].paths.size() : 0;
}
// The group index is tested before the path index, because the second test already reads from that
// group.
const char* brenn_groups_path(const brenn_groups* g, uint64_t group, uint64_t i) {
  return g != nullptr && group < g->groups.size() && i < g->groups[group].paths.size()
             ? g->groups[group].paths[i].c_str()
             : "";
}
double brenn_groups_similarity(const brenn_groups* g, uint64_t group) {
  return g != nullptr && group < g->groups.size() ? g->groups[group].similarity : 0.0;
}
void brenn_groups_free(brenn_groups* groups) { delete groups; }

}  // extern "C"
