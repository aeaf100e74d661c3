// Opening a library: the checks that refuse a file that is not a brenn
// library of this version (made on a read-only connection, so a refused
// file is never touched), and the creation of a new one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "host/audio/audio_input.h"  // kRecommendedRate
#include "host/library/library_internal.h"

namespace fs = std::filesystem;

namespace brenn {

namespace {

constexpr int32_t kApplicationId = 0x42524E4C;  // "BRNL"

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
    " indexed_at INTEGER NOT NULL,"
    " summary_source TEXT, key TEXT, camelot TEXT, open_key TEXT,"
    " tempo_confidence REAL, key_confidence REAL,"
    " codec TEXT, bit_rate INTEGER);";

std::string NewLibraryId() {
  std::random_device device;
  std::mt19937_64 random((uint64_t(device()) << 32) ^ device() ^ uint64_t(getpid()));
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return text;
}

// Why path cannot name a library, or "": an empty path (an unset variable
// would open SQLite's temporary database) and the names SQLite gives a
// meaning of its own (its in-memory database, file: URIs) are refused; a
// file of such a name is reached as ./NAME.
std::string CheckPathName(const std::string& path) {
  if (path.empty()) return "no library path given (an empty --db?)";
  if (path == ":memory:" || path.rfind("file:", 0) == 0)
    return path + ": names an SQLite database that is not a file (write ./" + path + " for a file of that name)";
  return "";
}

// Whether path holds no library yet (missing, or the empty file SQLite
// leaves when it created one); false with *error when it holds something
// that is not an SQLite database, or is no regular file at all (a FIFO
// would block SQLite's open for good). Opened without blocking, so that
// nothing is waited for before the type is known.
bool IsFresh(const std::string& path, bool* fresh, std::string* error) {
  *fresh = false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    *fresh = true;
    return true;
  }
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = path + ": cannot open the library: " + std::strerror(errno);
    if (fd >= 0) close(fd);
    return false;
  }
  char head[16] = {};
  const ssize_t n = S_ISREG(st.st_mode) ? read(fd, head, sizeof head) : 0;
  close(fd);
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a brenn library (not a regular file); it was left as it is";
    return false;
  }
  if (n == 0 && st.st_size == 0) {
    *fresh = true;
    return true;
  }
  if (n < ssize_t(sizeof head) || std::memcmp(head, "SQLite format 3", 16) != 0) {
    *error = path + ": not a brenn library (the file is not an SQLite database); it was left as it is";
    return false;
  }
  return true;
}

// The first row's first column of a query, as text; false with SQLite's
// message in *problem and its result code in *code.
bool QueryText(sqlite3* db, const char* sql, std::string* value, std::string* problem, int* code) {
  Statement s(db, sql);
  const int rc = s.Step();
  if (rc != SQLITE_ROW) {
    *problem = s.Error();
    *code = sqlite3_extended_errcode(db);
    return false;
  }
  *value = s.Text(0);
  return true;
}

// The checks of an existing database, on a read-only connection: a brenn
// library, of a schema this program knows, not damaged. A writer checks
// every page before changing anything; a reader finds damage where it
// reads. Only SQLite's damage codes call the file damaged: a library that
// cannot be read here (a busy lock, no -shm to be had) says why instead.
// Its library id goes to *libraryId (empty when it has none: its
// candidate index is then never used).
bool CheckLibrary(const std::string& path, const std::string& vfs, bool write, std::string* libraryId,
                  int* schemaVersion, std::string* error) {
  Connection check;
  if (!check.Open(path, false, error, vfs)) return false;
  std::string application, version, verdict, problem;
  int code = SQLITE_OK;
  if (QueryText(check.get(), "PRAGMA application_id", &application, &problem, &code) &&
      QueryText(check.get(), "PRAGMA user_version", &version, &problem, &code)) {
    if (std::atol(application.c_str()) != kApplicationId) {
      *error = path + ": an SQLite database but not a brenn library; it was left as it is";
      return false;
    }
    const long schema = std::atol(version.c_str());
    if (schema > kLibrarySchemaVersion) {
      *error = path + ": made by a newer brenn (library schema " + version + ", this one knows up to " +
               std::to_string(kLibrarySchemaVersion) + "); it was left as it is";
      return false;
    }
    if (schema < 1) {
      *error = path + ": not a brenn library (library schema " + version + "); it was left as it is";
      return false;
    }
    *schemaVersion = int(schema);
    const char* sql = write ? "PRAGMA quick_check(1)" : "SELECT count(*) FROM tracks";
    if (QueryText(check.get(), sql, &verdict, &problem, &code) && write && verdict != "ok") {
      problem = verdict.empty() ? "damaged" : verdict;
      code = SQLITE_CORRUPT;
    }
  }
  if (!problem.empty()) {
    for (char& c : problem)
      if (c == '\n') c = ' ';
    *error = IsDamage(code) ? path + ": the library is damaged (" + problem + "); it was left as it is"
                            : path + ": cannot read the library (" + problem + ")";
    return false;
  }
  int ignored = 0;
  std::string noId;
  if (!QueryText(check.get(), "SELECT value FROM meta WHERE key='library_id'", libraryId, &noId, &ignored))
    libraryId->clear();
  return true;
}

// The schema, a new library id and the recommended rate in a new database
// at temp, switched to WAL mode and closed with nothing left in a journal.
bool BuildNewLibrary(const std::string& temp, const std::string& vfs, std::string* error) {
  Connection db;
  if (!db.Open(temp, true, error, vfs)) return false;
  const std::string setup = std::string("BEGIN IMMEDIATE;") + kSchema + "INSERT INTO meta VALUES('library_id','" +
                            NewLibraryId() + "');" + "INSERT INTO meta VALUES('rate','" +
                            std::to_string(kRecommendedRate) + "');" + "PRAGMA application_id=" +
                            std::to_string(kApplicationId) + ";" + "PRAGMA user_version=" +
                            std::to_string(kLibrarySchemaVersion) + ";COMMIT;";
  if (!Exec(db.get(), setup.c_str(), error)) return false;
  std::string mode;
  int code = SQLITE_OK;
  if (!QueryText(db.get(), "PRAGMA journal_mode=WAL", &mode, error, &code)) return false;
  if (mode != "wal") {
    *error = "the new database did not take WAL mode (" + mode + ")";
    return false;
  }
  if (sqlite3_close(db.get()) != SQLITE_OK) {
    *error = "the new database does not close";
    return false;
  }
  db.Release();
  std::error_code ec;
  if (fs::exists(temp + "-wal", ec) || fs::exists(temp + "-journal", ec)) {
    *error = "the new database was not written out";
    return false;
  }
  return true;
}

// Makes a new library at path: built whole (schema, identity, WAL mode) in
// a file beside it and linked into place, so that a writer stopped while
// making it (a failed write, a power loss) leaves no library or a whole
// empty one, never a database that is not yet a brenn library. Safe against
// another creator at the same moment: each builds its own file, the link
// fails for all but the first, and the library the first made stays.
bool CreateLibrary(const std::string& path, const std::string& vfs, std::string* error) {
  const std::string temp = path + ".new-" + std::to_string(getpid());
  const auto removeTemp = [&] {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((temp + suffix).c_str());
  };
  removeTemp();
  bool ok = BuildNewLibrary(temp, vfs, error);
  std::error_code ec;
  if (ok) {
    // An empty file in its place (as SQLite leaves one it created) is replaced.
    if (fs::exists(path, ec) && fs::file_size(path, ec) == 0) fs::remove(path, ec);
    if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
      ok = false;
      *error = std::strerror(errno);
    }
  }
  removeTemp();
  if (!ok) *error = path + ": cannot create the library: " + *error;
  return ok;
}

// A writer's connection: WAL mode (the switch waits out another writer's
// lock, which SQLite reports at once rather than through the busy wait
// when two connections would deadlock), and a first write lock, so that a
// library that cannot be written here is refused before any file is read.
bool SetUpWriter(sqlite3* db, const std::string& path, std::string* error) {
  if (sqlite3_db_readonly(db, "main") == 1) {
    *error = path + ": cannot write the library here (the file is read-only); it was left as it is";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; BEGIN IMMEDIATE; COMMIT;", error)) return true;
    const int code = sqlite3_extended_errcode(db) & 0xFF;
    std::string ignored;
    Exec(db, "ROLLBACK", &ignored);
    if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = path + ": cannot write the library here (" + *error + ")";
  return false;
}

}  // namespace

std::string DefaultLibraryPath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return std::string(data) + "/brenn/library.sqlite";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.local/share/brenn/library.sqlite";
}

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
  facts->path = fs::absolute(path, ec).lexically_normal().string();
  if (ec) facts->path = path;
  facts->size = int64_t(st.st_size);
  facts->mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

Library::Library() : impl_(std::make_unique<Impl>()) {}
Library::~Library() = default;

bool Library::Open(const std::string& path, Mode mode, std::string* error, const std::string& vfs) {
  path_ = path;
  vfs_ = vfs;
  impl_ = std::make_unique<Impl>();
  impl_->write = mode == Mode::kWrite;
  const std::string badName = CheckPathName(path);
  if (!badName.empty()) {
    *error = badName;
    return false;
  }
  bool fresh = false;
  if (!IsFresh(path, &fresh, error)) return false;
  if (fresh && mode == Mode::kRead) {
    *error = path + ": no library here yet (brenn index makes one)";
    return false;
  }
  if (fresh) {
    std::error_code ec;
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty()) fs::create_directories(parent, ec);
    if (!CreateLibrary(path, vfs, error)) return false;
  }
  if (!CheckLibrary(path, vfs, impl_->write, &impl_->libraryId, &impl_->schema, error)) return false;
  if (!impl_->db.Open(path, impl_->write, error, vfs)) return false;
  return !impl_->write || (SetUpWriter(impl_->db.get(), path, error) &&
                            UpgradeLibrarySchema(impl_->db.get(), path, &impl_->schema, error));
}

bool Library::Rate(int* rate, std::string* error) {
  *rate = 0;
  Statement s(impl_->db.get(), "SELECT value FROM meta WHERE key='rate'");
  const int rc = s.Step();
  if (rc == SQLITE_ROW) *rate = std::atoi(s.Text(0).c_str());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    *error = s.Error();
    return false;
  }
  return true;
}

bool Library::SetRate(int rate, std::string* error) {
  int stored = 0;
  size_t tracks = 0;
  if (!Rate(&stored, error) || (rate != stored && !TrackCount(&tracks, error))) {
    *error = path_ + ": " + *error;
    return false;
  }
  if (rate == stored) return true;
  if (tracks > 0) {
    *error = path_ + ": the library holds fingerprints at " +
             (stored > 0 ? std::to_string(stored) + " Hz" : std::string("the files' own rates")) +
             "; a library keeps one rate (start another with --db)";
    return false;
  }
  const std::string sql = "INSERT OR REPLACE INTO meta VALUES('rate','" + std::to_string(rate) + "')";
  if (!Exec(impl_->db.get(), sql.c_str(), error)) {
    *error = path_ + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace brenn
