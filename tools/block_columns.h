// The names and meanings of the 79 values of a feature block, and its four
// sections: the one table that decode, compare and plot share.
#pragma once

#include <cstdint>

#include "engine/feature_block.h"

struct BlockColumn {
  const char* name;     // a stable column name: lower case, digits and "_"
  const char* meaning;  // a few words for people
};

struct BlockSection {
  const char* name;  // e.g. "Cepstrum and modulation"
  uint32_t first;    // first value
  uint32_t count;
};

extern const BlockColumn kBlockColumns[kBlockValues];
extern const BlockSection kBlockSections[4];

// The section holding value index (0..78).
uint32_t SectionOfValue(uint32_t index);
