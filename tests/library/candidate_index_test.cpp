// The candidate index file as the library meets it: a saved index loads and
// finds its own blocks; a damaged one (any byte, any offset, count or id the
// search follows) is refused with a reason and never steers a search out of
// the file; and a library beside a damaged index answers in full and gets a
// sound index back from the next brenn index.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/library/candidate_index.h"
#include "host/library/library.h"
#include "tests/cli/cli_util.h"
#include "tests/cli/fingerprint_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace brenn;

std::string Scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("brenn-candidates-" + std::to_string(getpid())) / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

// Tracks of independent Gaussian values, each track around its own levels.
std::vector<std::vector<FeatureBlock>> RandomTracks(size_t tracks, size_t blocks, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<FeatureBlock>> out(tracks, std::vector<FeatureBlock>(blocks));
  for (auto& track : out) {
    float level[kBlockValues];
    for (float& l : level) l = 2 * normal(random);
    for (FeatureBlock& b : track)
      for (uint32_t j = 0; j < kBlockValues; ++j) b.values[j] = level[j] + normal(random);
  }
  return out;
}

size_t Align(size_t n) { return (n + 63) / 64 * 64; }

// Where the parts of a saved file lie, read off its header.
struct FileMap {
  CandidateFileHeader header;
  size_t level0 = 0;  // the first level-0 record
  size_t links = 0;   // the first upper-level byte count
  size_t Record(size_t element) const { return level0 + element * size_t(header.sizeDataPerElement); }
};

FileMap MapOf(const std::string& bytes) {
  FileMap m;
  std::memcpy(&m.header, bytes.data(), sizeof m.header);
  m.level0 = Align(sizeof(CandidateFileHeader));
  m.links = m.level0 + Align(size_t(m.header.elements) * size_t(m.header.sizeDataPerElement));
  return m;
}

template <typename T>
void Put(std::string* bytes, size_t at, T value) {
  std::memcpy(&(*bytes)[at], &value, sizeof value);
}
template <typename T>
T Get(const std::string& bytes, size_t at) {
  T value;
  std::memcpy(&value, &bytes[at], sizeof value);
  return value;
}

// A saved index of 40 random tracks (about 2,000 elements, so that the graph
// has upper levels) and its tracks.
class SavedIndex : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(Scratch("saved"));
    tracks_ = new std::vector<std::vector<FeatureBlock>>(RandomTracks(40, 200, 7));
    std::vector<FeatureBlock> sample;
    for (const auto& t : *tracks_) sample.insert(sample.end(), t.begin(), t.begin() + 20);
    CandidateIndex index;
    index.Start(LearnScaling(sample), 40 * IndexedBlocks(200).size());
    for (size_t t = 0; t < tracks_->size(); ++t) index.AddTrack(int64_t(t + 1), (*tracks_)[t]);
    std::string error;
    ASSERT_TRUE(index.Save(*dir_ + "/good.candidates", {"library-7", 40, 0, 0}, &error)) << error;
    bytes_ = new std::string(cli::ReadFile(*dir_ + "/good.candidates"));
  }
  static void TearDownTestSuite() {
    fs::remove_all(fs::path(*dir_).parent_path());
    delete dir_;
    delete tracks_;
    delete bytes_;
  }

  // Loads the bytes as a file; an accepted index is searched with blocks of
  // every track, which must stay within the file (the sanitizer builds see
  // to that) and name indexed blocks.
  static bool Load(const std::string& bytes, std::string* error) {
    const std::string path = *dir_ + "/try.candidates";
    cli::WriteFile(path, bytes);
    CandidateIndex index;
    const bool ok = index.Load(path, error);
    EXPECT_EQ(index.Ready(), ok);
    if (ok) {
      for (size_t t = 0; t < tracks_->size(); t += 7)
        for (const CandidateHit& hit : index.Nearest((*tracks_)[t][33], 8)) EXPECT_GE(hit.distance, 0.0f);
    }
    return ok;
  }

  // The element of the lowest id with an upper level, and its link lists.
  static size_t UpperElement(const std::string& bytes, size_t* at) {
    const FileMap m = MapOf(bytes);
    size_t p = m.links;
    for (size_t i = 0; i < m.header.elements; ++i) {
      const uint32_t size = Get<uint32_t>(bytes, p);
      if (size > 0) {
        *at = p + 4;
        return i;
      }
      p += 4 + size;
    }
    ADD_FAILURE() << "the graph has no upper level";
    return 0;
  }
  static bool HasUpperLevel(const std::string& bytes, size_t element) {
    const FileMap m = MapOf(bytes);
    size_t p = m.links;
    for (size_t i = 0; i < element; ++i) p += 4 + Get<uint32_t>(bytes, p);
    return Get<uint32_t>(bytes, p) > 0;
  }

  static std::string* dir_;
  static std::vector<std::vector<FeatureBlock>>* tracks_;
  static std::string* bytes_;
};
std::string* SavedIndex::dir_ = nullptr;
std::vector<std::vector<FeatureBlock>>* SavedIndex::tracks_ = nullptr;
std::string* SavedIndex::bytes_ = nullptr;

TEST_F(SavedIndex, LoadsWithItsLibraryAndFindsItsOwnBlocks) {
  CandidateIndex index;
  std::string error;
  ASSERT_TRUE(index.Load(*dir_ + "/good.candidates", &error)) << error;
  EXPECT_EQ(index.LibraryId(), "library-7");
  EXPECT_EQ(index.CoveredMaxId(), 40);
  EXPECT_EQ(index.Size(), 40 * IndexedBlocks(200).size());
  EXPECT_GT(MapOf(*bytes_).header.maxLevel, 0) << "the fixture should reach the upper-level checks";
  for (size_t t = 0; t < tracks_->size(); t += 3) {
    const uint32_t block = IndexedBlocks(200)[t % 40];
    const std::vector<CandidateHit> hits = index.Nearest((*tracks_)[t][block], 4);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].trackId, int64_t(t + 1));
    EXPECT_EQ(hits[0].block, block);
    EXPECT_EQ(hits[0].distance, 0.0f);
  }

  // An index of no tracks loads and finds nothing.
  CandidateIndex empty;
  empty.Start(index.Scaling(), 1);
  ASSERT_TRUE(empty.Save(*dir_ + "/empty.candidates", {"library-0", 0, 0, 0}, &error)) << error;
  CandidateIndex back;
  ASSERT_TRUE(back.Load(*dir_ + "/empty.candidates", &error)) << error;
  EXPECT_EQ(back.Size(), 0u);
  EXPECT_TRUE(back.Nearest((*tracks_)[0][10], 4).empty());
}

TEST_F(SavedIndex, EveryDamagedOffsetCountOrIdIsRefusedWithItsReason) {
  const FileMap m = MapOf(*bytes_);
  const CandidateFileHeader& h = m.header;
  const size_t elements = size_t(h.elements);
  size_t upperAt = 0;
  const size_t upper = UpperElement(*bytes_, &upperAt);
  // An element without upper levels, for an upper-level link to point at.
  size_t ground = 0;
  while (HasUpperLevel(*bytes_, ground)) ++ground;
  const size_t labelField = offsetof(CandidateFileHeader, labelOffset);

  struct Case {
    const char* name;
    std::function<void(std::string*)> damage;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"another magic", [](std::string* b) { (*b)[3] = 'X'; }, "not a candidate index"},
      {"version 1", [](std::string* b) { Put<uint32_t>(b, offsetof(CandidateFileHeader, version), 1); },
       "another version"},
      {"cut short", [](std::string* b) { b->resize(Align(sizeof(CandidateFileHeader))); }, "too short"},
      {"one byte less", [](std::string* b) { b->erase(b->size() - 9, 1); }, "file size"},
      {"one byte more", [](std::string* b) { b->insert(b->size() - 8, 1, '\0'); }, "file size"},
      {"label offset plus one", [&](std::string* b) { Put<uint64_t>(b, labelField, h.labelOffset + 1); },
       "label offset"},
      {"label offset's high byte", [&](std::string* b) { (*b)[labelField + 7] = 1; }, "label offset"},
      {"label offset past the element",
       [&](std::string* b) { Put<uint64_t>(b, labelField, h.sizeDataPerElement); }, "label offset"},
      {"data offset", [](std::string* b) { Put<uint64_t>(b, offsetof(CandidateFileHeader, offsetData), 0); },
       "data offset"},
      {"element size",
       [&](std::string* b) { Put<uint64_t>(b, offsetof(CandidateFileHeader, sizeDataPerElement), 4); },
       "element size"},
      {"level-0 maximum",
       [&](std::string* b) { Put<uint64_t>(b, offsetof(CandidateFileHeader, maxM0), h.maxM0 * 2); },
       "link counts"},
      {"one element more",
       [&](std::string* b) { Put<uint64_t>(b, offsetof(CandidateFileHeader, elements), h.elements + 1); },
       "file size"},
      {"2^40 elements",
       [](std::string* b) { Put<uint64_t>(b, offsetof(CandidateFileHeader, elements), uint64_t(1) << 40); },
       "more than an index holds"},
      {"entry point past the end",
       [&](std::string* b) { Put<uint64_t>(b, offsetof(CandidateFileHeader, enterPoint), h.elements); },
       "entry point"},
      {"entry point on a lower level",
       [&](std::string* b) { Put<uint64_t>(b, offsetof(CandidateFileHeader, enterPoint), ground); },
       "not on the top level"},
      {"top level 99", [](std::string* b) { Put<int64_t>(b, offsetof(CandidateFileHeader, maxLevel), 99); },
       "top level"},
      {"top level -1", [](std::string* b) { Put<int64_t>(b, offsetof(CandidateFileHeader, maxLevel), -1); },
       "top level"},
      {"level factor", [](std::string* b) { Put<double>(b, offsetof(CandidateFileHeader, mult), NAN); },
       "level factor"},
      {"a spread of 0",
       [](std::string* b) { Put<float>(b, offsetof(CandidateFileHeader, scaling.spread) + 4 * 5, 0.0f); },
       "scaling of value 5"},
      {"level-0 neighbour count",
       [&](std::string* b) { Put<uint32_t>(b, m.Record(5), uint32_t(h.maxM0 + 1)); }, "neighbours on level 0"},
      {"level-0 deletion mark", [&](std::string* b) { (*b)[m.Record(6) + 2] = 1; }, "neighbours on level 0"},
      {"level-0 neighbour id's high byte",
       [&](std::string* b) { (*b)[m.Record(7) + 4 + 3] = char(0x80); }, "links to element"},
      {"level-0 neighbour id one past the end",
       [&](std::string* b) { Put<uint32_t>(b, m.Record(elements - 1) + 4, uint32_t(elements)); },
       "links to element"},
      {"a value not finite",
       [&](std::string* b) { Put<float>(b, m.Record(9) + h.offsetData + 8, INFINITY); }, "not finite"},
      {"upper-level byte count off the list size",
       [&](std::string* b) { Put<uint32_t>(b, upperAt - 4, Get<uint32_t>(*b, upperAt - 4) + 4); },
       "bytes of upper links"},
      {"upper-level byte count past the end",
       [&](std::string* b) { Put<uint32_t>(b, upperAt - 4, 0xFFFFFFF0u); }, "bytes of upper links"},
      {"upper-level neighbour count",
       [&](std::string* b) { Put<uint32_t>(b, upperAt, uint32_t(h.maxM + 1)); }, "neighbours on level 1"},
      {"upper-level neighbour past the end",
       [&](std::string* b) {
         Put<uint32_t>(b, upperAt, 1);
         Put<uint32_t>(b, upperAt + 4, 0xFFFFFFFFu);
       },
       "links to element"},
      {"upper-level neighbour without that level",
       [&](std::string* b) {
         Put<uint32_t>(b, upperAt, 1);
         Put<uint32_t>(b, upperAt + 4, uint32_t(ground));
       },
       "on level 1"},
  };
  ASSERT_TRUE(HasUpperLevel(*bytes_, upper));
  for (const Case& c : cases) {
    std::string damaged = *bytes_;
    c.damage(&damaged);
    std::string error;
    // As damaged: the checksum (or the file's identity) gives it away.
    EXPECT_FALSE(Load(damaged, &error)) << c.name;
    // With the checksum made to match, the structure still does.
    SealCandidateFile(&damaged);
    error.clear();
    EXPECT_FALSE(Load(damaged, &error)) << c.name;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST_F(SavedIndex, RandomDamageNeverCrashesAndIsRefusedUnlessResealed) {
  std::mt19937_64 random(11);
  const FileMap m = MapOf(*bytes_);
  // Most damage goes where the search is steered from: the header and the
  // link lists; the rest anywhere.
  const size_t structure[] = {sizeof(CandidateFileHeader) - sizeof(VectorScaling), m.Record(m.header.elements),
                              bytes_->size()};
  size_t accepted = 0;
  for (int trial = 0; trial < 400; ++trial) {
    std::string damaged = *bytes_;
    const int flips = 1 + int(random() % 4);
    for (int f = 0; f < flips; ++f) {
      const size_t region = random() % 3;
      size_t at = random() % structure[region];
      if (region == 1) at = m.Record(random() % m.header.elements) + random() % m.header.offsetData;
      if (region == 2) at = m.links + random() % (bytes_->size() - m.links);
      damaged[at] = char(damaged[at] ^ char(1 + random() % 255));
    }
    std::string error;
    ASSERT_FALSE(Load(damaged, &error)) << "trial " << trial;
    EXPECT_FALSE(error.empty());
    SealCandidateFile(&damaged);
    if (Load(damaged, &error)) ++accepted;
  }
  // Some damage leaves a sound index (a changed count of covered tracks, a
  // link to another real element); most does not.
  EXPECT_LT(accepted, 400u);
}

// Stores the tracks in the library as DIR/track-N.flac, N counted from first.
void AddTracks(Library* library, const std::string& dir, const std::vector<std::vector<FeatureBlock>>& tracks,
               size_t first = 0) {
  std::string error;
  for (size_t t = 0; t < tracks.size(); ++t) {
    TrackFacts facts;
    facts.path = dir + "/track-" + std::to_string(first + t) + ".flac";
    facts.size = 1;
    facts.format = "synthetic";
    facts.inputRate = facts.rate = 44100;
    facts.channels = 2;
    facts.durationS = double(tracks[t].size()) * 64.0 * 128.0 / 11025.0;
    EXPECT_TRUE(library->AddDocument(facts, fixture::Document(tracks[t]), TrackSummaryColumns(), &error)) << error;
  }
}

// Writes a library of synthetic tracks with its candidate index.
std::string SyntheticLibrary(const std::string& dir, const std::vector<std::vector<FeatureBlock>>& tracks) {
  const std::string db = dir + "/library.sqlite";
  Library library;
  std::string error;
  EXPECT_TRUE(library.Open(db, Library::Mode::kWrite, &error)) << error;
  AddTracks(&library, dir, tracks);
  EXPECT_TRUE(library.RebuildCandidates(2, &error)) << error;
  return db;
}

TEST(DamagedCandidateIndex, TheLibraryAnswersInFullWithANoteAndBrennIndexRebuildsIt) {
  const std::string dir = Scratch("library");
  const auto tracks = RandomTracks(12, 120, 3);
  const std::string db = SyntheticLibrary(dir, tracks);
  const std::string indexPath = db + ".candidates";
  std::string good = cli::ReadFile(indexPath);
  ASSERT_GT(good.size(), 1000u);
  const std::vector<FeatureBlock> clip(tracks[4].begin() + 30, tracks[4].begin() + 80);

  std::string damaged = good;
  damaged[MapOf(good).Record(3) + 5] ^= 0x40;  // a neighbour id's high byte
  cli::WriteFile(indexPath, damaged);
  {
    Library library;
    std::string error;
    ASSERT_TRUE(library.Open(db, Library::Mode::kRead, &error)) << error;
    const std::string note = library.CandidateNote();
    EXPECT_NE(note.find("cannot be used"), std::string::npos) << note;
    EXPECT_NE(note.find("damaged"), std::string::npos) << note;
    ClipAnswer answer;
    ASSERT_TRUE(library.Match(clip, MatchOptions(), &answer, &error)) << error;
    EXPECT_EQ(answer.tracksCompared, tracks.size());
    ASSERT_FALSE(answer.matches.empty());
    EXPECT_EQ(answer.matches[0].path, dir + "/track-4.flac");
    EXPECT_EQ(answer.matches[0].offsetBlocks, 30);
    std::vector<DuplicateGroup> groups;
    ASSERT_TRUE(library.Duplicates(DuplicateOptions(), &groups, &error)) << error;
    EXPECT_EQ(groups.size(), 0u);
  }
  // A run that adds nothing still replaces the damaged index (a directory
  // without audio fails the run, as it fails brenn fingerprint).
  fs::create_directories(dir + "/nothing");
  const cli::RunResult r = cli::Run({"index", "-q", "--db", db, dir + "/nothing"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("nothing: no audio files in this directory"), std::string::npos) << r.err;
  CandidateIndex index;
  std::string error;
  EXPECT_TRUE(index.Load(indexPath, &error)) << error;
  fs::remove_all(fs::path(dir).parent_path());
}

// The index is tied to the rows it was built from: a database restored from
// a backup (its ids given out again to other tracks) or changed behind the
// index leaves the index unused, never trusted, until a writer rebuilds it.
TEST(StaleCandidateIndex, RowsTheIndexWasNotBuiltFromAreComparedInFullUntilARebuild) {
  const std::string dir = Scratch("stale");
  const std::string db = dir + "/library.sqlite";
  const auto tracks = RandomTracks(12, 120, 5);
  const auto later = RandomTracks(1, 120, 9);
  std::string error;
  {
    Library library;
    ASSERT_TRUE(library.Open(db, Library::Mode::kWrite, &error)) << error;
    AddTracks(&library, dir, {tracks.begin(), tracks.begin() + 4});
  }  // closed: the database is one file
  fs::copy_file(db, dir + "/backup.sqlite");
  {
    Library library;
    ASSERT_TRUE(library.Open(db, Library::Mode::kWrite, &error)) << error;
    AddTracks(&library, dir, {tracks.begin() + 4, tracks.end()}, 4);
    ASSERT_TRUE(library.RebuildCandidates(2, &error)) << error;  // covers ids 1 to 12
  }
  // The backup comes back, and two copies of a new recording get ids 5 and 6.
  fs::copy_file(dir + "/backup.sqlite", db, fs::copy_options::overwrite_existing);
  {
    Library library;
    ASSERT_TRUE(library.Open(db, Library::Mode::kWrite, &error)) << error;
    AddTracks(&library, dir + "/new", {later[0], later[0]});
  }
  const std::vector<FeatureBlock> clip(later[0].begin() + 20, later[0].begin() + 90);
  {
    Library library;
    ASSERT_TRUE(library.Open(db, Library::Mode::kRead, &error)) << error;
    const std::string note = library.CandidateNote();
    EXPECT_NE(note.find("does not match the library"), std::string::npos) << note;
    ClipAnswer answer;
    ASSERT_TRUE(library.Match(clip, MatchOptions(), &answer, &error)) << error;
    EXPECT_EQ(answer.tracksCompared, 6u);
    ASSERT_FALSE(answer.matches.empty());
    EXPECT_EQ(answer.matches[0].path.rfind(dir + "/new/track-", 0), 0u) << answer.matches[0].path;
    EXPECT_EQ(answer.matches[0].offsetBlocks, 20);
    std::vector<DuplicateGroup> groups;
    ASSERT_TRUE(library.Duplicates(DuplicateOptions(), &groups, &error)) << error;
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].paths, (std::vector<std::string>{dir + "/new/track-0.flac", dir + "/new/track-1.flac"}));
  }
  // The programs say so; a writer's run rebuilds the index, which is then used.
  const cli::RunResult r = cli::Run({"duplicates", "--db", db});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("brenn duplicates: the candidate index does not match"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("group 1: 2 files"), std::string::npos) << r.out;
  cli::WriteFile(dir + "/no-files.txt", "");
  EXPECT_EQ(cli::Run({"index", "-q", "--db", db, "--files-from", dir + "/no-files.txt"}).status, 0);
  Library library;
  ASSERT_TRUE(library.Open(db, Library::Mode::kRead, &error)) << error;
  EXPECT_EQ(library.CandidateNote(), "");
  ClipAnswer answer;
  ASSERT_TRUE(library.Match(clip, MatchOptions(), &answer, &error)) << error;
  ASSERT_FALSE(answer.matches.empty());
  EXPECT_EQ(answer.matches[0].path.rfind(dir + "/new/track-", 0), 0u) << answer.matches[0].path;
  fs::remove_all(fs::path(dir).parent_path());
}

}  // namespace
