// The fingerprint library (host/library/library.h) on a mutated database
// file: the bytes become library.sqlite in a scratch folder (without a
// candidate index, so every track is compared in full), which is opened
// read-only as brenn match opens it, matched against a fixed clip and
// searched for duplicates. Properties: no crash, leak or undefined
// behaviour; a refused or failing library says why; answers stay within
// their limits and every similarity is a number.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/library/library.h"
#include "tests/fuzz/library_seed_tracks.h"

namespace {

namespace fs = std::filesystem;

const std::string& ScratchFolder() {
  static const std::string folder = [] {
    char name[] = "/tmp/brenn-library-fuzz-XXXXXX";
    if (mkdtemp(name) == nullptr) std::abort();
    static std::string kept = name;
    std::atexit([] { fs::remove_all(kept); });
    return kept;
  }();
  return folder;
}

// SQLite's companions of the database, left from the last input.
void RemoveCompanions(const std::string& db) {
  for (const char* suffix : {"-wal", "-shm", "-journal", ".candidates"}) unlink((db + suffix).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<FeatureBlock> clip = seeds::Clip();
  const std::string db = ScratchFolder() + "/library.sqlite";
  RemoveCompanions(db);
  FILE* f = std::fopen(db.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  brenn::Library library;
  std::string error;
  if (!library.Open(db, brenn::Library::Mode::kRead, &error)) {
    if (error.empty()) std::abort();
    return 0;
  }
  library.CandidateNote();
  brenn::MatchOptions options;
  options.limit = 3;
  brenn::ClipAnswer answer;
  if (!library.Match(clip, options, &answer, &error) && error.empty()) std::abort();
  if (answer.matches.size() > options.limit) std::abort();
  for (const brenn::TrackMatch& m : answer.matches)
    if (!std::isfinite(m.similarity) || m.match != (m.similarity >= brenn::kMatchThreshold)) std::abort();
  error.clear();
  brenn::DuplicateOptions duplicates;
  std::vector<brenn::DuplicateGroup> groups;
  if (!library.Duplicates(duplicates, &groups, &error) && error.empty()) std::abort();
  for (const brenn::DuplicateGroup& g : groups) {
    if (g.trackIds.size() < 2 || g.paths.size() != g.trackIds.size()) std::abort();
    if (!(g.similarity >= duplicates.threshold)) std::abort();
  }
  return 0;
}
