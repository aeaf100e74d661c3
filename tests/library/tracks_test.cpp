// brenn tracks and the facts brenn duplicates ranks copies by, on a small
// collection made with the ffmpeg program: one recording in six formats and
// two bit rates, another beside it, in folders with accents, commas,
// apostrophes and a line feed in their names.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "host/library/library.h"
#include "tests/cli/cli_util.h"

namespace {

namespace fs = std::filesystem;
using namespace brenn;
using nlohmann::json;

bool Ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-y", "-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  return cli::Run(all, "", 120, "/usr/bin/ffmpeg").status == 0;
}

void Sql(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(h);
}

// One copy of a recording: its file, the codec and bit rate it was made with.
struct Copy {
  std::string path;
  std::string codec;
  bool lossless;
  int64_t bitRate;  // nominal bits per second; 0 for lossless
};

class Collection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string((fs::temp_directory_path() / ("brenn-tracks-" + std::to_string(getpid()))).string());
    fs::remove_all(*dir_);
    const std::string album = *dir_ + "/Ångström, Ké/L'été";
    fs::create_directories(album);
    fs::create_directories(*dir_ + "/Ångström, Ké Gold");
    copies_ = new std::vector<Copy>{
        {album + "/01 Thème.flac", "flac", true, 0},
        {album + "/01 Thème.wv", "wavpack", true, 0},
        {album + "/01 Thème 320.mp3", "mp3", false, 320000},
        {album + "/01 Thème.m4a", "aac", false, 192000},
        {album + "/01 Thème 128.mp3", "mp3", false, 128000},
        {album + "/01 Thème.opus", "opus", false, 96000},
        {*dir_ + "/Ångström, Ké Gold/line\nfeed.ogg", "vorbis", false, 0},
    };
    const std::map<std::string, std::vector<std::string>> codecArgs = {
        {"flac", {"-c:a", "flac"}}, {"wavpack", {"-c:a", "wavpack"}}, {"mp3", {"-c:a", "libmp3lame"}},
        {"aac", {"-c:a", "aac"}},   {"opus", {"-c:a", "libopus"}},    {"vorbis", {"-c:a", "libvorbis"}}};
    for (const Copy& c : *copies_) {
      std::vector<std::string> args = {"-i", cli::SamplePath("orchestral-theme-20s.ogg")};
      for (const std::string& a : codecArgs.at(c.codec)) args.push_back(a);
      if (c.bitRate > 0) args.insert(args.end(), {"-b:a", std::to_string(c.bitRate)});
      args.insert(args.end(), {"-metadata", "title=Thème", c.path});
      ASSERT_TRUE(Ffmpeg(args)) << c.path;
    }
    other_ = new std::string(album + "/02 Greensleeves.flac");
    ASSERT_TRUE(Ffmpeg({"-i", cli::SamplePath("piano-greensleeves-12s.ogg"), "-c:a", "flac", *other_}));
    db_ = new std::string(*dir_ + "/library.sqlite");
    const cli::RunResult r = cli::Run({"index", "-q", "--db", *db_, *dir_});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    delete db_;
    delete other_;
    delete copies_;
  }

  static json TracksJson(const std::vector<std::string>& extra = {}, const std::string& db = *db_) {
    std::vector<std::string> args = {"tracks", "--db", db, "--format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    const cli::RunResult r = cli::Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return json::parse(r.out, nullptr, false);
  }

  static std::string* dir_;
  static std::string* db_;
  static std::string* other_;
  static std::vector<Copy>* copies_;
};

std::string* Collection::dir_ = nullptr;
std::string* Collection::db_ = nullptr;
std::string* Collection::other_ = nullptr;
std::vector<Copy>* Collection::copies_ = nullptr;

// Every file with the codec it was made with, its bit rate near the one it
// was made with (lossless ones above any lossy one), its rate, channels,
// duration and size; the same rows in CSV and text, names intact.
TEST_F(Collection, TracksListEveryFileWithItsCodecAndBitRate) {
  const json rows = TracksJson();
  ASSERT_TRUE(rows.is_array());
  ASSERT_EQ(rows.size(), copies_->size() + 1);
  std::map<std::string, json> byPath;
  for (const json& row : rows) byPath[row["path"].get<std::string>()] = row;
  for (const Copy& c : *copies_) {
    ASSERT_TRUE(byPath.count(c.path)) << c.path;
    const json& row = byPath[c.path];
    EXPECT_EQ(row["codec"], c.codec) << c.path;
    EXPECT_EQ(row["lossless"], c.lossless) << c.path;
    ASSERT_TRUE(row["bit_rate"].is_number()) << row.dump();
    const double rate = row["bit_rate"].get<double>();
    if (c.bitRate > 0) EXPECT_NEAR(rate, double(c.bitRate), 0.12 * c.bitRate) << c.path;
    if (c.lossless) EXPECT_GT(rate, 400000) << c.path;
    EXPECT_EQ(row["rate"], c.codec == "opus" ? 48000 : 44100) << c.path;
    EXPECT_EQ(row["channels"], 2);
    EXPECT_NEAR(row["duration_s"].get<double>(), 20.0, 0.1) << c.path;
    EXPECT_EQ(row["size"].get<int64_t>(), int64_t(fs::file_size(c.path)));
    EXPECT_GT(row["tempo_bpm"].get<double>(), 0);
    EXPECT_TRUE(row["keys"].is_string());
    EXPECT_EQ(row["indexed_at"].get<std::string>().size(), 20u) << row["indexed_at"];  // 2024-05-01T12:00:00Z
  }
  const cli::RunResult csv = cli::Run({"tracks", "--db", *db_, "--format", "csv"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(csv.out.rfind("path,format,codec,lossless,bit_rate,rate,channels,duration_s,size,tempo_bpm,"
                          "steady_beat,keys,key,blocks,indexed_at\n", 0), 0u) << csv.out;
  EXPECT_NE(csv.out.find("\n\"" + copies_->back().path + "\","), std::string::npos) << "quoted: " << csv.out;
  EXPECT_NE(csv.out.find("\n\"" + copies_->front().path + "\",\"FLAC"), std::string::npos) << csv.out;
  const cli::RunResult text = cli::Run({"tracks", "--db", *db_});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("01 Thème 320.mp3: mp3, 44100 Hz, 2 ch, 20.0 s, 3"), std::string::npos) << text.out;
}

// A prefix is text made absolute: a folder's name alone also takes the
// folder beside it that starts the same; with a "/" only the folder.
TEST_F(Collection, TracksKeepThePathsUnderAPrefix) {
  EXPECT_EQ(TracksJson({*dir_ + "/Ångström, Ké"}).size(), copies_->size() + 1);
  EXPECT_EQ(TracksJson({*dir_ + "/Ångström, Ké/"}).size(), copies_->size());
  EXPECT_EQ(TracksJson({*other_, copies_->front().path}).size(), 2u);
  EXPECT_EQ(TracksJson({*dir_ + "/nothing"}).size(), 0u);
  const cli::RunResult none = cli::Run({"tracks", "--db", *db_, *dir_ + "/nothing"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "brenn tracks: no track under these paths\n");
  const cli::RunResult missing = cli::Run({"tracks", "--db", *dir_ + "/none.sqlite"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no library here yet"), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(*dir_ + "/none.sqlite"));
}

// A library from before codecs were recorded (schema 2) is read as it is,
// with empty cells; a writer brings it to schema 3, keeping its tracks, and
// a file fingerprinted again gets its codec.
TEST_F(Collection, AnOlderLibraryShowsEmptyCellsUntilAWriterBringsItUp) {
  const std::string old = *dir_ + "/old.sqlite";
  ASSERT_EQ(cli::Run({"index", "-q", "--db", old, *other_}).status, 0);
  Sql(old, "ALTER TABLE tracks DROP COLUMN codec; ALTER TABLE tracks DROP COLUMN bit_rate;"
           "PRAGMA user_version=2; PRAGMA wal_checkpoint(TRUNCATE);");
  const std::string before = cli::ReadFile(old);
  json rows = TracksJson({}, old);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0]["codec"].is_null()) << rows[0].dump();
  EXPECT_TRUE(rows[0]["bit_rate"].is_null());
  EXPECT_EQ(rows[0]["rate"], 44100);
  EXPECT_TRUE(cli::ReadFile(old) == before) << "a reader changed the library";
  const cli::RunResult csv = cli::Run({"tracks", "--db", old, "--format", "csv"});
  EXPECT_NE(csv.out.find(" PCM\",,,,44100,"), std::string::npos) << csv.out;

  ASSERT_EQ(cli::Run({"index", "-q", "--db", old, *other_}).status, 0);
  Library library;
  std::string error;
  ASSERT_TRUE(library.Open(old, Library::Mode::kRead, &error)) << error;
  std::vector<TrackRow> listed;
  ASSERT_TRUE(library.TrackList({}, &listed, &error)) << error;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].facts.codec, "") << "unchanged: not fingerprinted again";
  fs::last_write_time(*other_, fs::last_write_time(*other_) + std::chrono::seconds(2));
  ASSERT_EQ(cli::Run({"index", "-q", "--db", old, *other_}).status, 0);
  ASSERT_TRUE(library.TrackList({}, &listed, &error)) << error;
  EXPECT_EQ(listed[0].facts.codec, "flac");
  EXPECT_GT(listed[0].facts.bitRate, 0);
  rows = TracksJson({}, old);
  EXPECT_EQ(rows[0]["codec"], "flac");
}

// The copies of one recording, best first: the lossless ones, then the lossy
// ones by bit rate; --keep-best prints the others, nothing is removed.
TEST_F(Collection, DuplicatesPutTheCopyToKeepFirst) {
  cli::RunResult r = cli::Run({"duplicates", "--db", *db_, "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const json groups = json::parse(r.out);
  ASSERT_EQ(groups.size(), 1u) << r.out;
  const json& files = groups[0]["files"];
  ASSERT_EQ(files.size(), copies_->size());
  EXPECT_EQ(groups[0]["keep"], files[0]["path"]);
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(groups[0]["paths"][i], files[i]["path"]);
  EXPECT_TRUE(files[0]["lossless"].get<bool>());
  EXPECT_TRUE(files[1]["lossless"].get<bool>());
  for (size_t i = 2; i < files.size(); ++i) {
    EXPECT_FALSE(files[i]["lossless"].get<bool>()) << files[i].dump();
    if (i > 2) EXPECT_LE(files[i]["bit_rate"].get<int64_t>(), files[i - 1]["bit_rate"].get<int64_t>());
  }
  EXPECT_EQ(files[2]["path"], (*copies_)[2].path) << "the 320 kb/s MP3 is the best lossy copy";
  for (const char* field : {"format", "codec", "bit_rate", "rate", "channels", "duration_s", "size"})
    EXPECT_TRUE(files[0].contains(field)) << field;

  r = cli::Run({"duplicates", "--db", *db_, "--format", "csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("group,similarity,rank,path,format,codec,lossless,bit_rate,rate,channels,duration_s,size\n", 0),
            0u) << r.out;
  EXPECT_NE(r.out.find(",1,\"" + files[0]["path"].get<std::string>() + "\","), std::string::npos) << r.out;

  std::string expected;
  for (size_t i = 1; i < files.size(); ++i) expected += files[i]["path"].get<std::string>() + '\0';
  r = cli::Run({"duplicates", "--db", *db_, "--keep-best", "-0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == expected) << r.out;
  // Without -0 a path with a line feed would read as two: nothing is printed.
  r = cli::Run({"duplicates", "--db", *db_, "--keep-best"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("holds a line feed"), std::string::npos) << r.err;
  EXPECT_EQ(cli::Run({"duplicates", "--db", *db_, "-0"}).status, 2);
  EXPECT_EQ(cli::Run({"duplicates", "--db", *db_, "--keep-best", "--format", "csv"}).status, 2);
  for (const Copy& c : *copies_) EXPECT_TRUE(fs::exists(c.path)) << c.path;
}

}  // namespace
