// The library's handles on SQLite: a connection and a prepared statement
// that close themselves, and the few helpers every part of the library
// shares (the room's own; callers outside host/library use library.h).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/feature_block.h"

namespace brenn {

// SQLite's message for the last failure on db ("out of memory" without one).
std::string SqliteMessage(sqlite3* db);

// A connection that closes itself. Opened with busy waits of 30 s (a writer
// holds the lock only for one track) and extended result codes.
class Connection {
 public:
  Connection() = default;
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // write: read-write, created when missing; else read-only. False with
  // "PATH: cannot open the library: why" in *error. A reader in a folder it
  // cannot write (a read-only mount, another user's folder) cannot make the
  // -shm file a WAL database is read through; when no write-ahead log holds
  // anything the main file lacks, it then reads the file alone (SQLite's
  // immutable open), and else fails with the reason.
  // vfs names a registered SQLite VFS to go through (empty: SQLite's default).
  bool Open(const std::string& path, bool write, std::string* error, const std::string& vfs = "");
  void Close() {
    sqlite3_close(db_);
    db_ = nullptr;
  }
  sqlite3* get() const { return db_; }
  // Forgets a handle the caller closed itself (to see whether it closed).
  void Release() { db_ = nullptr; }

 private:
  // Opens name (a path or a file: URI); false with the handle kept for its message.
  bool OpenWith(const std::string& name, int flags);

  sqlite3* db_ = nullptr;
  std::string vfs_;
};

// A prepared statement that finalises itself. A statement that did not
// prepare steps to SQLITE_ERROR, and Error() gives the reason.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() { return stmt_; }
  int Step() { return stmt_ != nullptr ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::string Error() const { return SqliteMessage(db_); }
  // Column c of the current row as text ("" for NULL).
  std::string Text(int c) {
    const unsigned char* text = sqlite3_column_text(stmt_, c);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL without results; false with SQLite's message in *error.
bool Exec(sqlite3* db, const char* sql, std::string* error);

// Whether an SQLite result code says the file itself is damaged (as
// opposed to unreadable here, busy or short of memory).
bool IsDamage(int code);

// The blocks of a stored row (its packed blob); false with "a stored track
// has a damaged block list..." in *error.
bool UnpackRow(const void* data, int bytes, std::vector<FeatureBlock>* blocks, std::string* error);
// The blocks of track id, and its path when path is set. A track that is not
// there: false with "no track ID" in *error and *found false (found may be
// null); any other failure leaves *found true.
bool LoadTrack(sqlite3* db, int64_t id, std::vector<FeatureBlock>* blocks, std::string* path, bool* found,
               std::string* error);

}  // namespace brenn
