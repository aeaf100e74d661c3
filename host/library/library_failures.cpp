// The files that failed to fingerprint, kept so that a rerun of index passes
// over a file that failed before and is unchanged since instead of failing
// again on it, and the schema steps a writer takes on an older library.
#include <ctime>

#include "host/library/library_internal.h"

namespace brenn {

namespace {

// Schema 2 adds the failures: the file's path, its size and modification
// time when it failed, the reason and when.
const char kFailuresTable[] =
    "CREATE TABLE IF NOT EXISTS failures("
    " path TEXT PRIMARY KEY,"
    " size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL,"
    " reason TEXT NOT NULL,"
    " failed_at INTEGER NOT NULL);";

bool HasFailuresTable(sqlite3* db, bool* has, std::string* error) {
  Statement s(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='failures'");
  if (s.Step() != SQLITE_ROW) {
    *error = s.Error();
    return false;
  }
  *has = sqlite3_column_int64(s.get(), 0) > 0;
  return true;
}

// What schema 3 added to the tracks: the answer from the audio.
const char kSchema3Columns[] =
    "ALTER TABLE tracks ADD COLUMN summary_source TEXT;"
    "ALTER TABLE tracks ADD COLUMN key TEXT;"
    "ALTER TABLE tracks ADD COLUMN camelot TEXT;"
    "ALTER TABLE tracks ADD COLUMN open_key TEXT;"
    "ALTER TABLE tracks ADD COLUMN tempo_confidence REAL;"
    "ALTER TABLE tracks ADD COLUMN key_confidence REAL;";

// Whether the tracks have a column of this name (a library a newer brenn
// created and an older one marked down, say).
bool HasColumn(sqlite3* db, const char* name, bool* has, std::string* error) {
  Statement s(db, "SELECT count(*) FROM pragma_table_info('tracks') WHERE name=?");
  sqlite3_bind_text(s.get(), 1, name, -1, SQLITE_STATIC);
  if (s.Step() != SQLITE_ROW) {
    *error = s.Error();
    return false;
  }
  *has = sqlite3_column_int64(s.get(), 0) > 0;
  return true;
}

}  // namespace

bool UpgradeLibrarySchema(sqlite3* db, const std::string& path, int* schema, std::string* error) {
  bool has = false;
  if (!HasFailuresTable(db, &has, error)) {
    *error = path + ": " + *error;
    return false;
  }
  if (has && *schema >= 3) return AddTrackCodecColumns(db, path, error);
  std::string step = "BEGIN IMMEDIATE;";
  if (!has) step += kFailuresTable;
  bool hasColumns = false;
  if (*schema < 3 && !HasColumn(db, "summary_source", &hasColumns, error)) {
    *error = path + ": " + *error;
    return false;
  }
  if (*schema < 3 && !hasColumns) step += kSchema3Columns;
  step += "PRAGMA user_version=3;COMMIT;";
  if (!Exec(db, step.c_str(), error)) {
    std::string ignored;
    Exec(db, "ROLLBACK", &ignored);
    *error = path + ": cannot bring the library to schema 3: " + *error;
    return false;
  }
  *schema = 3;
  if (!AddTrackCodecColumns(db, path, error)) return false;
  *schema = kLibrarySchemaVersion;
  return true;
}

bool Library::FailedBefore(const std::string& absolutePath, int64_t size, int64_t mtimeNs, bool* failed,
                           std::string* reason, std::string* error) {
  *failed = false;
  Statement s(impl_->db.get(), "SELECT size, mtime_ns, reason FROM failures WHERE path=?");
  sqlite3_bind_text(s.get(), 1, absolutePath.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = s.Step();
  if (rc == SQLITE_ROW) {
    *failed = sqlite3_column_int64(s.get(), 0) == size && sqlite3_column_int64(s.get(), 1) == mtimeNs;
    *reason = s.Text(2);
    return true;
  }
  if (rc == SQLITE_DONE) return true;
  *error = s.Error();
  return false;
}

bool Library::RecordFailure(const TrackFacts& facts, const std::string& reason, std::string* error) {
  Statement s(impl_->db.get(), "INSERT OR REPLACE INTO failures VALUES(?,?,?,?,?)");
  sqlite3_bind_text(s.get(), 1, facts.path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.get(), 2, facts.size);
  sqlite3_bind_int64(s.get(), 3, facts.mtimeNs);
  sqlite3_bind_text(s.get(), 4, reason.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.get(), 5, int64_t(std::time(nullptr)));
  if (s.Step() == SQLITE_DONE) return true;
  *error = s.Error();
  return false;
}

bool Library::ClearFailure(const std::string& absolutePath, std::string* error) {
  Statement s(impl_->db.get(), "DELETE FROM failures WHERE path=?");
  sqlite3_bind_text(s.get(), 1, absolutePath.c_str(), -1, SQLITE_TRANSIENT);
  if (s.Step() == SQLITE_DONE) return true;
  *error = s.Error();
  return false;
}

}  // namespace brenn
