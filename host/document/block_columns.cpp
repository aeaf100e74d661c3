/*
 * Turns SectionOf's one-based section number into an index into kBlockSections.
 */
#include "host/document/block_columns.h"

namespace brenn {

uint32_t SectionOfValue(uint32_t index) { return SectionOf(index) - 1; }

}  // namespace brenn
