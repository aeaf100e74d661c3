// The tracks of the library and candidate-index seeds (library_seeds.cpp)
// and the clip the library_database target matches against them: three
// short tracks, the third a copy of the first, so that a seed library gives
// a match and a group of duplicates.
#pragma once

#include <vector>

#include "format/feature_block.h"
#include "tests/cli/fingerprint_fixture.h"

namespace seeds {

inline std::vector<std::vector<FeatureBlock>> Tracks() {
  std::vector<FeatureBlock> other = fixture::VaryingBlocks(28);
  for (FeatureBlock& b : other)
    for (float& v : b.values) v = -0.5f * v + 1.0f;
  const std::vector<FeatureBlock> first = fixture::VaryingBlocks(24);
  return {first, other, first};
}

// Blocks 6 to 17 of the first track.
inline std::vector<FeatureBlock> Clip() {
  const std::vector<FeatureBlock> first = fixture::VaryingBlocks(24);
  return std::vector<FeatureBlock>(first.begin() + 6, first.begin() + 18);
}

}  // namespace seeds
