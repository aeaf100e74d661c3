// Scrambling of feature blocks into 320-byte packed blocks, and back.
// The seed and the trailer key are shared by every packer and every reader.
#pragma once

#include <cstdint>

#include "engine/feature_block.h"

constexpr uint8_t kBlockScrambleSeed = 0x5B;
// 33 single-byte characters, none of them 0.
constexpr char kTrailerKey[] = "brenn-feature-trailer-key-v3.1:Qx";
static_assert(sizeof(kTrailerKey) == 34, "the trailer key has 33 characters");
constexpr uint32_t kTrailerKeyLength = 33;

// XOR with the running value seed + i(i-1)/2; its own inverse.
inline void ScrambleBlockBytes(const uint8_t* in, uint8_t* out) {
  uint8_t k = kBlockScrambleSeed;
  for (uint32_t i = 0; i < kBlockBytes; ++i) {
    out[i] = static_cast<uint8_t>(in[i] ^ k);
    k = static_cast<uint8_t>(k + i);
  }
}

// Packs floor(length / 320) blocks of blockData (blockCount blocks of 316 bytes).
void PackBlocks(const uint8_t* blockData, uint32_t blockCount, uint8_t* destination,
                uint32_t length);
