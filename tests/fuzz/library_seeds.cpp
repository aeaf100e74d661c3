// Writes the seeds of the candidate_index and library_database targets into
// CORPUS/candidate_index/ and CORPUS/library_database/:
//   library_seeds CORPUS
// A library of the seed tracks (as the library writes it, in WAL mode, and
// the same in rollback-journal mode with small pages), its candidate index, an index of more
// tracks (so that the graph has upper levels) and an index of no tracks.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "host/library/candidate_index.h"
#include "host/library/library.h"
#include "tests/fuzz/library_seed_tracks.h"

namespace {

namespace fs = std::filesystem;
using namespace brenn;

int Fail(const std::string& what) {
  std::fprintf(stderr, "library_seeds: %s\n", what.c_str());
  return 1;
}

bool WriteLibrary(const std::string& db, std::string* error) {
  Library library;
  if (!library.Open(db, Library::Mode::kWrite, error)) return false;
  const auto tracks = seeds::Tracks();
  for (size_t t = 0; t < tracks.size(); ++t) {
    TrackFacts facts;
    facts.path = "/music/track-" + std::to_string(t) + ".flac";
    facts.size = 1000 + int64_t(t);
    facts.format = "FLAC";
    facts.inputRate = facts.rate = 22050;
    facts.channels = 2;
    facts.durationS = double(tracks[t].size()) * 64.0 * 128.0 / 11025.0;
    if (!library.AddDocument(facts, fixture::Document(tracks[t]), TrackSummaryColumns(), error)) return false;
  }
  return library.RebuildCandidates(1, error);
}

// Random tracks of 40 blocks: about 9 elements each.
bool WriteIndex(const std::string& path, size_t trackCount, std::string* error) {
  std::mt19937_64 random(5);
  std::normal_distribution<float> normal;
  std::vector<std::vector<FeatureBlock>> tracks(trackCount, std::vector<FeatureBlock>(40));
  std::vector<FeatureBlock> sample = seeds::Tracks()[0];
  for (auto& t : tracks)
    for (FeatureBlock& b : t)
      for (float& v : b.values) v = normal(random);
  for (const auto& t : tracks) sample.insert(sample.end(), t.begin(), t.end());
  CandidateIndex index;
  index.Start(LearnScaling(sample), trackCount * 10 + 1);
  for (size_t t = 0; t < trackCount; ++t) index.AddTrack(int64_t(t + 1), tracks[t]);
  return index.Save(path, {"seed-library", int64_t(trackCount), 0, 0}, error);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: library_seeds CORPUS");
  const std::string corpus = argv[1];
  const std::string work = fs::temp_directory_path() / ("brenn-library-seeds-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::string error;
  const std::string db = work + "/library.sqlite";
  if (!WriteLibrary(db, &error)) return Fail(error);
  const std::string indexes = corpus + "/candidate_index/", libraries = corpus + "/library_database/";
  fs::copy_file(db + ".candidates", indexes + "seed-3-tracks.candidates", fs::copy_options::overwrite_existing);
  if (!WriteIndex(indexes + "seed-12-tracks.candidates", 12, &error) ||
      !WriteIndex(indexes + "seed-empty.candidates", 0, &error))
    return Fail(error);
  fs::copy_file(db, libraries + "seed-3-tracks-wal.sqlite", fs::copy_options::overwrite_existing);
  sqlite3* handle = nullptr;
  if (sqlite3_open(db.c_str(), &handle) != SQLITE_OK ||
      sqlite3_exec(handle, "PRAGMA journal_mode=DELETE; PRAGMA page_size=512; VACUUM;", nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(sqlite3_errmsg(handle));
  sqlite3_close(handle);
  fs::copy_file(db, libraries + "seed-3-tracks-rollback.sqlite", fs::copy_options::overwrite_existing);
  fs::remove_all(work);
  return 0;
}
