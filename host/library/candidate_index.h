// The candidate step of the library: a nearest-neighbour index (hnswlib's
// HNSW graph) over short vectors made from feature blocks, so that a clip
// is compared in full only with the few tracks whose blocks lie near its own.
//
// A block becomes a vector in three steps: every value is scaled robustly
// (its median taken off, divided by 1.4826 times its median absolute
// deviation, as brenn compare scales the values of a pair, but learned once
// over the whole library), clipped to +-3 spreads, and projected onto the
// library's first kCandidateDims principal axes. Every kCandidateStride-th
// block of a track past its warm-up blocks goes into the graph; a query
// searches with every block of the clip, so one in kCandidateStride of them
// lines up with an indexed block whatever the clip's offset.
//
// The index lives in one file beside the database. It records the library
// it was built for, the highest track id it covers and the count and a
// content hash of the rows up to that id (CandidateCoverage); tracks added
// later are not in it (the library compares them in full), and an index
// whose rows are not the database's (a database restored from a backup, or
// changed behind it) is not used at all. A saved index is read
// back through a memory map and checked whole before it is used: its
// checksum, and every offset, count and element id the search follows, so
// that a damaged or foreign file is refused with a reason instead of
// steering the search out of the mapping. Opening it costs one pass over
// the file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "format/feature_block.h"

namespace brenn {

constexpr int kCandidateDims = 16;
constexpr size_t kCandidateStride = 4;

// How blocks become vectors; learned from a sample of the library's blocks.
struct VectorScaling {
  float median[kBlockValues] = {};
  float spread[kBlockValues] = {};
  float centre[kBlockValues] = {};  // mean of the scaled, clipped values
  float axes[kCandidateDims][kBlockValues] = {};
};

// Robust scaling and principal axes of the sample (at least one block).
VectorScaling LearnScaling(const std::vector<FeatureBlock>& sample);
void BlockVector(const VectorScaling& scaling, const FeatureBlock& block, float out[kCandidateDims]);
// The blocks of a track that go into the index.
std::vector<uint32_t> IndexedBlocks(size_t blockCount);

// The file, version kCandidateFileVersion, in the machine's byte order:
//   CandidateFileHeader, zero-padded to a multiple of 64 bytes;
//   the level-0 records of the elements (hnswlib's layout), elements *
//     sizeDataPerElement bytes, zero-padded to a multiple of 64: per element a
//     uint32 neighbour count, maxM0 uint32 neighbour ids, kCandidateDims
//     floats at offsetData and the size_t label (track << 20 | block) at
//     labelOffset;
//   per element a uint32 byte count, then its upper-level link lists, one
//     per level above 0, each a uint32 neighbour count and maxM uint32 ids;
//   the uint64 CandidateChecksum of every byte before it.
// A file of another version is refused (brenn index rebuilds it).
constexpr uint32_t kCandidateFileVersion = 3;
constexpr char kCandidateFileMagic[8] = {'B', 'R', 'N', 'C', 'A', 'N', 'D', '1'};

struct CandidateFileHeader {
  char magic[8];
  uint32_t version;
  uint32_t dims;    // kCandidateDims
  uint32_t stride;  // kCandidateStride
  uint32_t pad;
  char libraryId[32];    // NUL-padded (a library's id has 32 characters)
  uint64_t coveredRows;  // CandidateCoverage's rows and rowHash
  uint64_t coveredHash;
  int64_t coveredMaxId;
  uint64_t elements;
  uint64_t sizeDataPerElement, labelOffset, offsetData, maxM, maxM0, M, efConstruction;
  int64_t maxLevel;  // the entry point's level; -1 for an empty graph
  uint64_t enterPoint;
  double mult;
  uint64_t linkBytes;  // bytes of the upper-level link lists after the level-0 records
  VectorScaling scaling;
};

// The checksum of a candidate file: XXH64 with seed 0 over the bytes.
uint64_t CandidateChecksum(const void* data, size_t size);
// Rewrites the checksum at the end of a candidate file's bytes to match the
// bytes before it. For tests and the fuzz target, which damage files on
// purpose and want to reach the checks behind the checksum.
void SealCandidateFile(std::string* bytes);

// What of the library an index was built from: the library's id, the
// highest track id it covers, and the number and a hash of the rows up to
// that id (host/library/library_candidates.cpp computes them; the same rows
// give the same hash). An index is used only while all four agree with the
// database.
struct CandidateCoverage {
  std::string libraryId;
  int64_t maxId = 0;
  uint64_t rows = 0;
  uint64_t rowHash = 0;
};

struct CandidateHit {
  int64_t trackId = 0;
  uint32_t block = 0;
  float distance = 0;  // squared distance between the vectors
};

class CandidateIndex {
 public:
  CandidateIndex();
  ~CandidateIndex();
  CandidateIndex(const CandidateIndex&) = delete;
  CandidateIndex& operator=(const CandidateIndex&) = delete;

  // Building: Start once, AddTrack from any number of threads, then Save.
  void Start(const VectorScaling& scaling, size_t capacity);
  void AddTrack(int64_t trackId, const std::vector<FeatureBlock>& blocks);
  // Written under a temporary name beside path and renamed into place.
  bool Save(const std::string& path, const CandidateCoverage& coverage, std::string* error);

  // Reading a saved index (read-only afterwards; Nearest may be called from
  // several threads at once). A file that is not a whole, consistent index
  // of this version is refused with "PATH: reason" in *error and leaves the
  // object empty (Ready() false); errno is ENOENT when the file is missing.
  bool Load(const std::string& path, std::string* error);

  // Drops the index (Ready() turns false).
  void Clear() { Release(); }
  bool Ready() const { return graph_ != nullptr; }
  const VectorScaling& Scaling() const { return scaling_; }
  const CandidateCoverage& Coverage() const { return coverage_; }
  const std::string& LibraryId() const { return coverage_.libraryId; }
  int64_t CoveredMaxId() const { return coverage_.maxId; }
  size_t Size() const;
  // The k indexed blocks nearest to the block, nearest first.
  std::vector<CandidateHit> Nearest(const FeatureBlock& block, size_t k) const;

 private:
  struct Graph;
  void Release();

  VectorScaling scaling_;
  CandidateCoverage coverage_;
  std::unique_ptr<Graph> graph_;
  void* map_ = nullptr;
  size_t mapSize_ = 0;
};

// Search breadth of a query (hnswlib's ef).
constexpr size_t kCandidateSearchBreadth = 96;

}  // namespace brenn
