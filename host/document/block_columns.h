// The names and meanings of the 79 values of a feature block, and its four
// sections: the one table that decode, compare and plot share. The table
// itself is format/block_values.h, shared with the module's producers.
#pragma once

#include <cstdint>

#include "format/block_values.h"

namespace brenn {

using BlockColumn = BlockValueInfo;     // name, meaning, unit, section
using BlockSection = BlockSectionInfo;  // name, first value, count

inline constexpr const BlockColumn (&kBlockColumns)[kBlockValues] = kBlockValueTable;
inline constexpr const BlockSection (&kBlockSections)[4] = kBlockSectionTable;

// The section holding value index (0..78), as an index into kBlockSections.
uint32_t SectionOfValue(uint32_t index);

}  // namespace brenn
