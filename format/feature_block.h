// One feature block: 79 single-precision values in four sections.
#pragma once

#include <cstdint>

constexpr uint32_t kBlockValues = 79;
constexpr uint32_t kBlockBytes = kBlockValues * 4;  // 316
// A packed block: the scrambled block, three zero bytes and the trailer byte
// (engine/packing.h).
constexpr uint32_t kPackedBlockBytes = kBlockBytes + 4;  // 320

// First value of each section.
constexpr uint32_t kSection1 = 0;   // cepstral summary and modulation, 22 values
constexpr uint32_t kSection2 = 22;  // onset events, 21 values
constexpr uint32_t kSection3 = 43;  // pitch-class summary, 20 values
constexpr uint32_t kSection4 = 63;  // tempo (63..68) and onset regularity (69..78)

struct FeatureBlock {
  float values[kBlockValues];
};
static_assert(sizeof(FeatureBlock) == kBlockBytes, "a feature block is 316 bytes");
