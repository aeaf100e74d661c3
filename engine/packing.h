// The module's packing of its stored feature blocks into the document's
// DATA, with the scrambling and trailer of format/packing.h.
#pragma once

#include <cstdint>

#include "format/packing.h"

// Packed block b of blockData into out (kPackedBlockBytes bytes), given value
// 63 of block TrailerSourceBlock(b).
void PackBlock(const uint8_t* block, uint64_t b, float sourceTempo, uint8_t* out);

// Packs floor(length / 320) blocks of blockData (blockCount blocks of 316 bytes).
void PackBlocks(const uint8_t* blockData, uint32_t blockCount, uint8_t* destination,
                uint32_t length);

struct FeatureExtractor;

// Packs the extractor's blocks first .. first + count - 1 to destination,
// 320 bytes each, as they stand at offset 320 * first of PackOutput's whole
// output. Returns kEngineOk, or kEngineBadFormat (nothing written) when those
// blocks do not all exist or destination is null.
int32_t PackOutputBlocks(const FeatureExtractor* extractor, uint32_t first, uint32_t count,
                         uint8_t* destination);
