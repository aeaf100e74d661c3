/*
 * Gives a value's section as one less than SectionOf returns.
 */
#include "tools/block_columns.h"

uint32_t SectionOfValue(uint32_t index) { return SectionOf(index) - 1; }
