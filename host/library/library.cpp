/*
 * Keeps a library of audio track fingerprints in an SQLite file and answers two questions from it:
 * which tracks a clip matches, and which tracks are copies of each other. Tracks are stored by
 * path with their packed feature blocks, and a separate candidate index, rebuilt on request, gives
 * the nearest blocks for a query block. Both searches use votes from that index to shortlist
 * tracks and then let the full comparison at every offset decide. Tracks with ids above the
 * index's covered id skip the shortlist and are compared in full, so a missing or old index costs
 * time rather than tracks. A library must be opened successfully before other calls, because they
 * all use the connection and library id set there.
 */
#include "host/library/library.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>

#include "host/library/candidate_index.h"
#include "host/library/library_measure.h"
#include "format/format.h"
#include "host/audio/audio_input.h"  // kRecommendedRate
#include "host/document/document_reader.h"
#include "host/document/track_summary.h"

namespace fs = std::filesystem;

namespace brenn {

namespace {

constexpr int32_t kApplicationId = 0x42524E4C;  // "BRNL"
// Half a minute: a connection that meets another's lock keeps retrying for this long before the
// statement fails as busy.
constexpr int kBusyTimeoutMs = 30000;
constexpr size_t kScalingSampleBlocks = 200000;
constexpr size_t kNeighbours = 64;  // nearest indexed blocks per query block of a clip
constexpr size_t kDuplicateNeighbours = 12;  // per indexed block of a track

// AUTOINCREMENT matters beyond uniqueness: ids start at 1 and are not used again after a delete.
// The candidate index relies on this, since it records only the highest id it covers, and a
// replaced track must get an id above that mark.
const char kSchema[] =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE tracks("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " path TEXT NOT NULL UNIQUE,"
    " size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL,"
    " format TEXT NOT NULL,"
    " input_rate INTEGER NOT NULL,"
    " rate INTEGER NOT NULL,"
    " channels INTEGER NOT NULL,"
    " duration_s REAL NOT NULL,"
    " block_count INTEGER NOT NULL,"
    " blocks BLOB NOT NULL,"
    " tempo_bpm REAL,"
    " steady_beat INTEGER,"
    " key_mode TEXT,"
    " key_accidentals INTEGER,"
    " keys TEXT,"
    " indexed_at INTEGER NOT NULL);";

std::string SqliteMessage(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

// A prepared statement that finalises itself.
class Statement {
 public:
  // A failed prepare leaves a null statement instead of reporting at once. Step then returns
  // SQLITE_ERROR, so callers need to check only the result of the step.
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  // Finalising matters before a close, since sqlite3_close refuses while statements are still
  // open. That is why many statements here sit in their own inner block. Finalising a null
  // statement does nothing.
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() { return stmt_; }
  int Step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  std::string Error() const { return SqliteMessage(db_); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// The message from sqlite3_exec is allocated by SQLite, so it is copied into the caller's string
// and then freed here.
bool Exec(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message != nullptr ? message : SqliteMessage(db);
  sqlite3_free(message);
  return false;
}

// Gives an empty string when the row is absent or the query fails.
std::string LibraryIdOf(sqlite3* db) {
  Statement s(db, "SELECT value FROM meta WHERE key='library_id'");
  if (s.Step() == SQLITE_ROW) return reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
  return "";
}

std::string NewLibraryId() {
  std::random_device device;
  // The process id is mixed into the seed, so two processes get different seeds even where
  // random_device gives both the same values.
  std::mt19937_64 random((uint64_t(device()) << 32) ^ device() ^ uint64_t(getpid()));
  // Two 64-bit numbers at 16 hex digits each make 32 characters and a terminator, which fits in
  // 40. Having hex digits only, the id can be put between quotes in CreateLibrary's SQL without
  // escaping.
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return text;
}

// The packed blocks of a document that has been read back strictly.
bool PackedPayload(const std::string& document, std::vector<uint8_t>* payload, std::string* error) {
  // The search is for this exact text, so the attribute must be the last one in the opening tag
  // and be written just like this.
  const std::string open = "ENCODING=\"Base64\">";
  const size_t start = document.find(open);
  // When the opening text is missing, end takes the same npos as start, so the single test below
  // covers both a missing start and a missing end.
  const size_t end = start == std::string::npos ? start : document.find("</DATA>", start);
  size_t bad = 0;
  if (end == std::string::npos ||
      !DecodeBase64(document.data() + start + open.size(), end - start - open.size(), payload, &bad)) {
    *error = "the document's DATA does not read back";
    return false;
  }
  return true;
}

// Turns a stored blob back into feature blocks. The length must be a whole number of packed
// blocks; zero bytes pass this test. Old contents of the output are dropped first, so a caller can
// use one vector for many rows.
bool UnpackRow(const void* data, int bytes, std::vector<FeatureBlock>* blocks, std::string* error) {
  blocks->clear();
  if (bytes < 0 || bytes % int(kPackedBlockBytes) != 0) {
    *error = "a stored track has a damaged block list";
    return false;
  }
  std::string why;
  if (!UnpackBlocks(static_cast<const uint8_t*>(data), size_t(bytes), blocks, &why)) {
    *error = "a stored track has a damaged block list: " + why;
    return false;
  }
  return true;
}

// Connection helpers shared by the library's threads.
sqlite3* OpenConnection(const std::string& path, const std::string& vfs, bool write, std::string* error) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so a connection may be used by only
  // one thread at a time. This is why the threads in Duplicates each open their own.
  const int flags = (write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                    SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs.empty() ? nullptr : vfs.c_str());
  if (rc != SQLITE_OK) {
    *error = path + ": cannot open the library: " + SqliteMessage(db);
    // A failed open usually still yields a handle that has to be closed, and its message must be
    // read before that. With no handle at all, SqliteMessage supplies the text and the close does
    // nothing.
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// Makes a new library at path: built whole (schema, identity, WAL mode) in
// a file beside it and linked into place, so that a writer stopped while
// making it leaves no library or a whole empty one, never a database that
// is not yet a brenn library. A library another writer made meanwhile stays.
bool CreateLibrary(const std::string& path, const std::string& vfs, std::string* error) {
  // The process id keeps writers in different processes from building in the same file. Being
  // beside the target puts it on the same file system, which link and rename both need.
  const std::string temp = path + ".new-" + std::to_string(getpid());
  const auto removeTemp = [&] {
    // The empty suffix stands for the database itself and the others for the side files SQLite may
    // put next to it.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((temp + suffix).c_str());
  };
  // An earlier process with the same id may have left files behind, and CREATE TABLE would fail on
  // a database that already has the tables.
  removeTemp();
  sqlite3* db = OpenConnection(temp, vfs, true, error);
  if (db == nullptr) return false;
  const std::string setup = std::string("BEGIN IMMEDIATE;") + kSchema +
                            "INSERT INTO meta VALUES('library_id','" + NewLibraryId() + "');" +
                            "INSERT INTO meta VALUES('rate','" + std::to_string(kRecommendedRate) + "');" +
                            "PRAGMA application_id=" + std::to_string(kApplicationId) + ";" +
                            "PRAGMA user_version=" + std::to_string(kLibrarySchemaVersion) + ";COMMIT;";
  bool ok = Exec(db, setup.c_str(), error);
  if (ok) {
    Statement wal(db, "PRAGMA journal_mode=WAL");
    ok = wal.Step() == SQLITE_ROW &&
         std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(wal.get(), 0)), "wal") == 0;
    if (!ok) *error = wal.Error();
  }
  // Closing the last connection moves the WAL contents into the main file and removes the side
  // files. Only the main file is linked into place, so this has to succeed first.
  if (sqlite3_close(db) != SQLITE_OK && ok) {
    ok = false;
    *error = "the new database does not close";
  }
  std::error_code ec;
  // A side file that is still there means the main file may not hold everything, so it must not be
  // published alone.
  if (ok && (fs::exists(temp + "-wal", ec) || fs::exists(temp + "-journal", ec))) {
    ok = false;
    *error = "the new database was not written out";
  }
  if (ok) {
    // An empty file in its place (as SQLite leaves one it created) is replaced.
    if (fs::exists(path, ec) && fs::file_size(path, ec) == 0) fs::remove(path, ec);
    // link does not overwrite, so of two writers the first wins, and EEXIST counts as success
    // because a library is then in place. The rename is for file systems that have no hard links.
    if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST && std::rename(temp.c_str(), path.c_str()) != 0) {
      ok = false;
      *error = std::strerror(errno);
    }
  }
  removeTemp();
  if (!ok) *error = path + ": cannot create the library: " + *error;
  return ok;
}

// Reads one track's blocks. A missing id is told apart from other failures by an emptied vector
// together with a message starting "no track". Match tests for exactly these two things, so they
// must change together.
bool LoadBlocks(sqlite3* db, int64_t id, std::vector<FeatureBlock>* blocks, std::string* error) {
  Statement s(db, "SELECT blocks FROM tracks WHERE id=?");
  sqlite3_bind_int64(s.get(), 1, id);
  const int rc = s.Step();
  if (rc == SQLITE_DONE) {
    blocks->clear();
    *error = "no track " + std::to_string(id);
    return false;
  }
  if (rc != SQLITE_ROW) {
    *error = s.Error();
    return false;
  }
  return UnpackRow(sqlite3_column_blob(s.get(), 0), sqlite3_column_bytes(s.get(), 0), blocks, error);
}

}  // namespace

// A relative XDG_DATA_HOME is ignored. With HOME unset as well, the result is
// ./.local/share/brenn/library.sqlite, relative to the working directory.
std::string DefaultLibraryPath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/brenn/library.sqlite";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.local/share/brenn/library.sqlite";
}

// Fills in only path, size and modification time, leaving the other facts as they were. stat
// follows symbolic links, so a link to a regular file is accepted and has the size and time of its
// target.
bool StatTrackFile(const std::string& path, TrackFacts* facts, std::string* error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    *error = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file";
    return false;
  }
  std::error_code ec;
  // The path is the key of a track, so different spellings must come out alike: /music/a/../b.wav
  // becomes /music/b.wav. This works on the text alone, and links are not resolved.
  facts->path = fs::absolute(path, ec).lexically_normal().string();
  if (ec) facts->path = path;
  facts->size = int64_t(st.st_size);
  // Seconds are widened to 64 bits before multiplying: 1,700,000,000 s becomes 1.7e18 ns, within
  // the 64-bit limit of about 9.2e18.
  facts->mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

// State of one opened library. The candidate index is loaded on first use, so indexing files or
// listing tracks does not pay for it.
struct Library::Impl {
  sqlite3* db = nullptr;
  bool write = false;
  std::string libraryId;
  CandidateIndex candidates;
  bool candidatesTried = false;
  std::string candidateNote;

  ~Impl() { sqlite3_close(db); }

  void LoadCandidates(const std::string& path) {
    if (candidatesTried) return;
    // Set before the attempt, so a failed load is not repeated on each query. Opening the library
    // again or RebuildCandidates allows a new attempt.
    candidatesTried = true;
    std::string why;
    if (!candidates.Load(path, &why)) {
      candidateNote = errno == ENOENT && !fs::exists(path)
                          ? "the library has no candidate index yet (brenn index makes one); every track is compared in full"
                          : "the candidate index cannot be used (" + why + "); every track is compared in full";
      return;
    }
    // Track ids count from 1 in every library, so an index built for another one would name
    // existing but wrong tracks here.
    if (candidates.LibraryId() != libraryId) {
      candidates.Clear();
      candidateNote = "the candidate index belongs to another library; every track is compared in full";
    }
  }
};

Library::Library() : impl_(std::make_unique<Impl>()) {}
Library::~Library() = default;

// Opens in three stages: look at the raw bytes, check the database on a read-only connection, then
// open the connection that is kept. A file that fails one of the checks is refused before a
// writable connection to it exists.
bool Library::Open(const std::string& path, Mode mode, std::string* error, const std::string& vfs) {
  path_ = path;
  vfs_ = vfs;
  // A new Impl closes the previous connection and drops its index, so one object can be opened
  // again on another path.
  impl_ = std::make_unique<Impl>();
  impl_->write = mode == Mode::kWrite;
  std::error_code ec;
  const bool exists = fs::exists(path, ec);
  bool fresh = !exists;
  if (exists) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      *error = path + ": cannot open the library: " + std::strerror(errno);
      return false;
    }
    char head[16] = {};
    const size_t n = std::fread(head, 1, sizeof head, f);
    std::fclose(f);
    // A read that yields nothing could also be a read error, so the size must be zero too before
    // the file counts as new and may be replaced.
    if (n == 0 && fs::file_size(path, ec) == 0) {
      fresh = true;  // an empty file, as SQLite leaves one it created
    } else if (n < sizeof head || std::memcmp(head, "SQLite format 3", 16) != 0) {
      *error = path + ": not a brenn library (the file is not an SQLite database); it was left as it is";
      return false;
    }
  }
  if (fresh && mode == Mode::kRead) {
    *error = path + ": no library here yet (brenn index makes one)";
    return false;
  }
  // Only a writer gets this far with a fresh path. If another writer made the library in the
  // meantime, CreateLibrary succeeds and the checks below run on that writer's file.
  if (fresh) {
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (!CreateLibrary(path, vfs, error)) return false;
  }

  // The checks run on a read-only connection, so a refused file is never touched.
  {
    sqlite3* check = OpenConnection(path, vfs, false, error);
    if (check == nullptr) return false;
    int32_t application = 0, version = 0;
    std::string problem;
    {
      // These statements live in an inner block so that they are finalised before the close on
      // each of the refusal paths below.
      Statement a(check, "PRAGMA application_id");
      int rc = a.Step();
      if (rc == SQLITE_ROW) application = sqlite3_column_int(a.get(), 0);
      Statement v(check, "PRAGMA user_version");
      const int rv = v.Step();
      if (rv == SQLITE_ROW) version = sqlite3_column_int(v.get(), 0);
      if (rc != SQLITE_ROW || rv != SQLITE_ROW) problem = SqliteMessage(check);
    }
    // Zero is SQLite's default application id, so an ordinary database made by another program is
    // turned away here.
    if (problem.empty() && application != kApplicationId) {
      sqlite3_close(check);
      *error = path + ": an SQLite database but not a brenn library; it was left as it is";
      return false;
    }
    if (problem.empty() && version > kLibrarySchemaVersion) {
      sqlite3_close(check);
      *error = path + ": made by a newer brenn (library schema " + std::to_string(version) +
               ", this one knows up to " + std::to_string(kLibrarySchemaVersion) +
               "); it was left as it is";
      return false;
    }
    if (problem.empty()) {
      // A writer checks every page before changing anything; a reader finds
      // damage where it reads.
      Statement q(check, mode == Mode::kWrite ? "PRAGMA quick_check(1)" : "SELECT count(*) FROM tracks");
      // For a writer the row holds the verdict, "ok" or the first problem found. For a reader the
      // row only shows that the tracks table can be read.
      const int rc = q.Step();
      if (rc != SQLITE_ROW) {
        problem = SqliteMessage(check);
      } else if (mode == Mode::kWrite) {
        const char* verdict = reinterpret_cast<const char*>(sqlite3_column_text(q.get(), 0));
        if (verdict == nullptr || std::strcmp(verdict, "ok") != 0) problem = verdict ? verdict : "damaged";
      }
    }
    // Kept in memory because it is compared with the id in the candidate index and written into
    // each new index.
    if (problem.empty()) impl_->libraryId = LibraryIdOf(check);
    sqlite3_close(check);
    // SQLite's damage reports can run over several lines; this keeps the error message on one.
    for (char& c : problem)
      if (c == '\n') c = ' ';
    if (!problem.empty()) {
      *error = path + ": the library is damaged (" + problem + "); it was left as it is";
      return false;
    }
  }

  impl_->db = OpenConnection(path, vfs, mode == Mode::kWrite, error);
  if (impl_->db == nullptr) return false;
  if (mode == Mode::kWrite) {
    // WAL mode is remembered in the file, but synchronous belongs to the connection and must be
    // set at each opening. In WAL mode, NORMAL may lose the latest commits in a power cut but does
    // not corrupt the database.
    if (!Exec(impl_->db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error)) {
      *error = path + ": " + *error;
      return false;
    }
  }
  return true;
}

// Returns 0 when there is no stored rate, and SetRate's message words a rate of 0 as the files'
// own rates.
int Library::Rate() {
  Statement s(impl_->db, "SELECT value FROM meta WHERE key='rate'");
  if (s.Step() == SQLITE_ROW) return std::atoi(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0)));
  return 0;
}

// The rate can change only while the library has no tracks, because fingerprints made at different
// rates would otherwise share one library. Asking for the present rate succeeds at any time.
bool Library::SetRate(int rate, std::string* error) {
  if (rate == Rate()) return true;
  std::string why;
  if (TrackCount(&why) > 0) {
    *error = path_ + ": the library holds fingerprints at " +
             (Rate() > 0 ? std::to_string(Rate()) + " Hz" : std::string("the files' own rates")) +
             "; a library keeps one rate (start another with --db)";
    return false;
  }
  const std::string sql = "INSERT OR REPLACE INTO meta VALUES('rate','" + std::to_string(rate) + "')";
  if (!Exec(impl_->db, sql.c_str(), error)) {
    *error = path_ + ": " + *error;
    return false;
  }
  return true;
}

// Compares size and modification time, not contents. The path must be in the form StatTrackFile
// gives, as it is matched exactly. A failed query also returns kNew, so the caller has to look at
// the error text to tell it from a path that is not stored.
Library::FileState Library::StateOf(const std::string& absolutePath, int64_t size, int64_t mtimeNs,
                                    std::string* error) {
  Statement s(impl_->db, "SELECT size, mtime_ns FROM tracks WHERE path=?");
  sqlite3_bind_text(s.get(), 1, absolutePath.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = s.Step();
  if (rc == SQLITE_ROW)
    return sqlite3_column_int64(s.get(), 0) == size && sqlite3_column_int64(s.get(), 1) == mtimeNs
               ? FileState::kUnchanged
               : FileState::kChanged;
  if (rc != SQLITE_DONE) *error = s.Error();
  return FileState::kNew;
}

// Stores one track, replacing any row with the same path. Parsing, decoding and summarising come
// before the transaction, so a bad document changes nothing and the write lock is held only for
// the delete and insert.
bool Library::AddDocument(const TrackFacts& facts, const std::string& document,
                          const TrackSummaryColumns& summary, std::string* error) {
  Fingerprint fp;
  ReadFailure failure;
  if (!ParseFingerprintDocument(document, &fp, &failure)) {
    *error = "the document does not read back: " + failure.message;
    return false;
  }
  std::vector<uint8_t> payload;
  if (!PackedPayload(document, &payload, error)) return false;
  TrackSummaryColumns columns = summary;
  // A summary passed in by the caller is kept as it is. Otherwise one is worked out here, and if
  // neither key nor tempo is found it stays absent and its columns stay NULL.
  if (!columns.present) {
    // The answer of brenn describe, kept with the track.
    const TrackSummary s = SummariseTrack(fp.blocks, fp.header.durationMs / 1000.0);
    if (s.keyMode != KeyMode::kUnknown || s.tempoBpm > 0) {
      columns.present = true;
      columns.tempoBpm = s.tempoBpm;
      columns.steadyBeat = s.steadyBeat;
      columns.keyMode = KeyModeName(s.keyMode);
      columns.keyAccidentals = s.keyAccidentals;
      for (size_t i = 0; i < s.keys.size(); ++i) columns.keys += (i > 0 ? " or " : "") + s.keys[i];
    }
  }
  sqlite3* db = impl_->db;
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not between the delete and the insert.
  if (!Exec(db, "BEGIN IMMEDIATE", error)) return false;
  bool ok;
  {
    // Deleting and inserting, instead of updating, gives the changed track a new and higher id.
    // Index entries for the old id then lead to no row, and the new id lies above the covered
    // range, so the track is compared in full until the next rebuild.
    Statement del(db, "DELETE FROM tracks WHERE path=?");
    sqlite3_bind_text(del.get(), 1, facts.path.c_str(), -1, SQLITE_TRANSIENT);
    ok = del.Step() == SQLITE_DONE;
    Statement ins(db,
                  "INSERT INTO tracks(path,size,mtime_ns,format,input_rate,rate,channels,duration_s,"
                  "block_count,blocks,tempo_bpm,steady_beat,key_mode,key_accidentals,keys,indexed_at)"
                  " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,strftime('%s','now'))");
    sqlite3_stmt* s = ins.get();
    sqlite3_bind_text(s, 1, facts.path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, facts.size);
    sqlite3_bind_int64(s, 3, facts.mtimeNs);
    sqlite3_bind_text(s, 4, facts.format.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 5, facts.inputRate);
    sqlite3_bind_int(s, 6, facts.rate != 0 ? facts.rate : int(fp.header.sampleRate));
    // In this and the next two lines a fact of zero means not known, and the value from the
    // document's header is used instead.
    sqlite3_bind_int(s, 7, facts.channels != 0 ? facts.channels : int(fp.header.channels));
    sqlite3_bind_double(s, 8, facts.durationS != 0 ? facts.durationS : fp.header.durationMs / 1000.0);
    sqlite3_bind_int64(s, 9, int64_t(fp.blocks.size()));
    sqlite3_bind_blob(s, 10, payload.data(), int(payload.size()), SQLITE_TRANSIENT);
    // Parameters that are not bound are stored as NULL, which Tracks reads back as no summary.
    if (columns.present) {
      sqlite3_bind_double(s, 11, columns.tempoBpm);
      sqlite3_bind_int(s, 12, columns.steadyBeat ? 1 : 0);
      sqlite3_bind_text(s, 13, columns.keyMode.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(s, 14, columns.keyAccidentals);
      sqlite3_bind_text(s, 15, columns.keys.c_str(), -1, SQLITE_TRANSIENT);
    }
    ok = ok && ins.Step() == SQLITE_DONE;
    // Read here because the ROLLBACK below would replace the connection's message.
    if (!ok) *error = SqliteMessage(db);
  }
  if (ok && Exec(db, "COMMIT", error)) return true;
  // A failed statement or COMMIT may leave the transaction open (SQLite
  // rolls back by itself only after some errors); it is rolled back so that
  // the connection takes the next track.
  std::string ignored;
  if (sqlite3_get_autocommit(db) == 0) Exec(db, "ROLLBACK", &ignored);
  return false;
}

// Removes tracks whose files are gone. Each delete commits by itself, so after a failure the list
// still names exactly the tracks already removed.
bool Library::Prune(std::vector<std::string>* removed, std::string* error) {
  std::vector<std::pair<int64_t, std::string>> gone;
  {
    // Missing files are collected first and deleted afterwards, so rows are not removed from the
    // table while this query is still walking it.
    Statement s(impl_->db, "SELECT id, path FROM tracks ORDER BY path");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      const std::string path = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1));
      struct stat st {};
      // Only "does not exist" answers count as gone. A file that cannot be reached for another
      // reason, such as missing permission, keeps its track.
      if (stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        gone.emplace_back(sqlite3_column_int64(s.get(), 0), path);
    }
    if (rc != SQLITE_DONE) {
      *error = s.Error();
      return false;
    }
  }
  for (const auto& [id, path] : gone) {
    Statement del(impl_->db, "DELETE FROM tracks WHERE id=?");
    sqlite3_bind_int64(del.get(), 1, id);
    if (del.Step() != SQLITE_DONE) {
      *error = del.Error();
      return false;
    }
    removed->push_back(path);
  }
  return true;
}

// Returns 0 on failure too; the error text is what tells that from an empty library.
size_t Library::TrackCount(std::string* error) {
  Statement s(impl_->db, "SELECT count(*) FROM tracks");
  if (s.Step() != SQLITE_ROW) {
    *error = s.Error();
    return 0;
  }
  return size_t(sqlite3_column_int64(s.get(), 0));
}

// Lists tracks in path order without their blocks, which keeps the listing small. If reading stops
// early, the rows so far are returned and the error is set.
std::vector<TrackRow> Library::Tracks(std::string* error) {
  std::vector<TrackRow> rows;
  Statement s(impl_->db,
              "SELECT id,path,size,mtime_ns,format,input_rate,rate,channels,duration_s,block_count,"
              "tempo_bpm,steady_beat,key_mode,key_accidentals,keys FROM tracks ORDER BY path");
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    sqlite3_stmt* q = s.get();
    TrackRow r;
    r.id = sqlite3_column_int64(q, 0);
    r.facts.path = reinterpret_cast<const char*>(sqlite3_column_text(q, 1));
    r.facts.size = sqlite3_column_int64(q, 2);
    r.facts.mtimeNs = sqlite3_column_int64(q, 3);
    r.facts.format = reinterpret_cast<const char*>(sqlite3_column_text(q, 4));
    r.facts.inputRate = sqlite3_column_int(q, 5);
    r.facts.rate = sqlite3_column_int(q, 6);
    r.facts.channels = sqlite3_column_int(q, 7);
    r.facts.durationS = sqlite3_column_double(q, 8);
    r.blockCount = uint32_t(sqlite3_column_int64(q, 9));
    // tempo_bpm stands for the whole summary, because AddDocument binds the five summary columns
    // together or not at all.
    if (sqlite3_column_type(q, 10) != SQLITE_NULL) {
      r.summary.present = true;
      r.summary.tempoBpm = sqlite3_column_double(q, 10);
      r.summary.steadyBeat = sqlite3_column_int(q, 11) != 0;
      const unsigned char* mode = sqlite3_column_text(q, 12);
      r.summary.keyMode = mode != nullptr ? reinterpret_cast<const char*>(mode) : "";
      r.summary.keyAccidentals = sqlite3_column_int(q, 13);
      const unsigned char* keys = sqlite3_column_text(q, 14);
      r.summary.keys = keys != nullptr ? reinterpret_cast<const char*>(keys) : "";
    }
    rows.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) *error = s.Error();
  return rows;
}

bool Library::TrackBlocks(int64_t id, std::vector<FeatureBlock>* blocks, std::string* error) {
  return LoadBlocks(impl_->db, id, blocks, error);
}

// Builds a new index in memory from all stored tracks and then saves it. Three passes over the
// table are needed: block counts to size the index, a sample to learn the scaling, and all blocks
// to insert.
bool Library::RebuildCandidates(int threads, std::string* error) {
  sqlite3* db = impl_->db;
  // The highest id now; tracks committed later by another writer are left
  // for the next rebuild.
  int64_t maxId = 0, count = 0;
  {
    Statement s(db, "SELECT coalesce(max(id),0), count(*), coalesce(sum(block_count),0) FROM tracks");
    if (s.Step() != SQLITE_ROW) {
      *error = s.Error();
      return false;
    }
    maxId = sqlite3_column_int64(s.get(), 0);
    count = sqlite3_column_int64(s.get(), 1);
  }
  // The scaling is learned from blocks of an evenly spread sample of tracks.
  std::vector<FeatureBlock> sample;
  size_t totalVectors = 0;
  {
    Statement s(db, "SELECT block_count FROM tracks");
    std::vector<int64_t> counts;
    while (s.Step() == SQLITE_ROW) counts.push_back(sqlite3_column_int64(s.get(), 0));
    size_t totalBlocks = 0;
    for (int64_t c : counts) {
      totalBlocks += size_t(c);
      // IndexedBlocks gives the block positions of a track that go into the index, so this counts
      // entries and not all blocks.
      totalVectors += IndexedBlocks(size_t(c)).size();
    }
    // With 1,000,000 blocks this is 5, so tracks with ids 5, 10, 15 and so on are read, about
    // 200,000 blocks if track lengths are even. Below 400,000 blocks it is 1 and every track is
    // read.
    const size_t everyTrack = std::max<size_t>(1, totalBlocks / kScalingSampleBlocks);
    Statement rows(db, "SELECT blocks FROM tracks WHERE id % ? = 0");
    sqlite3_bind_int64(rows.get(), 1, int64_t(everyTrack));
    std::vector<FeatureBlock> blocks;
    int rc;
    while ((rc = rows.Step()) == SQLITE_ROW) {
      if (!UnpackRow(sqlite3_column_blob(rows.get(), 0), sqlite3_column_bytes(rows.get(), 0), &blocks, error))
        return false;
      sample.insert(sample.end(), blocks.begin(), blocks.end());
    }
    if (rc != SQLITE_DONE) {
      *error = rows.Error();
      return false;
    }
    // After deletions it can happen that no remaining id is a multiple of the step. Up to 50
    // tracks are then taken as they come.
    if (sample.empty() && count > 0) {
      Statement any(db, "SELECT blocks FROM tracks LIMIT 50");
      while (any.Step() == SQLITE_ROW) {
        if (!UnpackRow(sqlite3_column_blob(any.get(), 0), sqlite3_column_bytes(any.get(), 0), &blocks, error))
          return false;
        sample.insert(sample.end(), blocks.begin(), blocks.end());
      }
    }
  }
  // A library without blocks still gets an index, and LearnScaling still gets one block to work
  // on.
  if (sample.empty()) sample.push_back(FeatureBlock{});

  CandidateIndex index;
  index.Start(LearnScaling(sample), totalVectors + 16);
  // Releases the sample before all tracks are read. clear alone would keep the memory allocated.
  sample.clear();
  sample.shrink_to_fit();

  // One reader hands rows to the threads that insert them.
  std::mutex mutex;
  std::condition_variable ready, space;
  std::deque<std::pair<int64_t, std::vector<FeatureBlock>>> queue;
  bool done = false;
  std::string workerError;
  auto worker = [&] {
    for (;;) {
      std::pair<int64_t, std::vector<FeatureBlock>> item;
      {
        std::unique_lock<std::mutex> lock(mutex);
        ready.wait(lock, [&] { return !queue.empty() || done; });
        // The queue is tested, not done, so a worker leaves only when nothing is queued. Tracks
        // handed over before the end are still inserted.
        if (queue.empty()) return;
        item = std::move(queue.front());
        queue.pop_front();
      }
      space.notify_one();
      // Runs without the lock so that insertions overlap. AddTrack must therefore accept calls
      // from several threads, and the order of tracks in the index is not fixed.
      index.AddTrack(item.first, item.second);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < std::max(threads, 1); ++t) pool.emplace_back(worker);
  bool ok = true;
  {
    Statement rows(db, "SELECT id, blocks FROM tracks WHERE id <= ?");
    sqlite3_bind_int64(rows.get(), 1, maxId);
    int rc;
    std::vector<FeatureBlock> blocks;
    while ((rc = rows.Step()) == SQLITE_ROW) {
      if (!UnpackRow(sqlite3_column_blob(rows.get(), 1), sqlite3_column_bytes(rows.get(), 1), &blocks, error)) {
        ok = false;
        break;
      }
      std::unique_lock<std::mutex> lock(mutex);
      // At most 256 tracks wait in the queue, which bounds memory when reading is faster than
      // inserting.
      space.wait(lock, [&] { return queue.size() < 256; });
      queue.emplace_back(sqlite3_column_int64(rows.get(), 0), std::move(blocks));
      blocks = {};
      ready.notify_one();
    }
    if (ok && rc != SQLITE_DONE) {
      *error = rows.Error();
      ok = false;
    }
  }
  {
    // Changed under the mutex, so a worker cannot test the condition, miss the change and then
    // sleep through the notification.
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ready.notify_all();
  // Must happen on the failure path too: the workers use local variables of this method, and
  // destroying a running std::thread ends the program.
  for (std::thread& t : pool) t.join();
  if (!ok) return false;
  if (!index.Save(CandidatesPath(), impl_->libraryId, maxId, error)) return false;
  // Forgets the index held in memory, so the next query loads the one just saved.
  impl_->candidatesTried = false;
  impl_->candidateNote.clear();
  impl_->candidates.Clear();
  return true;
}

// Explains why searches will be slower than they could be: the index is missing, unusable or
// foreign, or some tracks are newer than it. Empty when the index covers every track.
std::string Library::CandidateNote() {
  impl_->LoadCandidates(CandidatesPath());
  if (!impl_->candidateNote.empty()) return impl_->candidateNote;
  Statement s(impl_->db, "SELECT count(*) FROM tracks WHERE id > ?");
  sqlite3_bind_int64(s.get(), 1, impl_->candidates.CoveredMaxId());
  if (s.Step() == SQLITE_ROW && sqlite3_column_int64(s.get(), 0) > 0)
    return std::to_string(sqlite3_column_int64(s.get(), 0)) +
           " tracks are newer than the candidate index and are compared in full (brenn index brings it up to date)";
  return "";
}

namespace {

// Votes of the nearest indexed blocks: per track, the offsets (track block
// minus query block) its hits agree on.
struct Votes {
  std::unordered_map<int64_t, std::map<long, double>> byTrack;

  // A hit counts the more the closer it is: the nearest hit of the query
  // counts 1, one twice as far away 1/2.
  void Add(const std::vector<CandidateHit>& hits, long queryBlock, int64_t exclude) {
    std::set<std::pair<int64_t, long>> seen;
    double nearest = 0;  // of the hits in other tracks
    for (const CandidateHit& h : hits)
      if (h.trackId != exclude) {
        // Takes the first hit outside the excluded track, so the hits must arrive nearest first.
        // The excluded track is passed over because its own block would be found at distance 0 and
        // bring every other weight down to 0.
        nearest = std::sqrt(double(h.distance));
        break;
      }
    for (size_t r = 0; r < hits.size(); ++r) {
      if (hits[r].trackId == exclude) continue;
      const long offset = long(hits[r].block) - queryBlock;
      // One query block gives a track at most one vote per offset, even if the same block is
      // listed twice.
      if (!seen.insert({hits[r].trackId, offset}).second) continue;
      const double d = std::sqrt(double(hits[r].distance));
      // Distances 4 and 16 have roots 2 and 4, giving weights 1 and 2/4 = 0.5. If the nearest
      // distance is 0, hits at that distance count 1 and those farther away count 0.
      byTrack[hits[r].trackId][offset] += d > 0 ? std::min(1.0, nearest / d) : 1.0;
    }
  }
  // The best support of a track: the votes within two blocks of one offset
  // (a clip seldom starts on a block boundary of the track, and only every
  // kCandidateStride-th block of a track is indexed).
  static double Support(const std::map<long, double>& offsets) {
    double best = 0;
    for (auto it = offsets.begin(); it != offsets.end(); ++it) {
      double sum = 0;
      // With votes of 1 at offset 10, 0.5 at 12 and 1 at 15, the window around 10 covers 8 to 12
      // and sums to 1.5, while the one around 15 sums to 1. The best support is 1.5.
      for (auto at = offsets.lower_bound(it->first - 2); at != offsets.end() && at->first <= it->first + 2; ++at)
        sum += at->second;
      best = std::max(best, sum);
    }
    return best;
  }
  // Best supported first. Equal support is ordered by id, because the hash map's own order is not
  // fixed and would make the shortlist vary.
  std::vector<std::pair<double, int64_t>> Ranked() const {
    std::vector<std::pair<double, int64_t>> ranked;
    for (const auto& [track, offsets] : byTrack) ranked.emplace_back(Support(offsets), track);
    std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
      return x.first > y.first || (x.first == y.first && x.second < y.second);
    });
    return ranked;
  }
};

std::string PathOf(sqlite3* db, int64_t id) {
  Statement s(db, "SELECT path FROM tracks WHERE id=?");
  sqlite3_bind_int64(s.get(), 1, id);
  if (s.Step() == SQLITE_ROW) return reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
  return "";
}

}  // namespace

// Finds the tracks a clip comes from: votes choose candidates, the full comparison scores them,
// and the best one is tested for a close rival. On an error the answer so far is returned and the
// error is set.
ClipAnswer Library::Match(const std::vector<FeatureBlock>& clip, const MatchOptions& options,
                          std::string* error) {
  ClipAnswer answer;
  sqlite3* db = impl_->db;
  impl_->LoadCandidates(CandidatesPath());
  std::vector<int64_t> candidates;
  const bool indexed = impl_->candidates.Ready();
  if (indexed) {
    Votes votes;
    // The warm-up blocks cast no votes if at least the minimum overlap remains after them; a
    // shorter clip votes with all it has. j still counts from the start of the clip, so offsets
    // are not shifted.
    const size_t first = clip.size() >= kMeasureWarmUpBlocks + kMeasureMinOverlap ? kMeasureWarmUpBlocks : 0;
    for (size_t j = first; j < clip.size(); ++j)
      votes.Add(impl_->candidates.Nearest(clip[j], kNeighbours), long(j), -1);
    for (const auto& [support, track] : votes.Ranked()) {
      if (candidates.size() >= options.candidates) break;
      candidates.push_back(track);
    }
  }
  {
    // Tracks the index does not cover are compared in full.
    Statement s(db, "SELECT id FROM tracks WHERE id > ?");
    // Without a usable index the bound is 0, and since ids start at 1 every track is chosen. With
    // one, only ids above the covered range are added, so no track is in the list twice.
    sqlite3_bind_int64(s.get(), 1, indexed ? impl_->candidates.CoveredMaxId() : 0);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) candidates.push_back(sqlite3_column_int64(s.get(), 0));
    if (rc != SQLITE_DONE) {
      *error = s.Error();
      return answer;
    }
  }
  std::vector<FeatureBlock> blocks;
  for (int64_t id : candidates) {
    std::string why;
    if (!LoadBlocks(db, id, &blocks, &why)) {
      // The track was deleted or replaced; a replacement has a new id and was added by the query
      // above. Any other failure ends the search.
      if (blocks.empty() && why.rfind("no track", 0) == 0) continue;  // removed since the index was built
      *error = why;
      return answer;
    }
    const BlockComparison c = CompareAllOffsets(blocks, clip);
    ++answer.tracksCompared;
    if (!c.valid) continue;
    TrackMatch m;
    m.trackId = id;
    m.similarity = c.best.similarity;
    m.offsetBlocks = c.best.offsetBlocks;
    m.offsetS = double(c.best.offsetBlocks) * kBlockHopSeconds;
    m.overlap = c.best.overlap;
    m.match = m.similarity >= kMatchThreshold;
    m.hasRunnerUp = c.hasRunnerUp;
    m.runnerUpSimilarity = c.runnerUp.similarity;
    m.runnerUpOffsetS = double(c.runnerUp.offsetBlocks) * kBlockHopSeconds;
    answer.matches.push_back(m);
  }
  // Equal similarities are ordered by track id, so the result does not depend on the order in
  // which candidates were found.
  std::sort(answer.matches.begin(), answer.matches.end(), [](const TrackMatch& x, const TrackMatch& y) {
    return x.similarity > y.similarity || (x.similarity == y.similarity && x.trackId < y.trackId);
  });
  // Paths are looked up after this cut, so only the tracks that are returned cost a query.
  if (answer.matches.size() > options.limit) answer.matches.resize(options.limit);
  for (TrackMatch& m : answer.matches) m.path = PathOf(db, m.trackId);
  if (!answer.matches.empty()) {
    const TrackMatch& best = answer.matches[0];
    // The closest rival: another offset of the best track, or another track
    // that is not a copy of the best one (copies of one recording agree, and
    // brenn duplicates is the place to report them).
    double rival = -1;
    if (best.hasRunnerUp) {
      rival = best.runnerUpSimilarity;
      answer.ambiguityOffsetS = best.runnerUpOffsetS;
    }
    std::vector<FeatureBlock> bestBlocks, otherBlocks;
    std::string why;
    bool loaded = false;
    for (size_t i = 1; i < answer.matches.size() && i <= 3; ++i) {
      const TrackMatch& other = answer.matches[i];
      // Matches are sorted, so once one is no better than the present rival or too far below the
      // best, the later ones are as well. With a runner-up of 0.90, a track at 0.93 goes on to the
      // copy test if it lies within the margin.
      if (other.similarity <= rival || best.similarity - other.similarity > kAmbiguityMargin) break;
      if (!loaded) loaded = LoadBlocks(db, best.trackId, &bestBlocks, &why);
      if (loaded && LoadBlocks(db, other.trackId, &otherBlocks, &why)) {
        const BlockComparison same = CompareAllOffsets(bestBlocks, otherBlocks);
        // This track matches the best one itself, so it counts as a copy and not as a rival; the
        // next one is looked at.
        if (same.valid && same.best.similarity >= kMatchThreshold) continue;
      }
      rival = other.similarity;
      answer.ambiguityPath = other.path;
      answer.ambiguityOffsetS = other.offsetS;
      break;
    }
    // Ambiguous needs both a small gap to the best and a rival that is itself near the match
    // threshold. Two equally poor scores far below the threshold are therefore not reported.
    if (rival >= 0 && best.similarity - rival <= kAmbiguityMargin && rival >= kMatchThreshold - kAmbiguityMargin) {
      answer.ambiguous = true;
      answer.ambiguitySimilarity = rival;
    } else {
      answer.ambiguityPath.clear();
    }
  }
  return answer;
}

// Finds groups of copies in three steps: threads collect candidate pairs, threads score each pair
// with the full comparison, and pairs that reach the threshold are joined into groups.
std::vector<DuplicateGroup> Library::Duplicates(const DuplicateOptions& options, std::string* error) {
  std::vector<DuplicateGroup> groups;
  impl_->LoadCandidates(CandidatesPath());
  std::vector<int64_t> ids;
  {
    Statement s(impl_->db, "SELECT id FROM tracks ORDER BY id");
    while (s.Step() == SQLITE_ROW) ids.push_back(sqlite3_column_int64(s.get(), 0));
  }
  const bool indexed = impl_->candidates.Ready();
  const int64_t covered = indexed ? impl_->candidates.CoveredMaxId() : 0;

  // Candidate pairs: every indexed block of a track asks for its nearest
  // blocks; a pair needs two votes on one offset (one for very short tracks).
  // Tracks the index does not cover are paired with every track.
  std::mutex mutex;
  // Pairs are stored with the smaller id first, so a pair found from both of its tracks is one
  // entry. The set's order also puts pairs with the same first track next to each other.
  std::set<std::pair<int64_t, int64_t>> pairs;
  std::atomic<size_t> next{0};
  std::string firstError;
  const int threads = std::max(options.threads, 1);
  auto findPairs = [&] {
    std::string why;
    sqlite3* db = OpenConnection(path_, vfs_, false, &why);
    if (db == nullptr) {
      std::lock_guard<std::mutex> lock(mutex);
      firstError = why;
      return;
    }
    std::vector<FeatureBlock> blocks;
    // The shared counter gives each track to exactly one thread, and a thread that gets short
    // tracks simply takes more of them.
    for (size_t i = next++; i < ids.size(); i = next++) {
      const int64_t id = ids[i];
      std::vector<std::pair<int64_t, int64_t>> found;
      // Without an index covered is 0, so every track takes this branch and all pairs are
      // compared: 4 tracks give 6 pairs.
      if (id > covered) {
        for (int64_t other : ids)
          if (other != id) found.emplace_back(std::min(id, other), std::max(id, other));
      } else {
        if (!LoadBlocks(db, id, &blocks, &why)) continue;
        Votes votes;
        const std::vector<uint32_t> queries = IndexedBlocks(blocks.size());
        // The track excludes itself from the vote, as each of its blocks would otherwise find
        // itself first.
        for (uint32_t b : queries) votes.Add(impl_->candidates.Nearest(blocks[b], kDuplicateNeighbours), long(b), id);
        // A copy of the same recording finds most of its blocks again (the
        // votes weighted by closeness); other tracks meet a block or two by chance.
        const double need = queries.size() <= 3 ? 0.5 : std::max(1.0, 0.2 * double(queries.size()));
        for (const auto& [support, other] : votes.Ranked()) {
          // Ranked gives the best support first, so nothing after this can reach the need.
          if (support < need) break;
          found.emplace_back(std::min(id, other), std::max(id, other));
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      pairs.insert(found.begin(), found.end());
    }
    sqlite3_close(db);
  };
  {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(findPairs);
    for (std::thread& t : pool) t.join();
  }
  if (!firstError.empty()) {
    *error = firstError;
    return groups;
  }

  // The full measure decides.
  const std::vector<std::pair<int64_t, int64_t>> pairList(pairs.begin(), pairs.end());
  // Sized before the threads start. Each thread writes only the elements whose index it drew, so
  // no lock is needed.
  std::vector<DuplicatePair> scored(pairList.size());
  if (options.pairsCompared != nullptr) *options.pairsCompared = pairList.size();
  // The counter is used again for the second round, which is possible because the threads of the
  // first have been joined.
  next = 0;
  auto scorePairs = [&] {
    std::string why;
    sqlite3* db = OpenConnection(path_, vfs_, false, &why);
    if (db == nullptr) return;
    std::vector<FeatureBlock> a, b;
    // Neighbouring pairs share their first track, so its blocks are kept between them. Indexes
    // only grow within a thread, so an earlier first track does not come back.
    int64_t loadedA = -1;
    for (size_t i = next++; i < pairList.size(); i = next++) {
      const auto [x, y] = pairList[i];
      // The similarity of -1 stays if blocks cannot be loaded or the comparison is not valid.
      scored[i] = {x, y, -1, 0};
      if (loadedA != x) {
        if (!LoadBlocks(db, x, &a, &why)) continue;
        loadedA = x;
      }
      if (!LoadBlocks(db, y, &b, &why)) continue;
      const BlockComparison c = CompareAllOffsets(a, b);
      if (c.valid) scored[i] = {x, y, c.best.similarity, double(c.best.offsetBlocks) * kBlockHopSeconds};
    }
    sqlite3_close(db);
  };
  {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(scorePairs);
    for (std::thread& t : pool) t.join();
  }

  // Groups: files joined by pairs at or above the threshold.
  std::unordered_map<int64_t, int64_t> parent;
  // Finds the smallest id of a group by following parents, and points each track passed straight
  // at the result to shorten later walks. It changes existing entries but inserts none, so it can
  // be called while looping over the map.
  std::function<int64_t(int64_t)> root = [&](int64_t x) {
    auto it = parent.find(x);
    if (it == parent.end() || it->second == x) return x;
    return it->second = root(it->second);
  };
  std::map<std::pair<int64_t, int64_t>, DuplicatePair> known;
  for (const DuplicatePair& p : scored) {
    known[{p.a, p.b}] = p;
    if (p.similarity < options.threshold) continue;
    parent.emplace(p.a, p.a);
    parent.emplace(p.b, p.b);
    const int64_t ra = root(p.a), rb = root(p.b);
    // The smaller root always wins: pairs (3,7) and (7,9) leave 3 as the root of all three tracks,
    // whichever pair comes first.
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
  }
  std::map<int64_t, std::vector<int64_t>> members;
  for (const auto& [id, unused] : parent) members[root(id)].push_back(id);
  std::vector<FeatureBlock> a, b;
  for (auto& [unused, list] : members) {
    DuplicateGroup g;
    std::vector<std::pair<std::string, int64_t>> named;
    // Sorting by path, then id, fixes the order in which a group lists its files.
    for (int64_t id : list) named.emplace_back(PathOf(impl_->db, id), id);
    std::sort(named.begin(), named.end());
    for (const auto& [path, id] : named) {
      g.trackIds.push_back(id);
      g.paths.push_back(path);
    }
    // Lowered to the weakest pair in the group. With A-B at 0.95, B-C at 0.93 and A-C at 0.80, the
    // group reports 0.80.
    g.similarity = 1.0;
    for (size_t i = 0; i < g.trackIds.size(); ++i) {
      for (size_t k = i + 1; k < g.trackIds.size(); ++k) {
        // Path order can differ from id order, so the ids are put smaller first again to match the
        // keys of known.
        const int64_t x = std::min(g.trackIds[i], g.trackIds[k]), y = std::max(g.trackIds[i], g.trackIds[k]);
        auto it = known.find({x, y});
        DuplicatePair p;
        if (it != known.end()) {
          p = it->second;
        } else {
          // A pair joined only through others: scored here.
          std::string why;
          p = {x, y, 0, 0};
          if (LoadBlocks(impl_->db, x, &a, &why) && LoadBlocks(impl_->db, y, &b, &why)) {
            const BlockComparison c = CompareAllOffsets(a, b);
            if (c.valid) p = {x, y, c.best.similarity, double(c.best.offsetBlocks) * kBlockHopSeconds};
          }
        }
        g.similarity = std::min(g.similarity, p.similarity);
        g.pairs.push_back(p);
      }
    }
    groups.push_back(std::move(g));
  }
  // Each list of paths is sorted already, so groups are ordered by their first path, and the
  // output does not depend on thread timing.
  std::sort(groups.begin(), groups.end(),
            [](const DuplicateGroup& x, const DuplicateGroup& y) { return x.paths < y.paths; });
  return groups;
}

}  // namespace brenn
