#include "engine/packing.h"

#include <cstring>

#include "engine/extractor.h"
#include "engine/session.h"

namespace {

// Value 63 of the block at index b of the block data.
float TempoOf(const uint8_t* blockData, uint64_t b) {
  float tempo;
  std::memcpy(&tempo, blockData + static_cast<size_t>(b) * kBlockBytes + 4 * kTempoSlowBpm,
              sizeof tempo);
  return tempo;
}

}  // namespace

void PackBlocks(const uint8_t* blockData, uint32_t blockCount, uint8_t* destination,
                uint32_t length) {
  for (uint32_t b = 0; b < blockCount && static_cast<uint64_t>(b + 1) * kPackedBlockBytes <= length;
       ++b) {
    uint8_t* out = destination + static_cast<size_t>(b) * kPackedBlockBytes;
    ScrambleBlockBytes(blockData + static_cast<size_t>(b) * kBlockBytes, out);
    out[kBlockBytes] = 0;
    out[kBlockBytes + 1] = 0;
    out[kBlockBytes + 2] = 0;
    out[kBlockBytes + 3] = TrailerByte(b, TempoOf(blockData, TrailerSourceBlock(b)));
  }
}

uint32_t OutputSize(const FeatureExtractor* extractor) {
  if (extractor == nullptr || extractor->session == nullptr) return 0;
  const uint64_t n = extractor->session->blockDataSize;
  const uint64_t size = n + n / kBlockValues;  // kPackedBlockBytes per block
  // Block growth keeps this within 32 bits; a larger size is never reported.
  return size <= UINT32_MAX ? static_cast<uint32_t>(size) : 0;
}

int32_t PackOutput(const FeatureExtractor* extractor, uint8_t* destination, uint32_t length) {
  if (extractor == nullptr || extractor->session == nullptr) return kEngineBadFormat;
  const ExtractorSession* s = extractor->session;
  if (s->blockDataSize == 0 || s->blockData == nullptr) return kEngineBadFormat;
  if (length > OutputSize(extractor)) return kEngineBadFormat;
  if (destination == nullptr && length >= kPackedBlockBytes) return kEngineBadFormat;
  PackBlocks(s->blockData, s->blockDataSize / kBlockBytes, destination, length);
  return kEngineOk;
}
