/*
 * Turns stored 316-byte feature blocks into 320-byte packed blocks, either from one contiguous
 * array or from a session's linked chunks. Both routes look up the tempo of the trailer's source
 * block and hand it to PackBlock, so they give the same bytes for the same blocks. The extractor
 * is only read, and the size query and range checks come before anything is written.
 */
#include "engine/packing.h"

#include <cstring>

#include "engine/extractor.h"
#include "engine/session.h"

namespace {

// Value 63 of a stored feature block.
float TempoOf(const uint8_t* block) {
  float tempo;
  // Copied out bytewise because a byte pointer need not be aligned for a float; value 63 starts at
  // byte 252.
  std::memcpy(&tempo, block + 4 * kTempoSlowBpm, sizeof tempo);
  return tempo;
}

// Every trailer takes its tempo from one of the first 33 blocks: all of them
// in the session's first chunk.
static_assert(kChunkBlocks >= kTrailerKeyLength, "the trailer's blocks share the first chunk");

}  // namespace

void PackBlock(const uint8_t* block, uint64_t b, float sourceTempo, uint8_t* out) {
  ScrambleBlockBytes(block, out);
  out[kBlockBytes] = 0;
  out[kBlockBytes + 1] = 0;
  out[kBlockBytes + 2] = 0;
  out[kBlockBytes + 3] = TrailerByte(b, sourceTempo);
}

void PackBlocks(const uint8_t* blockData, uint32_t blockCount, uint8_t* destination,
                uint32_t length) {
  // The product is 64-bit so it cannot wrap, and a partial last block is left out: length 700
  // packs two blocks.
  for (uint32_t b = 0; b < blockCount && static_cast<uint64_t>(b + 1) * kPackedBlockBytes <= length;
       ++b) {
    const uint8_t* source = blockData + static_cast<size_t>(TrailerSourceBlock(b)) * kBlockBytes;
    PackBlock(blockData + static_cast<size_t>(b) * kBlockBytes, b, TempoOf(source),
              destination + static_cast<size_t>(b) * kPackedBlockBytes);
  }
}

uint32_t OutputSize(const FeatureExtractor* extractor) {
  if (extractor == nullptr || extractor->session == nullptr) return 0;
  const uint64_t n = extractor->session->blockDataSize;
  // Each 316 stored bytes add 4, so two blocks give 632 + 8 = 640.
  const uint64_t size = n + n / kBlockValues;  // kPackedBlockBytes per block
  // Block growth keeps this within 32 bits; a larger size is never reported.
  return size <= UINT32_MAX ? static_cast<uint32_t>(size) : 0;
}

int32_t PackOutputBlocks(const FeatureExtractor* extractor, uint32_t first, uint32_t count,
                         uint8_t* destination) {
  if (extractor == nullptr || extractor->session == nullptr) return kEngineBadFormat;
  const ExtractorSession* s = extractor->session;
  const uint32_t stored = s->blockDataSize / kBlockBytes;
  // Comparing with stored - first avoids the wrap that first + count could have.
  if (first > stored || count > stored - first) return kEngineBadFormat;
  if (count == 0) return kEngineOk;
  if (destination == nullptr) return kEngineBadFormat;
  // Walked once to the first block, then chunk by chunk.
  const BlockChunk* chunk = s->firstChunk;
  for (uint32_t i = first / kChunkBlocks; i > 0; --i) chunk = chunk->next;
  for (uint32_t b = first; b < first + count; ++b) {
    const uint32_t slot = b % kChunkBlocks;
    // When first itself opens a chunk, the walk above has already reached it, so advancing again
    // would skip a chunk.
    if (slot == 0 && b != first) chunk = chunk->next;
    // The source index stays below 33, so the first chunk always holds it: block 35 reads block 2.
    const uint8_t* source =
        s->firstChunk->values + static_cast<size_t>(TrailerSourceBlock(b)) * kBlockBytes;
    PackBlock(chunk->values + static_cast<size_t>(slot) * kBlockBytes, b, TempoOf(source),
              destination + static_cast<size_t>(b - first) * kPackedBlockBytes);
  }
  return kEngineOk;
}

int32_t PackOutput(const FeatureExtractor* extractor, uint8_t* destination, uint32_t length) {
  if (extractor == nullptr || extractor->session == nullptr) return kEngineBadFormat;
  if (extractor->session->blockDataSize == 0) return kEngineBadFormat;
  if (length > OutputSize(extractor)) return kEngineBadFormat;
  // Below 320 bytes no block is written, so a null destination is accepted there.
  if (destination == nullptr && length >= kPackedBlockBytes) return kEngineBadFormat;
  return PackOutputBlocks(extractor, 0, length / kPackedBlockBytes, destination);
}
