#include "engine/packing.h"

#include <cstring>

#include "engine/extractor.h"
#include "engine/session.h"

namespace {

// The low 8 bits of the integer part of value 63 (truncated toward zero).
uint8_t TrailerValue(const uint8_t* block) {
  float tempo;
  std::memcpy(&tempo, block + 4 * kSection4, sizeof tempo);
  // Value 63 is 0 or a tempo below 330; anything unrepresentable counts as 0.
  if (!(tempo > -2147483648.0f && tempo < 2147483648.0f)) return 0;
  return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(tempo)));
}

}  // namespace

void PackBlocks(const uint8_t* blockData, uint32_t blockCount, uint8_t* destination,
                uint32_t length) {
  uint32_t keyPosition = 0;  // also the block whose value 63 feeds the trailer
  for (uint32_t b = 0; b < blockCount && static_cast<uint64_t>(b + 1) * kPackedBlockBytes <= length;
       ++b) {
    uint8_t* out = destination + static_cast<size_t>(b) * kPackedBlockBytes;
    ScrambleBlockBytes(blockData + static_cast<size_t>(b) * kBlockBytes, out);
    out[kBlockBytes] = 0;
    out[kBlockBytes + 1] = 0;
    out[kBlockBytes + 2] = 0;
    const uint8_t t = TrailerValue(blockData + static_cast<size_t>(keyPosition) * kBlockBytes);
    out[kBlockBytes + 3] = static_cast<uint8_t>(t ^ static_cast<uint8_t>(kTrailerKey[keyPosition]));
    ++keyPosition;
    if (kTrailerKey[keyPosition] == '\0') keyPosition = 0;
  }
}

uint32_t OutputSize(const FeatureExtractor* extractor) {
  if (extractor == nullptr || extractor->session == nullptr) return 0;
  const uint64_t n = extractor->session->blockDataSize;
  const uint64_t size = n + n / kBlockValues;  // 320 bytes per block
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
