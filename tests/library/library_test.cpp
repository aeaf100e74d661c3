// The fingerprint library as a user meets it: brenn index, match and
// duplicates on the shipped clips, their variants (made with the ffmpeg
// program) and a few hundred synthetic tracks, and the library's answers
// to interrupted writers and to files that are not its own.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "host/library/library.h"
#include "tests/cli/cli_util.h"
#include "tests/cli/fingerprint_fixture.h"
#include "tests/library/synthetic_tracks.h"

namespace {

namespace fs = std::filesystem;
using namespace brenn;
using nlohmann::json;

// Seconds of audio in one fingerprint block: 8192 samples at 11025 Hz, about 0.743 s. The tests
// use it to turn block counts into durations and as the tolerance for offsets, since a match is
// located to within one block.
constexpr double kBlock = 64.0 * 128.0 / 11025.0;

// Gives back an empty directory: whatever an earlier call left under the same name is deleted
// first. The process id in the path keeps test programs that run at the same time out of each
// other's files.
std::string Scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("brenn-library-" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// Runs ffmpeg with a limit of 120 seconds and reports whether it exited with 0. "-y" overwrites an
// existing output instead of asking, and "-v error" keeps the log down to errors. Options keep the
// caller's order, which matters to ffmpeg: the same option means different things before and after
// "-i".
bool Ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-y", "-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  return cli::Run(all, "", 120, "/usr/bin/ffmpeg").status == 0;
}

// One altered copy of a shipped clip together with the answer that match should give for it. The
// tests compare source as a string with the path the library reports, so it has to be absolute.
struct Variant {
  std::string path;
  std::string source;  // absolute path of the recording
  double start = 0;    // where the variant's audio starts in the recording
  double seconds = 0;  // its length
};

// The shipped clips as WAV, variants of them, and a library of the clips and
// 300 synthetic tracks of 3 to 4 minutes.
class SmallLibrary : public ::testing::Test {
 protected:
  // Runs once for the whole suite. The order counts: the recordings are indexed first, the
  // statistics are learnt while the library holds nothing else, and the synthetic tracks are added
  // after that. Tests share the result, so one that needs a different library makes its own
  // database file under dir_.
  static void SetUpTestSuite() {
    dir_ = new std::string(Scratch("small"));
    variants_ = new std::vector<Variant>();
    const std::string recordings = *dir_ + "/recordings";
    fs::create_directories(recordings);
    std::vector<std::pair<std::string, double>> sources;
    for (const char* name : {"orchestral-theme-20s", "piano-greensleeves-12s", "electronic-dance-12s",
                             "speech-synthetic-12s"}) {
      const std::string wav = recordings + "/" + name + ".wav";
      ASSERT_TRUE(Ffmpeg({"-i", cli::SamplePath(std::string(name) + ".ogg"), wav}));
      // The nominal length comes from the clip's name: "orchestral-theme-20s" gives 20, the other
      // three give 12. A new clip of another length needs a case here, or the lengths of its cuts
      // and the choice of excerpts will be wrong.
      sources.emplace_back(fs::absolute(wav).string(), std::string(name).find("20s") != std::string::npos ? 20 : 12);
    }
    const std::string v = *dir_ + "/variants";
    fs::create_directories(v);
    for (const auto& source : sources) {
      const std::string& src = source.first;  // plain names: lambdas may not capture bindings in C++17
      const auto length = source.second;
      const std::string base = v + "/" + fs::path(src).stem().string();
      // Makes one variant and records it with its expected offset. The extra options stand after
      // "-i", so ffmpeg applies them to the output, and the path comes last. A failed ASSERT
      // returns from the lambda alone: the failure is recorded, that variant is left out and the
      // setup goes on.
      auto add = [&](const std::string& path, std::vector<std::string> args, double start, double seconds) {
        std::vector<std::string> all = {"-i", src};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back(path);
        ASSERT_TRUE(Ffmpeg(all)) << path;
        variants_->push_back({path, src, start, seconds});
      };
      add(base + ".64k.mp3", {"-c:a", "libmp3lame", "-b:a", "64k"}, 0, length);
      add(base + ".192k.mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}, 0, length);
      add(base + ".q2.ogg", {"-c:a", "libvorbis", "-q:a", "2"}, 0, length);
      add(base + ".minus12.wav", {"-af", "volume=-12dB"}, 0, length);
      add(base + ".plus6.wav", {"-af", "volume=6dB"}, 0, length);
      add(base + ".22050.flac", {"-ar", "22050"}, 0, length);
      // The cuts do not fall on block boundaries of the recording: 1.7 s is about 2.29 blocks and
      // 1.3 s about 1.75. The blocks of these variants therefore cover other stretches of audio
      // than the blocks stored for the source.
      add(base + ".cut.wav", {"-ss", "1.7"}, 1.7, length - 1.7);
      add(base + ".excerpt10.wav", {"-ss", "1.3", "-t", "10"}, 1.3, 10);
      // Needs 18.9 s of audio (8.9 + 10), which the 12-second clips do not have. The 20-second
      // clip thus gets nine variants and the others eight each, 33 in all.
      if (length >= 20) add(base + ".excerpt10b.wav", {"-ss", "8.9", "-t", "10"}, 8.9, 10);
    }

    db_ = new std::string(*dir_ + "/library.sqlite");
    const cli::RunResult r = cli::Run({"index", "-q", "--db", *db_, recordings});
    ASSERT_EQ(r.status, 0) << r.err;

    // Synthetic tracks with the statistics of the clips' fingerprints.
    Library library;
    std::string error;
    ASSERT_TRUE(library.Open(*db_, Library::Mode::kWrite, &error)) << error;
    // One list of blocks for each stored track. At this point the library holds just the
    // recordings indexed above, so the statistics come from real fingerprints and not from
    // synthetic ones.
    std::vector<std::vector<FeatureBlock>> real;
    std::vector<TrackRow> rows;
    ASSERT_TRUE(library.Tracks(&rows, &error)) << error;
    for (const TrackRow& row : rows) {
      real.emplace_back();
      ASSERT_TRUE(library.TrackBlocks(row.id, &real.back(), &error)) << error;
    }
    const synthetic::BlockStatistics stats = synthetic::Learn(real);
    // The fixed seed gives the same sequence of random numbers in each run, so a failure can be
    // reproduced.
    std::mt19937_64 random(2026);
    for (int k = 0; k < 300; ++k) {
      // The remainder is 0 to 81, so a track has 242 to 323 blocks: 242 * 0.743 s is about 180 s
      // and 323 * 0.743 s about 240 s.
      const size_t blocks = 242 + size_t(random() % 82);  // 3 to 4 minutes
      TrackFacts facts;
      // No audio file is made at this path; the track exists as a row and its fingerprint
      // document. The number k keeps the paths distinct, so that the 300 additions are 300 tracks
      // and do not replace one another.
      facts.path = *dir_ + "/synthetic/track-" + std::to_string(k) + ".flac";
      facts.size = 1;
      facts.format = "synthetic";
      facts.inputRate = facts.rate = 44100;
      facts.channels = 2;
      facts.durationS = double(blocks) * kBlock;
      ASSERT_TRUE(library.AddDocument(facts, fixture::Document(synthetic::Track(stats, blocks, random)),
                                      TrackSummaryColumns(), &error))
          << error;
    }
    // Done once after the last addition, so that the candidate index takes in the synthetic tracks
    // as well as the recordings before a test runs match.
    ASSERT_TRUE(library.RebuildCandidates(2, &error)) << error;
  }
  // Deletes the parent of dir_, which is the folder of this whole test process and not just
  // "small". The path is read from dir_ before the string is freed.
  static void TearDownTestSuite() {
    fs::remove_all(fs::path(*dir_).parent_path());
    delete dir_;
    delete db_;
    delete variants_;
  }

  // Static because the suite's setup and teardown are static functions and all tests of the suite
  // read the same files. The setup allocates the three objects and the teardown frees them.
  static std::string* dir_;
  static std::string* db_;
  static std::vector<Variant>* variants_;
};
std::string* SmallLibrary::dir_ = nullptr;
std::string* SmallLibrary::db_ = nullptr;
std::vector<Variant>* SmallLibrary::variants_ = nullptr;

// One run of match gets all the variants, and its JSON answers come back in the order of the
// arguments, so answer i belongs to variant i. For each one the first hit must be the source with
// a positive verdict, and none of the lower hits may be called a match.
TEST_F(SmallLibrary, EveryVariantIsFoundFirstAtItsOffsetAndNothingElseMatches) {
  std::vector<std::string> args = {"match", "--db", *db_, "--format", "json", "-n", "10"};
  for (const Variant& v : *variants_) args.push_back(v.path);
  const cli::RunResult r = cli::Run(args);
  ASSERT_EQ(r.status, 0) << r.err;
  const json answers = json::parse(r.out);
  ASSERT_EQ(answers.size(), variants_->size());
  for (size_t i = 0; i < variants_->size(); ++i) {
    const Variant& v = (*variants_)[i];
    const json& a = answers[i];
    EXPECT_EQ(a["clip"], v.path);
    // An ASSERT, because the next line takes element 0 and an empty list has none.
    ASSERT_FALSE(a["matches"].empty()) << v.path;
    const json& best = a["matches"][0];
    EXPECT_EQ(best["path"], v.source) << v.path;
    EXPECT_TRUE(best["match"].get<bool>()) << v.path << " scored " << best["similarity"];
    // An offset is accepted within one block either way: for the cut at 1.7 s that is about 0.96
    // to 2.44 s.
    EXPECT_NEAR(best["offset_s"].get<double>(), v.start, kBlock) << v.path;
    for (size_t k = 1; k < a["matches"].size(); ++k)
      EXPECT_FALSE(a["matches"][k]["match"].get<bool>())
          << v.path << " matched " << a["matches"][k]["path"] << " at " << a["matches"][k]["similarity"];
  }
}

TEST_F(SmallLibrary, MatchPrintsVerdictsAsTextAndNeedsAnExistingLibrary) {
  const Variant& v = variants_->front();
  cli::RunResult r = cli::Run({"match", "--db", *db_, v.path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("1. "), std::string::npos) << r.out;
  // The spaces around the word pick out the verdict column; a bare "match" could also be found
  // inside a path or another word.
  EXPECT_NE(r.out.find(" match "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(v.source), std::string::npos) << r.out;

  // A missing library is a failure at run time (status 1), and reading must not create the file.
  // The wrong command lines below, one without a clip and one with an unknown option, give status
  // 2 instead.
  r = cli::Run({"match", "--db", *dir_ + "/nothing-here.sqlite", v.path});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no library"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(*dir_ + "/nothing-here.sqlite"));
  EXPECT_EQ(cli::Run({"match", "--db", *db_}).status, 2);
  EXPECT_EQ(cli::Run({"match", "--bogus", v.path}).status, 2);
}

TEST_F(SmallLibrary, DuplicatesGroupOnlyCopiesOfOneRecording) {
  // A library of the recordings and their full-length copies.
  const std::string db = *dir_ + "/dupes.sqlite";
  std::vector<std::string> args = {"index", "-q", "--db", db, *dir_ + "/recordings"};
  std::map<std::string, std::string> sourceOf;
  // A recording counts as its own source, so a group made of a recording and its copies has
  // exactly one source.
  for (const auto& src : fs::directory_iterator(*dir_ + "/recordings"))
    sourceOf[fs::absolute(src.path()).string()] = fs::absolute(src.path()).string();
  for (const Variant& v : *variants_) {
    // Excerpts are partial copies and stay out of this library. The ".cut" variants stay in: they
    // lack the first 1.7 s and must still be grouped with their recording.
    if (v.path.find("excerpt") != std::string::npos) continue;
    args.push_back(v.path);
    sourceOf[fs::absolute(v.path).string()] = v.source;
  }
  ASSERT_EQ(cli::Run(args).status, 0);
  for (const char* format : {"json", "csv", "text"}) {
    const cli::RunResult r = cli::Run({"duplicates", "--db", db, "--format", format});
    ASSERT_EQ(r.status, 0) << r.err;
    // For CSV and text a look at the heading is enough; the contents of the groups are checked on
    // the JSON. A result of 0 from rfind with start position 0 means that the output begins with
    // the given string.
    if (std::string(format) == "csv") {
      EXPECT_EQ(r.out.rfind("group,similarity,rank,path,", 0), 0u);
      continue;
    }
    if (std::string(format) == "text") {
      EXPECT_NE(r.out.find("group 1: "), std::string::npos);
      continue;
    }
    const json groups = json::parse(r.out);
    std::set<std::string> grouped;
    for (const json& g : groups) {
      std::set<std::string> sources;
      for (const json& p : g["paths"]) {
        // Operator [] gives an empty source for a path that was not indexed here, so such a path
        // in a group with known files makes a second source and fails the check below.
        sources.insert(sourceOf[p.get<std::string>()]);
        grouped.insert(p.get<std::string>());
      }
      EXPECT_EQ(sources.size(), 1u) << g.dump();
      EXPECT_GE(g["similarity"].get<double>(), kMatchThreshold);
    }
    // Every copy sits in a group with its recording.
    for (const auto& [path, source] : sourceOf) EXPECT_TRUE(grouped.count(path)) << path;
  }
}

TEST_F(SmallLibrary, ARepeatIsNoAmbiguityAndTheEarliestPlayIsGivenAsCompareGivesIt) {
  // A loop of exactly 16 blocks (16 * 32768 samples at 44100 Hz) played three
  // times; a clip from the middle copy fits the others as well.
  const std::string loop = *dir_ + "/loop.wav", three = *dir_ + "/three.wav", clip = *dir_ + "/loop-clip.mp3";
  // 524288 samples are 16 * 32768, about 11.89 s. With a whole number of blocks each play starts
  // on a block boundary, so the three plays line up with the block grid in the same way.
  ASSERT_TRUE(Ffmpeg({"-i", *dir_ + "/recordings/piano-greensleeves-12s.wav", "-af", "atrim=end_sample=524288", loop}));
  // "-stream_loop 2" repeats the input twice more, which makes three plays, about 35.7 s. "-c
  // copy" passes the samples through unchanged.
  ASSERT_TRUE(Ffmpeg({"-stream_loop", "2", "-i", loop, "-c", "copy", three}));
  // Seconds 14 to 23 lie wholly inside the second play, which runs from about 11.89 to 23.78 s, so
  // the clip does not cross a seam between plays.
  ASSERT_TRUE(Ffmpeg({"-ss", "14", "-t", "9", "-i", three, "-b:a", "128k", clip}));
  const std::string db = *dir_ + "/three.sqlite";
  ASSERT_EQ(cli::Run({"index", "-q", "--db", db, three}).status, 0);
  const cli::RunResult r = cli::Run({"match", "--db", db, clip});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("repeat: also "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("ambiguous"), std::string::npos) << r.out;
  const cli::RunResult j = cli::Run({"match", "--db", db, "--format", "json", clip});
  const json answer = json::parse(j.out)[0];
  // Ambiguity is a matter between different tracks. The other places where this clip fits are in
  // the same track, so they are reported under "repeat" and "ambiguous" stays null.
  EXPECT_TRUE(answer["ambiguous"].is_null()) << j.out;
  const json& best = answer["matches"][0];
  const double loopS = 524288.0 / 44100;
  // The clip was taken at 14 s, but the same audio is first heard one loop earlier, at 14 - 11.89
  // = 2.11 s, and that earliest place is the one expected.
  EXPECT_NEAR(best["offset_s"].get<double>(), 14 - loopS, kBlock) << j.out;  // the first play
  ASSERT_FALSE(best["repeat"].is_null()) << j.out;
  // The repeat must be a later play: the same audio comes again at about 14 s and 25.9 s, both
  // beyond the length of one loop.
  EXPECT_GT(best["repeat"]["offset_s"].get<double>(), loopS) << j.out;
  EXPECT_EQ(best["verdict"], "match");

  // brenn compare TRACK CLIP: the same score, offset and repeat, and the
  // score again with the sides swapped, the offset turned.
  const cli::RunResult c = cli::Run({"compare", "--format", "json", three, clip});
  ASSERT_EQ(c.status, 0) << c.err;
  const json compared = json::parse(c.out);
  EXPECT_NEAR(compared["similarity"].get<double>(), best["similarity"].get<double>(), 1e-9) << c.out;
  EXPECT_EQ(compared["offset_blocks"], best["offset_blocks"]) << c.out;
  EXPECT_NEAR(compared["offset_s"].get<double>(), best["offset_s"].get<double>(), 1e-9) << c.out;
  EXPECT_NEAR(compared["repeat"]["offset_s"].get<double>(), best["repeat"]["offset_s"].get<double>(), 1e-9);
  const json swapped = json::parse(cli::Run({"compare", "--format", "json", clip, three}).out);
  EXPECT_NEAR(swapped["similarity"].get<double>(), best["similarity"].get<double>(), 1e-9);
  // The offset is the clip's position in the track, so exchanging the two sides changes its sign
  // while the score stays: 3 blocks one way are -3 the other way.
  EXPECT_EQ(swapped["offset_blocks"].get<long>(), -best["offset_blocks"].get<long>());
  const cli::RunResult text = cli::Run({"compare", three, clip});
  EXPECT_NE(text.out.find("repeat: also "), std::string::npos) << text.out;
}

TEST_F(SmallLibrary, ClipsOfFewBlocksAreTooShortForAVerdictWhateverTheirScore) {
  // Every variant is an audio file: compare measures it as match does.
  for (const Variant& v : {variants_->front(), variants_->back()}) {
    const json m = json::parse(cli::Run({"match", "--db", *db_, "--format", "json", v.path}).out)[0]["matches"][0];
    const json c = json::parse(cli::Run({"compare", "--format", "json", v.source, v.path}).out);
    EXPECT_NEAR(c["similarity"].get<double>(), m["similarity"].get<double>(), 1e-9) << v.path;
    EXPECT_EQ(c["offset_blocks"], m["offset_blocks"]) << v.path;
  }
  const std::string piano = *dir_ + "/recordings/piano-greensleeves-12s.wav";
  struct Case {
    double seconds;
    const char* verdict;
  };
  // The lengths lie on both sides of the limit: 5, 7 and 8 s are about 6.7, 9.4 and 10.8 blocks,
  // and the verdict must change between the last two.
  for (const Case& k : {Case{5, "too short"}, Case{7, "too short"}, Case{8, "match"}}) {
    const std::string clip = *dir_ + "/piano-" + std::to_string(int(k.seconds)) + "s.wav";
    ASSERT_TRUE(Ffmpeg({"-ss", "1", "-t", std::to_string(k.seconds), "-i", piano, clip}));
    const cli::RunResult r = cli::Run({"match", "--db", *db_, "--format", "json", clip});
    ASSERT_EQ(r.status, 0) << r.err;
    const json a = json::parse(r.out)[0];
    EXPECT_EQ(a["verdict"], k.verdict) << r.out;
    // A short clip is still looked up and its source still comes first; what it loses is the
    // verdict, so "match" is false however well it scores.
    EXPECT_EQ(a["matches"][0]["path"], fs::absolute(piano).string()) << r.out;
    EXPECT_EQ(a["matches"][0]["match"].get<bool>(), std::string(k.verdict) == "match") << r.out;
    if (std::string(k.verdict) == "too short") {
      for (const json& m : a["matches"]) EXPECT_EQ(m["verdict"], "too short") << r.out;
    }
    // Comparing the two conditions as booleans tests both directions: the warning on stderr must
    // be there for a clip below the minimum and must be absent for one that reaches it.
    EXPECT_EQ(r.err.find("too short") != std::string::npos, a["blocks"].get<size_t>() < kMinClipBlocks) << r.err;
    if (std::string(k.verdict) == "too short") {
      EXPECT_LT(a["blocks"].get<size_t>(), kMinClipBlocks);
      const cli::RunResult text = cli::Run({"match", "--db", *db_, clip});
      EXPECT_NE(text.out.find(" too short "), std::string::npos) << text.out;
      EXPECT_EQ(text.out.find(" match "), std::string::npos) << text.out;
    }
  }
}

// --- writers interrupted, reruns, and files that are not a library ---

class Writing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test works in a directory named after itself, so the files of one test cannot be taken
    // for those of another.
    dir_ = Scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    music_ = dir_ + "/music";
    fs::create_directories(music_);
    // A short mono clip at a low rate fingerprints quickly; many copies of it
    // make a run long enough to interrupt.
    clip_ = dir_ + "/clip.wav";
    ASSERT_TRUE(Ffmpeg({"-i", cli::SamplePath("piano-greensleeves-12s.ogg"), "-ac", "1", "-ar", "11025", "-t", "8", clip_}));
    db_ = dir_ + "/library.sqlite";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The copies hold the same audio under different names, and the library counts tracks by path,
  // so n copies make n tracks. The zero-padded names let the tests address single files, such as
  // "/0001.wav". Existing files are overwritten.
  void Copies(int count) {
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/%04d.wav", i);
      fs::copy_file(clip_, music_ + name, fs::copy_options::overwrite_existing);
    }
  }

  // Every stored track is whole: its block count agrees with its blocks and
  // they unpack.
  size_t WholeTracks() {
    Library library;
    std::string error;
    // EXPECT and not ASSERT throughout, because ASSERT returns without a value and cannot be used
    // in a function that returns a count.
    EXPECT_TRUE(library.Open(db_, Library::Mode::kRead, &error)) << error;
    size_t n = 0;
    std::vector<TrackRow> rows;
    EXPECT_TRUE(library.Tracks(&rows, &error)) << error;
    for (const TrackRow& row : rows) {
      std::vector<FeatureBlock> blocks;
      EXPECT_TRUE(library.TrackBlocks(row.id, &blocks, &error)) << error;
      EXPECT_EQ(blocks.size(), row.blockCount);
      EXPECT_GT(blocks.size(), 0u);
      ++n;
    }
    // The same string goes through all the calls, so it must still be empty after the last one.
    EXPECT_EQ(error, "");
    return n;
  }

  std::string dir_, music_, clip_, db_;
};

TEST_F(Writing, AKilledOrInterruptedIndexKeepsWholeTracksAndMatchReadsMeanwhile) {
  const int count = 400;
  Copies(count);
  for (int sig : {SIGKILL, SIGINT}) {
    // The log and the shared-memory file go together with the database: a log left by the killed
    // writer of the first round belongs to the old file and must not meet a new one.
    fs::remove(db_);
    fs::remove(db_ + "-wal");
    fs::remove(db_ + "-shm");
    const pid_t pid = cli::Start({"index", "-q", "-j", "1", "--db", db_, music_});
    // Wait until some tracks are in, then read while the writer goes on.
    size_t seen = 0;
    // Polls for up to 200 * 25 ms, 5 seconds, until 20 tracks can be seen. Opening may fail while
    // the writer is still creating the file; that counts as nothing seen yet and is tried again.
    for (int i = 0; i < 200 && seen < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      Library library;
      std::string error;
      if (fs::exists(db_) && library.Open(db_, Library::Mode::kRead, &error)) library.TrackCount(&seen, &error);
    }
    ASSERT_GE(seen, 20u);
    const cli::RunResult during = cli::Run({"match", "--db", db_, clip_});
    EXPECT_EQ(during.status, 0) << during.err;
    EXPECT_NE(during.out.find(" match "), std::string::npos) << during.out;
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // SIGKILL cannot be caught, so the process must end by the signal itself. SIGINT is handled by
    // the program, which exits normally with 130, the usual 128 plus signal number 2.
    if (sig == SIGKILL) EXPECT_TRUE(WIFSIGNALED(status));
    else EXPECT_EQ(WEXITSTATUS(status), 130);
    const size_t kept = WholeTracks();
    // Tracks that a reader has already seen are committed and must survive the interruption. The
    // upper bound below shows that the signal came in the middle of the run; otherwise the test
    // would prove nothing.
    EXPECT_GE(kept, seen);
    EXPECT_LT(kept, size_t(count)) << "the run ended before it was interrupted";
    // A rerun adds only what is missing.
    const cli::RunResult rerun = cli::Run({"index", "--db", db_, music_});
    ASSERT_EQ(rerun.status, 0) << rerun.err;
    // The figures depend on where the signal struck: with 57 tracks kept the rerun must report
    // "343 added, 0 refreshed, 57 unchanged".
    EXPECT_NE(rerun.err.find(std::to_string(count - kept) + " added, 0 refreshed, " + std::to_string(kept) +
                             " unchanged"),
              std::string::npos)
        << rerun.err;
    EXPECT_EQ(WholeTracks(), size_t(count));
  }
}

TEST_F(Writing, ARerunAddsRefreshesSkipsAndPrunes) {
  Copies(3);
  cli::RunResult r = cli::Run({"index", "--db", db_, music_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("3 added, 0 refreshed, 0 unchanged, 0 failed; 3 tracks"), std::string::npos) << r.err;
  // One changed, one new, one gone.
  const fs::path changed = music_ + "/0001.wav";
  // Only the file's time is moved, not its contents, so a new modification time alone must cause a
  // refresh. The explicit 5 seconds make the change visible even where file times are coarse.
  fs::last_write_time(changed, fs::last_write_time(changed) + std::chrono::seconds(5));
  fs::copy_file(clip_, music_ + "/new.wav");
  fs::remove(music_ + "/0002.wav");
  r = cli::Run({"index", "--db", db_, "--prune", music_});
  ASSERT_EQ(r.status, 0) << r.err;
  // 0000 is unchanged, 0001 is refreshed, new.wav is added and 0002 is removed by --prune, which
  // leaves 3 - 1 + 1 = 3 tracks.
  EXPECT_NE(r.err.find("1 added, 1 refreshed, 1 unchanged, 0 failed, 1 removed; 3 tracks"), std::string::npos)
      << r.err;
  EXPECT_EQ(WholeTracks(), 3u);
  // The default place follows XDG_DATA_HOME.
  setenv("XDG_DATA_HOME", (dir_ + "/xdg").c_str(), 1);
  // No --db here, so the program has to find its default place through the variable, which it
  // inherits from this process. The variable is unset right after the run so that it does not
  // reach later ones.
  r = cli::Run({"index", "-q", clip_});
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir_ + "/xdg/brenn/library.sqlite"));
}

// A file that cannot be fingerprinted is recorded in the library: while it
// is unchanged a rerun passes over it once, in a line of its own, and
// succeeds; --retry-failed tries it again; once mended it is stored and
// forgotten as a failure. A library of schema 1, from before the record,
// gets its table from the first writer and keeps its tracks.
TEST_F(Writing, AFileThatFailedBeforeIsPassedOverUntilItChanges) {
  Copies(1);
  const std::string bad = music_ + "/random.mp3";
  std::string noise(20000, '\0');
  // A fixed pattern, the same in each run: 0, 138, 25 and so on. The values stay within 0 to 250,
  // so the byte 0xFF, with which an MPEG audio frame begins, does not occur.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919) % 251);
  cli::WriteFile(bad, noise);
  cli::RunResult r = cli::Run({"index", "--db", db_, music_});
  // One bad file makes the status 1 but does not stop the run: the good copy beside it is stored,
  // as the count of whole tracks below shows.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("brenn index: " + bad + ": not an audio file this program can read\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Note: "), std::string::npos) << "libmpg123 printed on its own:\n" << r.err;
  // The library as schema 1 left it: no table of failures.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // Dropping the table also drops the record of the failure. The next run therefore tries the
    // file again, fails and records it anew, and the run after that is the first to skip it.
    ASSERT_EQ(sqlite3_exec(db, "DROP TABLE failures; PRAGMA user_version=1;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  r = cli::Run({"index", "--db", db_, music_});
  EXPECT_EQ(r.status, 1) << "a library of schema 1 knows no failures";
  EXPECT_EQ(WholeTracks(), 1u);
  r = cli::Run({"index", "--db", db_, music_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("brenn index: " + bad + ": skipped: failed before (not an audio file this program can read)\n"),
            std::string::npos)
      << r.err;
  // The first and the last occurrence are the same, so the path is named exactly once in the
  // output.
  EXPECT_EQ(r.err.find(bad), r.err.rfind(bad)) << r.err;
  EXPECT_NE(r.err.find("0 failed, 1 skipped: failed before (--retry-failed tries them again)"), std::string::npos)
      << r.err;
  r = cli::Run({"index", "-q", "--retry-failed", "-v", "--db", db_, music_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(bad + ": the decoders said: libsndfile: "), std::string::npos) << r.err;
  // The file now holds WAV data under its .mp3 name and must be accepted all the same. Because it
  // has changed, the run below tries it again without --retry-failed.
  fs::copy_file(clip_, bad, fs::copy_options::overwrite_existing);  // mended
  r = cli::Run({"index", "--db", db_, music_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(WholeTracks(), 2u);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  // Both figures in one row: how many failures are still recorded, which must be none after the
  // mending, and the schema version, which the writers must have raised from 1 to the current one.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT (SELECT count(*) FROM failures), (SELECT user_version FROM pragma_user_version)",
                               -1, &s, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 0);
  EXPECT_EQ(sqlite3_column_int(s, 1), kLibrarySchemaVersion);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST_F(Writing, FilesThatAreNotALibraryOfThisVersionAreRefusedAndLeftAlone) {
  Copies(2);
  ASSERT_EQ(cli::Run({"index", "-q", "--db", db_, music_}).status, 0);
  ASSERT_EQ(cli::Run({"index", "-q", "--db", db_ + ".later", music_}).status, 0);
  // Checkpointed into the main file, so that the copies below are whole.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // Leaving WAL mode also changes the mark in the file's header, so a copy of the bytes can be
    // opened by itself, without a "-wal" file beside it.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const std::string good = cli::ReadFile(db_);
  ASSERT_GT(good.size(), 8192u);

  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  std::string corrupt = good;
  // Starts at the second page, so the first page with the file header stays whole: the file still
  // passes for an SQLite database of the right version, and the damage shows when other pages are
  // read. 0xA5 is not a valid type of b-tree page.
  for (size_t page = 4096; page + 8 <= corrupt.size(); page += 4096)
    for (size_t i = page; i < page + 8; ++i) corrupt[i] = char(0xA5);  // every b-tree page header
  std::string newer = good;
  // SQLite keeps the user version as a signed 32-bit big-endian number at byte 60. The bytes 0, 0,
  // 0, 99 make it 99; for the negative case FF FF FF FE is -2, the number quoted in the expected
  // message.
  newer[60] = 0, newer[61] = 0, newer[62] = 0, newer[63] = 99;  // the header's user version
  std::string unversioned = good, negative = good;
  unversioned[63] = 0;
  negative[60] = char(0xFF), negative[61] = char(0xFF), negative[62] = char(0xFF), negative[63] = char(0xFE);
  const std::vector<Case> cases = {
      {"text.sqlite", "just some words\n", "not an SQLite database"},
      {"corrupt.sqlite", corrupt, "damaged"},
      {"newer.sqlite", newer, "newer brenn"},
      {"unversioned.sqlite", unversioned, "not a brenn library (library schema 0)"},
      {"negative.sqlite", negative, "not a brenn library (library schema -2)"},
  };
  for (const Case& c : cases) {
    const std::string path = dir_ + "/" + c.name;
    cli::WriteFile(path, c.bytes);
    // Both the writing command and the two reading ones must refuse the file, each with a single
    // line on stderr, and leave its bytes as they were.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"index", "-q", "--db", path, music_},
          std::vector<std::string>{"match", "--db", path, clip_},
          std::vector<std::string>{"duplicates", "--db", path}}) {
      const cli::RunResult r = cli::Run(args);
      EXPECT_EQ(r.status, 1) << c.name << " " << args[0];
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << " " << args[0] << ": " << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      // Comparing inside EXPECT_TRUE keeps a failure from printing the whole binary file, as
      // EXPECT_EQ would.
      EXPECT_TRUE(cli::ReadFile(path) == c.bytes) << c.name << " was modified by " << args[0];
    }
  }
  // An SQLite database of some other program.
  const std::string other = dir_ + "/other.sqlite";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    // A sound database whose user version is still SQLite's default of 0. Index must not take it
    // for an empty library and add its own tables.
    sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const std::string before = cli::ReadFile(other);
  const cli::RunResult r = cli::Run({"index", "-q", "--db", other, music_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a brenn library"), std::string::npos) << r.err;
  EXPECT_TRUE(cli::ReadFile(other) == before);
}

TEST_F(Writing, NamesThatAreNoLibraryFileAreRefusedWithoutWaitingOrLeavingFiles) {
  Copies(1);
  const std::string fifo = dir_ + "/fifo.sqlite";
  // Opening a FIFO for reading blocks until someone opens it for writing. A program that opened
  // the path without looking at its type would hang, and the limit of 20 seconds below turns that
  // into a failed check.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(dir_ + "/folder.sqlite");
  const fs::path cwd = fs::current_path();
  // The programs started here inherit this directory. It is changed back at the end, and the
  // checks in between are EXPECTs for that reason: an ASSERT would return early and leave the
  // process in a directory that TearDown deletes.
  fs::current_path(dir_);  // where an empty name would leave its .candidates
  const std::vector<std::pair<std::string, const char*>> cases = {
      {fifo, "not a regular file"},
      {dir_ + "/folder.sqlite", "not a regular file"},
      {"", "no library path given"},
      {":memory:", "not a file (write ./:memory: for a file of that name)"},
      {"file:prints.sqlite?mode=memory", "not a file"},
  };
  for (const auto& [db, message] : cases) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"index", "-q", "--db", db, music_},
          std::vector<std::string>{"match", "--db", db, clip_},
          std::vector<std::string>{"duplicates", "--db", db}}) {
      const cli::RunResult r = cli::Run(args, "", 20);
      EXPECT_FALSE(r.timedOut) << db << " " << args[0];
      EXPECT_EQ(r.status, 1) << db << " " << args[0] << ": " << r.err;
      EXPECT_NE(r.err.find(message), std::string::npos) << db << " " << args[0] << ": " << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(dir_ + "/.candidates"));
  EXPECT_FALSE(fs::exists(dir_ + "/:memory:"));
  // Meant as a file, the name is one.
  const cli::RunResult r = cli::Run({"index", "-q", "--db", "./:memory:", music_});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/:memory:"));
  fs::current_path(cwd);
}

TEST_F(Writing, TwoWritersCreatingOneLibraryAtOnceBothStoreTheirFiles) {
  Copies(6);
  fs::create_directories(dir_ + "/a");
  fs::create_directories(dir_ + "/b");
  for (int i = 0; i < 6; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/%04d.wav", i);
    // Odd numbers go to "a" and even ones to "b", so each writer has three files of its own and
    // the two sets do not overlap.
    fs::rename(music_ + name, dir_ + (i % 2 ? "/a" : "/b") + name);
  }
  // Which writer creates the library first depends on timing, so the race is run four times, each
  // time from no library at all, candidate index included.
  for (int round = 0; round < 4; ++round) {
    for (const char* suffix : {"", "-wal", "-shm", ".candidates"}) fs::remove(db_ + suffix);
    const pid_t a = cli::Start({"index", "-q", "-j", "1", "--db", db_, dir_ + "/a"});
    const pid_t b = cli::Start({"index", "-q", "-j", "1", "--db", db_, dir_ + "/b"});
    // Both writers are already running when the first wait begins, so the order of waiting does
    // not matter. Each must exit with 0: neither may give up because the other holds the database.
    for (pid_t pid : {a, b}) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
    EXPECT_EQ(WholeTracks(), 6u) << "round " << round;
  }
}

// A library in a folder this user cannot write (another user's, as a
// read-only mount is to everyone): readers read it, a writer is refused
// with the reason, and nothing calls it damaged. Root writes anywhere, so
// as root the programs run as nobody, with the library root's own.
TEST_F(Writing, ALibraryThatCannotBeWrittenHereIsReadAndNotCalledDamaged) {
  Copies(2);
  ASSERT_EQ(cli::Run({"index", "-q", "--db", db_, music_}).status, 0);
  const cli::RunResult fp = cli::Run({"fingerprint", clip_});
  ASSERT_EQ(fp.status, 0);
  // The query is handed over as a fingerprint document, which match accepts in place of an audio
  // file.
  cli::WriteFile(dir_ + "/clip.xml", fp.out);
  const std::string shared = dir_ + "/shared";
  fs::create_directories(shared);
  fs::copy_file(db_, shared + "/library.sqlite");
  fs::copy_file(db_ + ".candidates", shared + "/library.sqlite.candidates");
  const std::string db = shared + "/library.sqlite";
  std::string program = cli::ProgramPath();
  std::vector<std::string> prefix;
  if (getuid() == 0) {
    program = "/usr/bin/setpriv";
    if (!fs::exists(program)) GTEST_SKIP() << "no " << program;
    prefix = {"--reuid=65534", "--regid=65534", "--clear-groups", cli::ProgramPath()};
    // As nobody the program needs to read the files and pass through the folders, so those rights
    // are added; write permission is not, and that makes the folder unwritable for it. The
    // iterator does not visit dir_ itself, which is why it is treated separately below.
    for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
      const fs::perms exec = entry.is_directory() ? fs::perms::others_exec : fs::perms::none;
      fs::permissions(entry.path(), fs::perms::others_read | exec, fs::perm_options::add);
    }
    fs::permissions(dir_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  } else {
    fs::permissions(shared + "/library.sqlite", fs::perms::owner_write, fs::perm_options::remove);
    // Without write permission on the folder SQLite cannot create its "-wal", "-shm" or journal
    // files beside the library, so protecting the file alone would not be the same case.
    fs::permissions(shared, fs::perms::owner_write, fs::perm_options::remove);
  }
  // As root the command becomes setpriv with its options, then brenn, then the arguments;
  // otherwise the prefix is empty and brenn runs directly.
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return cli::Run(args, "", 60, program);
  };
  cli::RunResult r = run({"match", "--db", db, dir_ + "/clip.xml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" match "), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");  // the candidate index is used
  r = run({"duplicates", "--db", db});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("group 1: 2 files"), std::string::npos) << r.out;
  r = run({"index", "-q", "--db", db, music_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write the library here"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("damaged"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(db + "-wal"));
  EXPECT_FALSE(fs::exists(db + "-shm"));
  // TearDown can delete the files in this folder only if the folder is writable again.
  fs::permissions(shared, fs::perms::owner_all, fs::perm_options::add);
}

TEST_F(Writing, ADurationThatIsNotAFiniteNumberIsRefusedPlainly) {
  Library library;
  std::string error;
  ASSERT_TRUE(library.Open(db_, Library::Mode::kWrite, &error)) << error;
  TrackFacts facts;
  facts.path = dir_ + "/track.flac";
  const std::string document = fixture::Document(std::vector<FeatureBlock>(20));
  // Both values must be refused with the same plain message, and the library object must stay
  // usable: the addition after the loop goes through the same one.
  for (double duration : {double(NAN), double(INFINITY)}) {
    facts.durationS = duration;
    EXPECT_FALSE(library.AddDocument(facts, document, TrackSummaryColumns(), &error));
    EXPECT_EQ(error, "the duration is not a finite number of seconds");
  }
  facts.durationS = 0;  // the document's
  EXPECT_TRUE(library.AddDocument(facts, document, TrackSummaryColumns(), &error)) << error;
}

}  // namespace
