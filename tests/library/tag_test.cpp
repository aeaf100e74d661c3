// brenn tag: tempo and key into each format's own tags, with the audio and
// every other tag left as they were, on files made with the ffmpeg program.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "host/tags/file_tags.h"
#include "host/tags/key_notation.h"
#include "tests/cli/cli_util.h"

namespace {

namespace fs = std::filesystem;
using namespace brenn;
using nlohmann::json;

cli::RunResult Tool(const std::string& program, const std::vector<std::string>& args) {
  return cli::Run(args, "", 120, program);
}

// The md5 of the decoded audio, which a change of tags leaves alone.
std::string AudioMd5(const std::string& path) {
  return Tool("/usr/bin/ffmpeg", {"-v", "error", "-i", path, "-map", "0:a", "-f", "md5", "-"}).out;
}

// The file's tags as ffprobe reads them (format and stream tags, keys lower case).
std::map<std::string, std::string> Probe(const std::string& path) {
  const cli::RunResult r = Tool("/usr/bin/ffprobe", {"-v", "error", "-show_entries", "format_tags:stream_tags",
                                                      "-of", "json", path});
  std::map<std::string, std::string> tags;
  const json j = json::parse(r.out, nullptr, false);
  auto take = [&](const json& t) {
    for (auto it = t.begin(); it != t.end(); ++it) {
      std::string key = it.key();
      for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
      tags[key] = it.value().get<std::string>();
    }
  };
  if (j.contains("format") && j["format"].contains("tags")) take(j["format"]["tags"]);
  if (j.contains("streams"))
    for (const json& s : j["streams"])
      if (s.contains("tags")) take(s["tags"]);
  return tags;
}

TEST(KeyNotation, NamesInEachNotation) {
  const struct {
    const char* name;
    const char* standard;
    const char* camelot;
    const char* openKey;
  } cases[] = {{"A minor", "Am", "8A", "1m"},   {"C major", "C", "8B", "1d"},   {"F# major", "F#", "2B", "7d"},
               {"Eb minor", "Ebm", "2A", "7m"}, {"Bb major", "Bb", "6B", "11d"}, {"C# minor", "C#m", "12A", "5m"},
               {"F major", "F", "7B", "12d"},   {"Gb major", "Gb", "2B", "7d"}};
  for (const auto& c : cases) {
    EXPECT_EQ(KeyInNotation(c.name, KeyNotation::kStandard), c.standard) << c.name;
    EXPECT_EQ(KeyInNotation(c.name, KeyNotation::kCamelot), c.camelot) << c.name;
    EXPECT_EQ(KeyInNotation(c.name, KeyNotation::kOpenKey), c.openKey) << c.name;
  }
  for (const char* bad : {"", "E minor or D minor", "H major", "A dorian", "Ax minor"})
    EXPECT_EQ(KeyInNotation(bad, KeyNotation::kStandard), "") << bad;
}

class Tagging : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::temp_directory_path() / ("brenn-tag-" + std::to_string(getpid()))).string();
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/music");
    db_ = dir_ + "/library.sqlite";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Make(const std::string& name, const std::vector<std::string>& codec) {
    const std::string path = dir_ + "/music/" + name;
    std::vector<std::string> args = {"-v", "error", "-y", "-i", cli::SamplePath("orchestral-theme-20s.ogg")};
    args.insert(args.end(), codec.begin(), codec.end());
    args.insert(args.end(), {"-metadata", "title=Thème, l'été", "-metadata", "artist=Ångström", path});
    EXPECT_EQ(Tool("/usr/bin/ffmpeg", args).status, 0) << name;
    return path;
  }
  // Indexes the music and gives every track the key `keys`.
  void IndexWithKey(const std::string& keys) {
    ASSERT_EQ(cli::Run({"index", "-q", "--db", db_, dir_ + "/music"}).status, 0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // The answer's one key is the key column; two keys ("E minor or D minor")
    // leave it empty, as a reading of the blocks alone does.
    const std::string key = keys.find(" or ") == std::string::npos ? "'" + keys + "'" : "NULL";
    ASSERT_EQ(sqlite3_exec(db, ("UPDATE tracks SET keys='" + keys + "', key=" + key).c_str(), nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  double LibraryTempo(const std::string& path) {
    const cli::RunResult r = cli::Run({"tracks", "--db", db_, "--format", "json", path});
    return json::parse(r.out).at(0).at("tempo_bpm").get<double>();
  }

  std::string dir_, db_;
};

// Every format: the fields written where its readers look, the audio and the
// other tags as they were; a second run only replaces the values.
TEST_F(Tagging, EachFormatGetsTempoAndKeyAndKeepsItsAudioAndTags) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> formats = {
      {"a.mp3", {"-c:a", "libmp3lame", "-id3v2_version", "3"}}, {"b.flac", {"-c:a", "flac"}},
      {"c.ogg", {"-c:a", "libvorbis"}},                          {"d.opus", {"-c:a", "libopus"}},
      {"e.m4a", {"-c:a", "aac"}},                                {"f.wv", {"-c:a", "wavpack"}}};
  std::map<std::string, std::string> md5;
  std::vector<std::string> paths;
  for (const auto& [name, codec] : formats) {
    paths.push_back(Make(name, codec));
    md5[paths.back()] = AudioMd5(paths.back());
    ASSERT_FALSE(md5[paths.back()].empty()) << name;
  }
  IndexWithKey("A minor");
  const std::string dry = cli::ReadFile(paths[1]);
  cli::RunResult r = cli::Run({"tag", "--db", db_, "--dry-run", dir_ + "/music"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(paths[1] + ": would write BPM "), std::string::npos) << r.out;
  EXPECT_TRUE(cli::ReadFile(paths[1]) == dry) << "--dry-run wrote";
  for (const char* notation : {"camelot", "standard"}) {
    r = cli::Run({"tag", "--db", db_, "--key-notation", notation, dir_ + "/music"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  EXPECT_NE(r.out.find(", key Am (was 8A)"), std::string::npos) << r.out;
  for (const std::string& path : paths) {
    TagValues values;
    std::string error;
    ASSERT_TRUE(ReadTempoKey(path, &values, &error)) << path << ": " << error;
    EXPECT_EQ(values.bpm, std::to_string(std::lround(LibraryTempo(path)))) << path;
    EXPECT_EQ(values.key, "Am") << path;
    EXPECT_EQ(AudioMd5(path), md5[path]) << path << ": the audio changed";
    const auto tags = Probe(path);
    EXPECT_EQ(tags.count("title") ? tags.at("title") : "", "Thème, l'été") << path;
    EXPECT_EQ(tags.count("artist") ? tags.at("artist") : "", "Ångström") << path;
  }
  EXPECT_EQ(Probe(paths[0]).at("tbpm"), std::to_string(std::lround(LibraryTempo(paths[0]))));
  EXPECT_EQ(Probe(paths[1]).at("initialkey"), "Am");
}

// With two possible keys no key is written; a file the library does not hold
// is described first; a read-only file and a file that is not what its name
// says fail with a message; a format without such tags is passed over.
TEST_F(Tagging, WhatCannotBeWrittenIsSaidAndLeftAlone) {
  const std::string flac = Make("a.flac", {"-c:a", "flac"});
  IndexWithKey("E minor or D minor");
  const std::string outside = Make("b.mp3", {"-c:a", "libmp3lame"});
  const std::string locked = Make("c.ogg", {"-c:a", "libvorbis"});
  const std::string wav = Make("d.wav", {});
  cli::WriteFile(dir_ + "/music/e.m4a", std::string(5000, 'x'));
  chmod(locked.c_str(), 0444);
  const std::string lockedBytes = cli::ReadFile(locked);
  const cli::RunResult r = cli::Run({"tag", "--db", db_, dir_ + "/music"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(flac + ": BPM "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("no single key (E minor or D minor), key left as it is"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(outside + ": BPM "), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("brenn tag: " + locked + ": read-only file"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("brenn tag: " + wav + ": skipped: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("brenn tag: " + dir_ + "/music/e.m4a: "), std::string::npos) << r.err;
  EXPECT_TRUE(cli::ReadFile(locked) == lockedBytes);
  TagValues values;
  std::string error;
  ASSERT_TRUE(ReadTempoKey(flac, &values, &error)) << error;
  EXPECT_NE(values.bpm, "");
  EXPECT_EQ(values.key, "");
  ASSERT_TRUE(ReadTempoKey(outside, &values, &error)) << error;
  EXPECT_GT(std::atoi(values.bpm.c_str()), 0);
}

}  // namespace
