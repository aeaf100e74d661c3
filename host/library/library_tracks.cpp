// The track listing: every stored track with the facts of its file, the
// columns schema 4 added for it (codec, bit rate) and the step that adds
// them, and the order in which copies of one recording are worth keeping.
#include <algorithm>
#include <filesystem>
#include <tuple>
#include <unordered_map>

#include "host/library/library_internal.h"

namespace fs = std::filesystem;

namespace brenn {

namespace {

bool HasCodecColumn(sqlite3* db, bool* has, std::string* error) {
  Statement s(db, "SELECT count(*) FROM pragma_table_info('tracks') WHERE name='codec'");
  if (s.Step() != SQLITE_ROW) {
    *error = s.Error();
    return false;
  }
  *has = sqlite3_column_int64(s.get(), 0) > 0;
  return true;
}

// Whether the library is at schema 4: the columns are there and the version says so.
bool AtSchema4(sqlite3* db, bool* columns, bool* at, std::string* error) {
  Statement s(db, "SELECT user_version FROM pragma_user_version");
  if (!HasCodecColumn(db, columns, error)) return false;
  if (s.Step() != SQLITE_ROW) {
    *error = s.Error();
    return false;
  }
  *at = *columns && sqlite3_column_int64(s.get(), 0) >= 4;
  return true;
}

// A prefix as the stored paths are written: absolute, without "." and "..".
std::string AbsolutePrefix(const std::string& prefix) {
  std::error_code ec;
  const std::string absolute = fs::absolute(prefix, ec).lexically_normal().string();
  return ec ? prefix : absolute;
}

bool HasPrefix(const std::string& path, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return true;
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](const std::string& p) { return path.compare(0, p.size(), p) == 0; });
}

}  // namespace

bool IsLosslessCodec(const std::string& codec) {
  static const char* const kLossless[] = {"flac", "alac", "wavpack", "ape", "tta", "mlp", "truehd",
                                          "shorten", "tak", "wmalossless"};
  if (codec.rfind("pcm_", 0) == 0) return codec != "pcm_mulaw" && codec != "pcm_alaw";
  return std::find(std::begin(kLossless), std::end(kLossless), codec) != std::end(kLossless);
}

bool BetterCopy(const TrackFacts& a, const TrackFacts& b) {
  const bool la = IsLosslessCodec(a.codec), lb = IsLosslessCodec(b.codec);
  return std::make_tuple(!la, -a.bitRate, -a.inputRate, -a.durationS, a.path) <
         std::make_tuple(!lb, -b.bitRate, -b.inputRate, -b.durationS, b.path);
}

bool AddTrackCodecColumns(sqlite3* db, const std::string& path, std::string* error) {
  bool columns = false, at = false;
  if (!AtSchema4(db, &columns, &at, error)) {
    *error = path + ": " + *error;
    return false;
  }
  if (at) return true;
  // Checked again under the write lock: another writer may have done it meanwhile.
  if (Exec(db, "BEGIN IMMEDIATE", error) && AtSchema4(db, &columns, &at, error) &&
      (columns || Exec(db, "ALTER TABLE tracks ADD COLUMN codec TEXT;"
                           "ALTER TABLE tracks ADD COLUMN bit_rate INTEGER;", error)) &&
      Exec(db, "PRAGMA user_version=4; COMMIT;", error))
    return true;
  std::string ignored;
  Exec(db, "ROLLBACK", &ignored);
  *error = path + ": cannot bring the library to schema 4: " + *error;
  return false;
}

bool ReadListingColumns(sqlite3* db, std::vector<TrackRow>* rows, std::string* error) {
  bool has = false;
  if (!HasCodecColumn(db, &has, error)) return false;
  std::unordered_map<int64_t, TrackRow*> byId;
  for (TrackRow& row : *rows) byId[row.id] = &row;
  Statement s(db, has ? "SELECT id, indexed_at, codec, bit_rate FROM tracks"
                      : "SELECT id, indexed_at, NULL, NULL FROM tracks");
  int rc;
  while ((rc = s.Step()) == SQLITE_ROW) {
    const auto found = byId.find(sqlite3_column_int64(s.get(), 0));
    if (found == byId.end()) continue;  // stored after the rows were read
    TrackRow* row = found->second;
    row->indexedAt = sqlite3_column_int64(s.get(), 1);
    row->facts.codec = s.Text(2);
    row->facts.bitRate = sqlite3_column_int64(s.get(), 3);
  }
  if (rc != SQLITE_DONE) {
    *error = s.Error();
    return false;
  }
  return true;
}

bool Library::TrackList(const std::vector<std::string>& prefixes, std::vector<TrackRow>* rows,
                        std::string* error) {
  std::vector<std::string> absolute;
  for (const std::string& p : prefixes) absolute.push_back(AbsolutePrefix(p));
  // A trailing "/" is kept: "Music/Abba/" is not "Music/Abba Gold".
  for (size_t i = 0; i < prefixes.size(); ++i)
    if (!prefixes[i].empty() && prefixes[i].back() == '/' && absolute[i].back() != '/') absolute[i] += '/';
  std::vector<TrackRow> all;
  // One read transaction: the rows and their columns of schema 4 from one state of the library.
  sqlite3* db = impl_->db.get();
  const bool ok = Exec(db, "BEGIN", error) && Tracks(&all, error) && ReadListingColumns(db, &all, error);
  std::string ignored;
  Exec(db, ok ? "COMMIT" : "ROLLBACK", &ignored);
  if (!ok) return false;
  rows->clear();
  for (TrackRow& row : all)
    if (HasPrefix(row.facts.path, absolute)) rows->push_back(std::move(row));
  return true;
}

}  // namespace brenn
