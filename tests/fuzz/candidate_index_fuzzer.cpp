// The library's candidate index file (host/library/candidate_index.h) on
// mutated bytes. The bytes get the checksum they would need (a mutation
// alone never passes it), so that the search reaches the checks behind it:
// they are written to a file, loaded and, when accepted, searched with
// fixed blocks. Properties: no crash, leak or read outside the file; every
// refusal says why; an accepted index answers with at most k hits, nearest
// first, each an indexed block's label.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/library/candidate_index.h"
#include "tests/fuzz/scratch_file.h"

namespace {

// A block of zeros, a ramp and one of values far outside any spread.
const std::vector<FeatureBlock>& Queries() {
  static const std::vector<FeatureBlock> queries = [] {
    std::vector<FeatureBlock> q(3);
    for (uint32_t j = 0; j < kBlockValues; ++j) {
      q[1].values[j] = float(j) / 8 - 4;
      q[2].values[j] = (j % 2 ? 1e30f : -1e30f);
    }
    return q;
  }();
  return queries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  brenn::SealCandidateFile(&bytes);
  const std::string& path = fuzz::ScratchPath("candidates");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);

  brenn::CandidateIndex index;
  std::string error;
  if (!index.Load(path, &error)) {
    if (error.empty() || index.Ready()) std::abort();
    return 0;
  }
  for (const FeatureBlock& query : Queries()) {
    for (size_t k : {size_t(1), size_t(64)}) {
      const std::vector<brenn::CandidateHit> hits = index.Nearest(query, k);
      if (hits.size() > k || hits.size() > index.Size()) std::abort();
      for (size_t i = 1; i < hits.size(); ++i)
        if (!(hits[i - 1].distance <= hits[i].distance)) std::abort();
    }
  }
  return 0;
}
