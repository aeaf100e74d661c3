// Scrambling of feature blocks into 320-byte packed blocks, and back, and the
// trailer byte of each packed block. The seed and the trailer key are shared
// by every packer and every reader; hosts check packed blocks with the same
// functions the module packs them with (engine/packing.h).
#pragma once

#include <cstdint>

#include "format/block_values.h"
#include "format/feature_block.h"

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

// One counter is both the trailer key position and the block whose value 63
// (kTempoSlowBpm) feeds the trailer, so packed block b takes value 63 of
// block b mod 33.
constexpr uint64_t TrailerSourceBlock(uint64_t block) { return block % kTrailerKeyLength; }

// The low 8 bits of the integer part (truncated toward zero) of a tempo;
// value 63 is 0 or a tempo below 330, and anything not representable as a
// 32-bit integer counts as 0.
inline uint8_t TrailerTempoBits(float tempo) {
  if (!(tempo > -2147483648.0f && tempo < 2147483648.0f)) return 0;
  return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(tempo)));
}

// The last byte of packed block b, given value 63 of block TrailerSourceBlock(b).
inline uint8_t TrailerByte(uint64_t block, float sourceTempo) {
  return static_cast<uint8_t>(TrailerTempoBits(sourceTempo) ^
                              static_cast<uint8_t>(kTrailerKey[TrailerSourceBlock(block)]));
}
