// The library's rows: storing a track (one transaction each), pruning the
// ones whose file is gone, and reading the rows back.
#include <sys/stat.h>

#include <cerrno>
#include <cmath>

#include "format/format.h"
#include "host/document/document_reader.h"
#include "host/document/track_summary.h"
#include "host/library/library_internal.h"

namespace brenn {

namespace {

// The packed blocks of a document that has been read back strictly.
bool PackedPayload(const std::string& document, std::vector<uint8_t>* payload, std::string* error) {
  // The search needs this exact spelling, with ENCODING as the tag's last attribute. The pattern
  // is 18 characters long, so a match at 100 with </DATA> at 500 decodes the 382 characters from
  // 118 on.
  const std::string open = "ENCODING=\"Base64\">";
  const size_t start = document.find(open);
  // A missing opening is passed on as npos, so the one test of end below covers both markers.
  const size_t end = start == std::string::npos ? start : document.find("</DATA>", start);
  size_t bad = 0;
  if (end == std::string::npos ||
      !DecodeBase64(document.data() + start + open.size(), end - start - open.size(), payload, &bad)) {
    *error = "the document's DATA does not read back";
    return false;
  }
  return true;
}

// The answer of brenn describe for a document alone, kept with the track
// (absent when the blocks hold neither a tempo nor a key).
TrackSummaryColumns SummaryColumns(const Fingerprint& fp) {
  const TrackDescription d = DescribeFingerprint(SummariseTrack(fp.blocks, fp.header.durationMs / 1000.0));
  // A tempo or a key alone is enough to keep the summary.
  if (d.keyMode == KeyMode::kUnknown && d.tempoBpm <= 0) return TrackSummaryColumns();
  return SummaryColumnsOf(d);
}

// Empty text is left unbound, which SQLite stores as NULL; Statement::Text turns that back into ""
// on reading.
void BindText(sqlite3_stmt* s, int column, const std::string& text) {
  if (!text.empty()) sqlite3_bind_text(s, column, text.c_str(), -1, SQLITE_TRANSIENT);
}

// Replaces the row of facts.path, inside the caller's transaction.
bool WriteTrackRow(sqlite3* db, const TrackFacts& facts, const Fingerprint& fp, const std::vector<uint8_t>& payload,
                   const TrackSummaryColumns& columns, std::string* error) {
  // The old row must go first because path is UNIQUE. The new row gets a fresh AUTOINCREMENT id,
  // so an id kept from before a track was stored again no longer finds it.
  Statement del(db, "DELETE FROM tracks WHERE path=?");
  sqlite3_bind_text(del.get(), 1, facts.path.c_str(), -1, SQLITE_TRANSIENT);
  // indexed_at is filled in by SQL and takes no parameter, so from there on the parameter numbers
  // run one behind the column list: summary_source is the 17th column but parameter 16. A new
  // column has to keep this list, the placeholders and the binds below in step.
  Statement ins(db,
                "INSERT INTO tracks(path,size,mtime_ns,format,input_rate,rate,channels,duration_s,"
                "block_count,blocks,tempo_bpm,steady_beat,key_mode,key_accidentals,keys,indexed_at,"
                "summary_source,key,camelot,open_key,tempo_confidence,key_confidence,codec,bit_rate)"
                " VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,strftime('%s','now'),?,?,?,?,?,?,?,?)");
  sqlite3_stmt* s = ins.get();
  sqlite3_bind_text(s, 1, facts.path.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s, 2, facts.size);
  sqlite3_bind_int64(s, 3, facts.mtimeNs);
  sqlite3_bind_text(s, 4, facts.format.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int(s, 5, facts.inputRate);
  // Zero in the rate, channels or duration of facts means not given, and the fingerprint's header
  // supplies the value.
  sqlite3_bind_int(s, 6, facts.rate != 0 ? facts.rate : int(fp.header.sampleRate));
  sqlite3_bind_int(s, 7, facts.channels != 0 ? facts.channels : int(fp.header.channels));
  sqlite3_bind_double(s, 8, facts.durationS != 0 ? facts.durationS : fp.header.durationMs / 1000.0);
  sqlite3_bind_int64(s, 9, int64_t(fp.blocks.size()));
  sqlite3_bind_blob(s, 10, payload.data(), int(payload.size()), SQLITE_TRANSIENT);
  // Without a summary, parameters 11 to 21 stay NULL. With one, the tempo is bound even when it is
  // 0, because ReadTrackRow takes a non-NULL tempo_bpm as the sign that a summary exists; a track
  // with a key but no tempo depends on this.
  if (columns.present) {
    sqlite3_bind_double(s, 11, columns.tempoBpm);
    sqlite3_bind_int(s, 12, columns.steadyBeat ? 1 : 0);
    BindText(s, 13, columns.keyMode);
    if (columns.keyAccidentals >= 0) sqlite3_bind_int(s, 14, columns.keyAccidentals);
    sqlite3_bind_text(s, 15, columns.keys.c_str(), -1, SQLITE_TRANSIENT);
    BindText(s, 16, columns.source);
    BindText(s, 17, columns.key);
    BindText(s, 18, columns.camelot);
    BindText(s, 19, columns.openKey);
    if (columns.tempoConfidence >= 0) sqlite3_bind_double(s, 20, columns.tempoConfidence);
    if (columns.keyConfidence >= 0) sqlite3_bind_double(s, 21, columns.keyConfidence);
  }
  if (!facts.codec.empty()) sqlite3_bind_text(s, 22, facts.codec.c_str(), -1, SQLITE_TRANSIENT);
  if (facts.bitRate > 0) sqlite3_bind_int64(s, 23, facts.bitRate);
  // Deleting a path that has no row also ends in SQLITE_DONE, so a first store takes the same way
  // as a replacement. If the insert fails after the delete, the caller's rollback brings the old
  // row back.
  if (del.Step() != SQLITE_DONE || ins.Step() != SQLITE_DONE) {
    *error = SqliteMessage(db);
    return false;
  }
  return true;
}

// Reads by position, counted from 0, in the order of the SELECT in Library::Tracks; the two must
// change together. The blocks are not among the columns, so tempo_bpm is column 10 here although
// it is parameter 11 when written.
TrackRow ReadTrackRow(Statement* s) {
  sqlite3_stmt* q = s->get();
  TrackRow r;
  r.id = sqlite3_column_int64(q, 0);
  r.facts.path = s->Text(1);
  r.facts.size = sqlite3_column_int64(q, 2);
  r.facts.mtimeNs = sqlite3_column_int64(q, 3);
  r.facts.format = s->Text(4);
  r.facts.inputRate = sqlite3_column_int(q, 5);
  r.facts.rate = sqlite3_column_int(q, 6);
  r.facts.channels = sqlite3_column_int(q, 7);
  r.facts.durationS = sqlite3_column_double(q, 8);
  r.blockCount = uint32_t(sqlite3_column_int64(q, 9));
  if (sqlite3_column_type(q, 10) != SQLITE_NULL) {
    r.summary.present = true;
    r.summary.tempoBpm = sqlite3_column_double(q, 10);
    r.summary.steadyBeat = sqlite3_column_int(q, 11) != 0;
    r.summary.keyMode = s->Text(12);
    r.summary.keyAccidentals = sqlite3_column_int(q, 13);
    r.summary.keys = s->Text(14);
    r.summary.source = s->Text(15);
    r.summary.key = s->Text(16);
    r.summary.camelot = s->Text(17);
    r.summary.openKey = s->Text(18);
    // A NULL confidence leaves the field's default, so that a missing value is not read as a
    // confidence of 0.
    if (sqlite3_column_type(q, 19) != SQLITE_NULL) r.summary.tempoConfidence = sqlite3_column_double(q, 19);
    if (sqlite3_column_type(q, 20) != SQLITE_NULL) r.summary.keyConfidence = sqlite3_column_double(q, 20);
  }
  return r;
}

}  // namespace

// Tells whether a file needs indexing from its size and modification time alone, without reading
// its contents. The path has to be spelled as it was stored (StatTrackFile makes it absolute and
// normal), or a known track counts as new.
bool Library::StateOf(const std::string& absolutePath, int64_t size, int64_t mtimeNs, FileState* state,
                      std::string* error) {
  *state = FileState::kNew;
  Statement s(impl_->db.get(), "SELECT size, mtime_ns FROM tracks WHERE path=?");
  sqlite3_bind_text(s.get(), 1, absolutePath.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = s.Step();
  if (rc == SQLITE_ROW) {
    const bool same = sqlite3_column_int64(s.get(), 0) == size && sqlite3_column_int64(s.get(), 1) == mtimeNs;
    *state = same ? FileState::kUnchanged : FileState::kChanged;
    return true;
  }
  if (rc == SQLITE_DONE) return true;
  *error = s.Error();
  return false;
}

bool Library::AddDocument(const TrackFacts& facts, const std::string& document,
                          const TrackSummaryColumns& summary, std::string* error) {
  Fingerprint fp;
  ReadFailure failure;
  if (!ParseFingerprintDocument(document, &fp, &failure)) {
    *error = "the document does not read back: " + failure.message;
    return false;
  }
  return AddDocument(facts, document, fp, summary, error);
}

// fp must be the parsed form of the same document: the stored blocks are decoded from the text,
// while the block count and the header values come from fp, and nothing here compares them.
// Decoding and summarising are done before the transaction begins, so the write lock is held only
// for the row itself.
bool Library::AddDocument(const TrackFacts& facts, const std::string& document, const Fingerprint& fp,
                          const TrackSummaryColumns& summary, std::string* error) {
  // SQLite would turn a NaN into NULL, which the NOT NULL column refuses with a less telling
  // message.
  if (!std::isfinite(facts.durationS)) {
    *error = "the duration is not a finite number of seconds";
    return false;
  }
  std::vector<uint8_t> payload;
  if (!PackedPayload(document, &payload, error)) return false;
  const TrackSummaryColumns columns = summary.present ? summary : SummaryColumns(fp);
  sqlite3* db = impl_->db.get();
  // IMMEDIATE takes the write lock at the start, so waiting for another writer happens here and
  // not between the delete and the insert.
  if (!Exec(db, "BEGIN IMMEDIATE", error)) return false;
  if (WriteTrackRow(db, facts, fp, payload, columns, error) && Exec(db, "COMMIT", error)) return true;
  // A failed statement or COMMIT may leave the transaction open (SQLite
  // rolls back by itself only after some errors); it is rolled back so that
  // the connection takes the next track.
  std::string ignored;
  // Autocommit is 0 only while a transaction is open; a ROLLBACK outside one would itself fail.
  // Its message goes to a separate string so that *error keeps the first reason.
  if (sqlite3_get_autocommit(db) == 0) Exec(db, "ROLLBACK", &ignored);
  return false;
}

bool Library::Prune(std::vector<std::string>* removed, std::string* error) {
  // The rows to drop are collected first, and the inner scope finalises the query before the
  // deletes start, so the table is not changed under a running scan.
  std::vector<std::pair<int64_t, std::string>> gone;
  {
    Statement s(impl_->db.get(), "SELECT id, path FROM tracks ORDER BY path");
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) {
      const std::string path = s.Text(1);
      struct stat st {};
      // Only a path that does not exist counts as gone. ENOTDIR covers a parent folder that has
      // become a file; a refused permission or a read error keeps the track.
      if (stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        gone.emplace_back(sqlite3_column_int64(s.get(), 0), path);
    }
    if (rc != SQLITE_DONE) {
      *error = s.Error();
      return false;
    }
  }
  // No transaction is opened here, so each delete commits by itself. After a failure the earlier
  // ones stand, and removed, which is appended to and not cleared, names them.
  for (const auto& [id, path] : gone) {
    Statement del(impl_->db.get(), "DELETE FROM tracks WHERE id=?");
    sqlite3_bind_int64(del.get(), 1, id);
    if (del.Step() != SQLITE_DONE) {
      *error = del.Error();
      return false;
    }
    removed->push_back(path);
  }
  return true;
}

bool Library::TrackCount(size_t* count, std::string* error) {
  *count = 0;
  Statement s(impl_->db.get(), "SELECT count(*) FROM tracks");
  // count(*) gives a row even for an empty table, so anything else is a failure.
  if (s.Step() != SQLITE_ROW) {
    *error = s.Error();
    return false;
  }
  *count = size_t(sqlite3_column_int64(s.get(), 0));
  return true;
}

bool Library::Tracks(std::vector<TrackRow>* rows, std::string* error) {
  rows->clear();
  // A library of schema 1 or 2, opened to read, has no columns of the answer from the audio.
  const std::string sql =
      std::string("SELECT id,path,size,mtime_ns,format,input_rate,rate,channels,duration_s,block_count,"
                  "tempo_bpm,steady_beat,key_mode,key_accidentals,keys,") +
      (impl_->schema >= 3 ? "summary_source,key,camelot,open_key,tempo_confidence,key_confidence"
                          : "'fingerprint',NULL,NULL,NULL,NULL,NULL") +
      " FROM tracks ORDER BY path";
  Statement s(impl_->db.get(), sql.c_str());
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) rows->push_back(ReadTrackRow(&s));
  // The loop also ends on an error, and rows then still holds the tracks read before it.
  if (rc != SQLITE_DONE) {
    *error = s.Error();
    return false;
  }
  return true;
}

bool Library::TrackBlocks(int64_t id, std::vector<FeatureBlock>* blocks, std::string* error) {
  return LoadTrack(impl_->db.get(), id, blocks, nullptr, nullptr, error);
}

}  // namespace brenn

namespace brenn {

// Flattens a description into the stored columns, for summaries made here from the blocks as well
// as for callers that have a description of their own.
TrackSummaryColumns SummaryColumnsOf(const TrackDescription& d) {
  TrackSummaryColumns columns;
  columns.present = true;
  columns.tempoBpm = d.tempoBpm;
  columns.steadyBeat = d.steadyBeat;
  columns.keyMode = KeyModeName(d.keyMode);
  columns.keyAccidentals = d.keyAccidentals;
  // Alternative keys are joined into one text: "C major" and "A minor" give "C major or A minor",
  // and a single key stands alone.
  for (size_t i = 0; i < d.keys.size(); ++i) columns.keys += (i > 0 ? " or " : "") + d.keys[i];
  columns.source = d.source;
  columns.key = d.key;
  columns.camelot = d.camelot;
  columns.openKey = d.openKey;
  // Confidences are copied only for an answer from the audio, and the key's only when there is a
  // key; otherwise the fields keep their defaults.
  if (d.FromAudio()) columns.tempoConfidence = d.tempoConfidence;
  if (d.FromAudio() && !d.key.empty()) columns.keyConfidence = d.keyConfidence;
  return columns;
}

}  // namespace brenn
