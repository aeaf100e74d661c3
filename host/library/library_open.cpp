// Opening a library: the checks that refuse a file that is not a brenn
// library of this version (made on a read-only connection, so a refused
// file is never touched), and the creation of a new one.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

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
    " tempo_confidence REAL, key_confidence REAL);";

// What schema 2 added to schema 1.
const char kSchema2Columns[] =
    "ALTER TABLE tracks ADD COLUMN summary_source TEXT;"
    "ALTER TABLE tracks ADD COLUMN key TEXT;"
    "ALTER TABLE tracks ADD COLUMN camelot TEXT;"
    "ALTER TABLE tracks ADD COLUMN open_key TEXT;"
    "ALTER TABLE tracks ADD COLUMN tempo_confidence REAL;"
    "ALTER TABLE tracks ADD COLUMN key_confidence REAL;";

std::string NewLibraryId() {
  std::random_device device;
  std::mt19937_64 random((uint64_t(device()) << 32) ^ device() ^ uint64_t(getpid()));
  char text[40];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(random()),
                static_cast<unsigned long long>(random()));
  return text;
}

// Whether path holds no library yet (missing, or the empty file SQLite
// leaves when it created one); false with *error when it holds something
// that is not an SQLite database.
bool IsFresh(const std::string& path, bool* fresh, std::string* error) {
  std::error_code ec;
  *fresh = !fs::exists(path, ec);
  if (*fresh) return true;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = path + ": cannot open the library: " + std::strerror(errno);
    return false;
  }
  char head[16] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (n == 0 && fs::file_size(path, ec) == 0) {
    *fresh = true;
    return true;
  }
  if (n < sizeof head || std::memcmp(head, "SQLite format 3", 16) != 0) {
    *error = path + ": not a brenn library (the file is not an SQLite database); it was left as it is";
    return false;
  }
  return true;
}

// The first row's first column of a query, as text; false with SQLite's
// message in *problem.
bool QueryText(sqlite3* db, const char* sql, std::string* value, std::string* problem) {
  Statement s(db, sql);
  if (s.Step() != SQLITE_ROW) {
    *problem = s.Error();
    return false;
  }
  *value = s.Text(0);
  return true;
}

// The checks of an existing database, on a read-only connection: a brenn
// library, of a schema this program knows, not damaged. A writer checks
// every page before changing anything; a reader finds damage where it
// reads. Its library id goes to *libraryId (empty when it has none: its
// candidate index is then never used).
bool CheckLibrary(const std::string& path, bool write, std::string* libraryId, int* schema, std::string* error) {
  Connection check;
  if (!check.Open(path, false, error)) return false;
  std::string application, version, verdict, problem;
  if (QueryText(check.get(), "PRAGMA application_id", &application, &problem) &&
      QueryText(check.get(), "PRAGMA user_version", &version, &problem)) {
    if (std::atol(application.c_str()) != kApplicationId) {
      *error = path + ": an SQLite database but not a brenn library; it was left as it is";
      return false;
    }
    *schema = std::atoi(version.c_str());
    if (*schema > kLibrarySchemaVersion) {
      *error = path + ": made by a newer brenn (library schema " + version + ", this one knows up to " +
               std::to_string(kLibrarySchemaVersion) + "); it was left as it is";
      return false;
    }
    const char* sql = write ? "PRAGMA quick_check(1)" : "SELECT count(*) FROM tracks";
    if (QueryText(check.get(), sql, &verdict, &problem) && write && verdict != "ok")
      problem = verdict.empty() ? "damaged" : verdict;
  }
  if (!problem.empty()) {
    for (char& c : problem)
      if (c == '\n') c = ' ';
    *error = path + ": the library is damaged (" + problem + "); it was left as it is";
    return false;
  }
  std::string noId;
  if (!QueryText(check.get(), "SELECT value FROM meta WHERE key='library_id'", libraryId, &noId))
    libraryId->clear();
  return true;
}

// A writer's connection: WAL mode, and for a fresh file the schema, a new
// library id and the recommended rate, in one transaction.
bool SetUpWriter(sqlite3* db, const std::string& path, bool fresh, std::string* libraryId, int* schema,
                 std::string* error) {
  if (!Exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", error)) {
    *error = path + ": " + *error;
    return false;
  }
  if (!fresh && *schema == 1) {  // a library of schema 1 gets the columns of 2
    const std::string migrate = std::string("BEGIN IMMEDIATE;") + kSchema2Columns + "PRAGMA user_version=" +
                                std::to_string(kLibrarySchemaVersion) + ";COMMIT;";
    if (!Exec(db, migrate.c_str(), error)) {
      *error = path + ": cannot bring the library to schema " + std::to_string(kLibrarySchemaVersion) + ": " + *error;
      return false;
    }
    *schema = kLibrarySchemaVersion;
  }
  if (!fresh) return true;
  *schema = kLibrarySchemaVersion;
  *libraryId = NewLibraryId();
  const std::string setup = std::string("BEGIN IMMEDIATE;") + kSchema +
                            "INSERT INTO meta VALUES('library_id','" + *libraryId + "');" +
                            "INSERT INTO meta VALUES('rate','" + std::to_string(kRecommendedRate) + "');" +
                            "PRAGMA application_id=" + std::to_string(kApplicationId) + ";" +
                            "PRAGMA user_version=" + std::to_string(kLibrarySchemaVersion) + ";COMMIT;";
  if (!Exec(db, setup.c_str(), error)) {
    *error = path + ": cannot create the library: " + *error;
    return false;
  }
  return true;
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

bool Library::Open(const std::string& path, Mode mode, std::string* error) {
  path_ = path;
  impl_ = std::make_unique<Impl>();
  impl_->write = mode == Mode::kWrite;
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
  } else if (!CheckLibrary(path, impl_->write, &impl_->libraryId, &impl_->schema, error)) {
    return false;
  }
  if (!impl_->db.Open(path, impl_->write, error)) return false;
  return !impl_->write || SetUpWriter(impl_->db.get(), path, fresh, &impl_->libraryId, &impl_->schema, error);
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
