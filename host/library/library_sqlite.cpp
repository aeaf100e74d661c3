/*
 * Gives the library its SQLite plumbing: opening a connection, running plain SQL, sorting result
 * codes and turning a stored blob back into blocks. A reader's open goes through a trial read,
 * since only that shows whether the database can be used in its folder, and may then be repeated
 * on the main file alone. LoadTrack fetches one row and hands its blob to UnpackRow while the
 * statement still holds it. Failures come back as false with a text for the user.
 */
#include "host/library/library_sqlite.h"

#include <sys/stat.h>

#include <cctype>

#include "format/format.h"
#include "host/document/document_reader.h"

namespace brenn {

std::string SqliteMessage(sqlite3* db) { return db != nullptr ? sqlite3_errmsg(db) : "out of memory"; }

namespace {

constexpr int kBusyTimeoutMs = 30000;

// A file: URI of the path that SQLite reads as the file alone, without
// locks or a write-ahead log.
std::string ImmutableUri(const std::string& path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  // Other bytes are percent-encoded, so a '?' in a file name (0x3F) becomes %3F and cannot start
  // the URI's parameters. The unsigned type keeps bytes above 0x7F in range for isalnum and for
  // the hex index.
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == '~') {
      uri += char(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri + "?immutable=1";
}

// Whether the write-ahead log beside path holds frames (a writer is at
// work, or one stopped without a checkpoint).
bool HasWriteAheadLog(const std::string& path) {
  struct stat st {};
  return stat((path + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace

bool Connection::OpenWith(const std::string& name, int flags) {
  // Open may call this twice, and the first handle would leak if the second open overwrote it.
  Close();
  // sqlite3_open_v2 hands out a handle (for its message) even when it fails.
  const int rc =
      sqlite3_open_v2(name.c_str(), &db_, flags | SQLITE_OPEN_NOMUTEX, vfs_.empty() ? nullptr : vfs_.c_str());
  if (rc != SQLITE_OK) return false;
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db_, 1);
  return true;
}

bool Connection::Open(const std::string& path, bool write, std::string* error, const std::string& vfs) {
  vfs_ = vfs;
  const int flags = write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  bool ok = OpenWith(path, flags);
  if (ok && !write) {
    // SQLite opens lazily: the first read finds whether the -shm can be had.
    const int rc = sqlite3_exec(db_, "PRAGMA schema_version", nullptr, nullptr, nullptr);
    // Extended codes keep the primary one in the low byte: 520 (SQLITE_READONLY_CANTLOCK) & 0xFF
    // gives 8, SQLITE_READONLY. Other failures of this read, such as a busy lock, leave ok true
    // and are met again by the caller's first query.
    const int primary = rc & 0xFF;
    if ((primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN) && !HasWriteAheadLog(path))
      ok = OpenWith(ImmutableUri(path), flags | SQLITE_OPEN_URI);
  }
  if (!ok) {
    *error = path + ": cannot open the library: " + SqliteMessage(db_);
    // Closing comes after the message is copied, because the text belongs to the handle.
    Close();
    return false;
  }
  return true;
}

bool IsDamage(int code) {
  const int primary = code & 0xFF;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_FORMAT;
}

bool Exec(sqlite3* db, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = message != nullptr ? message : SqliteMessage(db);
  sqlite3_free(message);
  return false;
}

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

bool LoadTrack(sqlite3* db, int64_t id, std::vector<FeatureBlock>* blocks, std::string* path, bool* found,
               std::string* error) {
  if (found != nullptr) *found = true;
  Statement s(db, "SELECT blocks, path FROM tracks WHERE id=?");
  sqlite3_bind_int64(s.get(), 1, id);
  const int rc = s.Step();
  if (rc == SQLITE_DONE) {
    blocks->clear();
    if (found != nullptr) *found = false;
    *error = "no track " + std::to_string(id);
    return false;
  }
  // Here blocks keeps what the caller had in it, whereas a missing track clears it.
  if (rc != SQLITE_ROW) {
    *error = s.Error();
    return false;
  }
  if (path != nullptr) *path = s.Text(1);
  return UnpackRow(sqlite3_column_blob(s.get(), 0), sqlite3_column_bytes(s.get(), 0), blocks, error);
}

}  // namespace brenn
