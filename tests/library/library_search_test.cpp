// The library's searches on synthetic tracks: an hour-long clip against
// two-hour tracks costs what brenn compare costs, a long repeat still gives
// its runner-up, the candidate index is the same bytes for the same
// library, duplicates fails rather than answer for a library it could not
// read, and a process limit slows the searches and brenn index and
// fingerprint without aborting them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "format/format.h"
#include "host/document/compare.h"
#include "host/library/library.h"
#include "tests/cli/cli_util.h"
#include "tests/cli/fingerprint_fixture.h"
#include "tests/library/synthetic_tracks.h"

namespace {

namespace fs = std::filesystem;
using namespace brenn;

constexpr size_t kHourBlocks = 4845;

std::string Scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("brenn-search-" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// Value statistics of a plausible spread: every value its own scale.
synthetic::BlockStatistics Statistics() {
  synthetic::BlockStatistics s;
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    for (int q = 0; q < 200; ++q) s.sorted[j].push_back(float((q - 100) * 0.01 * (1 + j % 7)));
    s.betweenShare[j] = 0.4;
    s.correlation[j] = 0.9;
  }
  return s;
}

std::vector<FeatureBlock> Slice(const std::vector<FeatureBlock>& track, size_t first, size_t count) {
  return std::vector<FeatureBlock>(track.begin() + long(first), track.begin() + long(first + count));
}

// A library of the tracks, named track-0.flac, track-1.flac, ... in dir.
void Store(Library* library, const std::string& dir, const std::vector<std::vector<FeatureBlock>>& tracks) {
  std::string error;
  for (size_t k = 0; k < tracks.size(); ++k) {
    TrackFacts facts;
    facts.path = dir + "/track-" + std::to_string(k) + ".flac";
    facts.size = 1;
    facts.format = "synthetic";
    facts.inputRate = facts.rate = 44100;
    facts.channels = 2;
    facts.durationS = double(tracks[k].size()) * kBlockHopSeconds;
    ASSERT_TRUE(library->AddDocument(facts, fixture::Document(tracks[k]), TrackSummaryColumns(), &error)) << error;
  }
}

// Two 2-hour tracks, and a third that plays one hour twice.
class LongTracks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(Scratch("long"));
    tracks_ = new std::vector<std::vector<FeatureBlock>>();
    std::mt19937_64 random(7);
    const synthetic::BlockStatistics stats = Statistics();
    tracks_->push_back(synthetic::Track(stats, 2 * kHourBlocks, random));
    tracks_->push_back(synthetic::Track(stats, 2 * kHourBlocks, random));
    std::vector<FeatureBlock> twice = synthetic::Track(stats, kHourBlocks, random);
    twice.insert(twice.end(), twice.begin(), twice.end());
    tracks_->push_back(twice);
    Library library;
    std::string error;
    ASSERT_TRUE(library.Open(*dir_ + "/library.sqlite", Library::Mode::kWrite, &error)) << error;
    Store(&library, *dir_, *tracks_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(fs::path(*dir_).parent_path());
    delete dir_;
    delete tracks_;
  }

  static ClipAnswer Match(const std::vector<FeatureBlock>& clip, double* seconds) {
    Library library;
    std::string error;
    ClipAnswer answer;
    EXPECT_TRUE(library.Open(*dir_ + "/library.sqlite", Library::Mode::kRead, &error)) << error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(library.Match(clip, MatchOptions(), &answer, &error)) << error;
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return answer;
  }

  static std::string* dir_;
  static std::vector<std::vector<FeatureBlock>>* tracks_;
};
std::string* LongTracks::dir_ = nullptr;
std::vector<std::vector<FeatureBlock>>* LongTracks::tracks_ = nullptr;

TEST_F(LongTracks, AnHourLongClipScoresAsCompareDoes) {
  // Every track is compared in full (there is no candidate index): the
  // whole cost is the offset search, once per track, compare's bounded one
  // (the quadratic search took about a minute here; no timing is asserted,
  // the run's time is reported).
  const std::vector<FeatureBlock> clip = Slice((*tracks_)[0], 1000, kHourBlocks);
  double seconds = 0;
  const ClipAnswer answer = Match(clip, &seconds);
  RecordProperty("match_seconds", std::to_string(seconds));
  EXPECT_EQ(answer.tracksCompared, 3u);
  ASSERT_EQ(answer.matches.size(), 3u);
  const TrackMatch& best = answer.matches[0];
  EXPECT_EQ(best.path, *dir_ + "/track-0.flac");
  EXPECT_EQ(best.offsetBlocks, 1000);
  EXPECT_TRUE(best.match);
  EXPECT_FALSE(answer.matches[1].match);
  EXPECT_FALSE(answer.ambiguous);
  // The same score as brenn compare gives the pair.
  for (size_t k = 0; k < tracks_->size(); ++k) {
    const Comparison c = CompareBlocks((*tracks_)[k], clip);
    for (const TrackMatch& m : answer.matches) {
      if (m.path != *dir_ + "/track-" + std::to_string(k) + ".flac") continue;
      EXPECT_EQ(m.similarity, c.similarity) << m.path;
      EXPECT_EQ(m.offsetBlocks, c.offsetBlocks) << m.path;
    }
  }
}

TEST_F(LongTracks, TheOtherPlayOfARepeatIsNamedAndIsNoAmbiguity) {
  const std::vector<FeatureBlock> clip = Slice((*tracks_)[2], 1000 + kHourBlocks, kHourBlocks / 2);
  double seconds = 0;
  const ClipAnswer answer = Match(clip, &seconds);
  ASSERT_FALSE(answer.matches.empty());
  const TrackMatch& best = answer.matches[0];
  EXPECT_EQ(best.path, *dir_ + "/track-2.flac");
  EXPECT_EQ(best.offsetBlocks, 1000);  // of two equal plays, the earlier
  ASSERT_TRUE(best.hasRepeat);
  EXPECT_EQ(best.repeatSimilarity, best.similarity);
  EXPECT_DOUBLE_EQ(best.repeatOffsetS, double(1000 + kHourBlocks) * kBlockHopSeconds);
  EXPECT_TRUE(best.match);
  EXPECT_FALSE(answer.ambiguous);
  // The runner-up is no play of the music.
  if (best.hasRunnerUp) {
    for (long play : {1000L, 1000L + long(kHourBlocks)})
      EXPECT_GE(std::abs(best.runnerUpOffsetS / kBlockHopSeconds - double(play)), 1.5);
  }
}

// --- a small library of tracks and copies of them ---

class SmallTracks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = Scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    db_ = dir_ + "/library.sqlite";
    std::mt19937_64 random(11);
    const synthetic::BlockStatistics stats = Statistics();
    std::vector<std::vector<FeatureBlock>> tracks;
    for (int k = 0; k < 40; ++k) tracks.push_back(synthetic::Track(stats, 200 + size_t(random() % 100), random));
    for (int k = 0; k < 4; ++k) tracks.push_back(tracks[size_t(k) * 3]);  // four copies
    Library library;
    std::string error;
    ASSERT_TRUE(library.Open(db_, Library::Mode::kWrite, &error)) << error;
    Store(&library, dir_, tracks);
    ASSERT_TRUE(library.RebuildCandidates(8, &error)) << error;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  std::string dir_, db_;
};

TEST_F(SmallTracks, TwoRebuildsGiveTheSameIndexBytes) {
  const std::string first = cli::ReadFile(db_ + ".candidates");
  ASSERT_GT(first.size(), 10000u);
  Library library;
  std::string error;
  ASSERT_TRUE(library.Open(db_, Library::Mode::kWrite, &error)) << error;
  for (int threads : {8, 1}) {
    ASSERT_TRUE(library.RebuildCandidates(threads, &error)) << error;
    EXPECT_TRUE(cli::ReadFile(db_ + ".candidates") == first) << threads << " threads built other bytes";
  }
}

TEST_F(SmallTracks, DuplicatesFailsWithTheReasonOnATrackItCannotRead) {
  cli::RunResult r = cli::Run({"duplicates", "--db", db_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("group 4: 2 files"), std::string::npos) << r.out;
  Sql("UPDATE tracks SET blocks = x'0102' WHERE id = 7");
  // With the candidate index the track is read to find pairs; without it,
  // to score them.
  for (bool indexed : {true, false}) {
    if (!indexed) fs::remove(db_ + ".candidates");
    r = cli::Run({"duplicates", "--db", db_, "-j", "4"});
    EXPECT_EQ(r.status, 1) << (indexed ? "indexed: " : "not indexed: ") << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("damaged block list"), std::string::npos) << r.err;
    Library library;
    std::string error;
    std::vector<DuplicateGroup> groups;
    ASSERT_TRUE(library.Open(db_, Library::Mode::kRead, &error)) << error;
    EXPECT_FALSE(library.Duplicates(DuplicateOptions(), &groups, &error));
    EXPECT_NE(error.find("damaged block list"), std::string::npos) << error;
  }
}

// Runs the program with args as a process that may start no thread: root
// is not held to the limit, so as root it runs as nobody (what it reads
// must be readable to nobody). Skipped without setpriv or prlimit.
bool RunUnderProcessLimit(std::vector<std::string> args, cli::RunResult* result) {
  args.insert(args.begin(), {"--nproc=1", cli::ProgramPath()});
  std::string program = "/usr/bin/prlimit";
  if (getuid() == 0) {
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
    program = "/usr/bin/setpriv";
  }
  if (!fs::exists(program) || !fs::exists("/usr/bin/prlimit")) return false;
  // LeakSanitizer's check at exit needs a thread of its own (the runs
  // without the limit keep it).
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string saved = asan != nullptr ? asan : "";
  setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
  *result = cli::Run(args, "", 120, program);
  if (asan != nullptr) setenv("ASAN_OPTIONS", saved.c_str(), 1);
  else unsetenv("ASAN_OPTIONS");
  return true;
}

void OpenToEveryone(const std::string& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add);
  fs::permissions(dir, fs::perms::all, fs::perm_options::add);
}

TEST_F(SmallTracks, UnderAProcessLimitDuplicatesRunsOnTheCallersThread) {
  const cli::RunResult free = cli::Run({"duplicates", "--db", db_, "-j", "64"});
  ASSERT_EQ(free.status, 0) << free.err;
  OpenToEveryone(dir_);
  cli::RunResult limited;
  if (!RunUnderProcessLimit({"duplicates", "--db", db_, "-j", "64"}, &limited)) GTEST_SKIP() << "no setpriv or prlimit";
  EXPECT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(limited.out, free.out);
}

// brenn index and brenn fingerprint at their default -j (a worker per core,
// each reading ahead on a thread of its own while there are cores to spare)
// do all their work on the one thread they have.
TEST(ProcessLimit, IndexAndFingerprintRunOnTheCallersThread) {
  const std::string dir = Scratch("limit");
  fs::create_directories(dir + "/music");
  for (const char* name : {"piano-greensleeves-12s.ogg", "electronic-dance-12s.ogg"})
    fs::copy_file(cli::SamplePath(name), dir + "/music/" + name);
  const cli::RunResult free = cli::Run({"fingerprint", dir + "/music"});
  ASSERT_EQ(free.status, 0) << free.err;
  OpenToEveryone(dir);
  cli::RunResult fingerprint, index;
  if (!RunUnderProcessLimit({"fingerprint", dir + "/music"}, &fingerprint) ||
      !RunUnderProcessLimit({"index", "-q", "--db", dir + "/library.sqlite", dir + "/music"}, &index))
    GTEST_SKIP() << "no setpriv or prlimit";
  EXPECT_EQ(fingerprint.status, 0) << fingerprint.err;
  EXPECT_EQ(cli::WithoutTimes(fingerprint.out), cli::WithoutTimes(free.out));
  EXPECT_EQ(index.status, 0) << index.err;
  Library library;
  std::string error;
  size_t tracks = 0;
  ASSERT_TRUE(library.Open(dir + "/library.sqlite", Library::Mode::kRead, &error)) << error;
  ASSERT_TRUE(library.TrackCount(&tracks, &error)) << error;
  EXPECT_EQ(tracks, 2u);
  EXPECT_EQ(library.CandidateNote(), "");
  fs::remove_all(dir);
}

}  // namespace
