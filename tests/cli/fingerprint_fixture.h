// Fingerprint documents made in the tests from chosen feature blocks, packed
// the way the module packs them (scramble, three zero bytes, trailer byte).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/feature_block.h"
#include "format/packing.h"

namespace fixture {

// Builds whole fingerprint documents from feature blocks picked by a test, so that a command can
// be fed known values without any audio. VaryingBlocks makes the blocks, Pack turns them into
// payload bytes, and DocumentOfPayload wraps those in the XML text as Base64. Document joins the
// last two steps, while DocumentOfPayload alone takes arbitrary bytes, such as a damaged payload.
// The header fields around the payload are fixed.
inline std::string Base64(const std::vector<uint8_t>& data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    const uint32_t n = data.size() - i;
    const uint32_t v = uint32_t(data[i]) << 16 | (n > 1 ? uint32_t(data[i + 1]) << 8 : 0) |
                       (n > 2 ? data[i + 2] : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += n > 1 ? kAlphabet[v >> 6 & 63] : '=';
    out += n > 2 ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// The low byte of the integer part: 300.5 gives 300 and so 44, -9.5 gives -9 and so 247. Outside
// the range of int32_t the cast would be undefined, so such values, and NaN, which fails the
// comparison, give 0.
inline uint8_t TempoByte(float v) {
  if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;
  return uint8_t(uint32_t(int32_t(v)));
}

// The packed payload of the blocks.
inline std::vector<uint8_t> Pack(const std::vector<FeatureBlock>& blocks) {
  std::vector<uint8_t> out(blocks.size() * kPackedBlockBytes, 0);
  for (size_t b = 0; b < blocks.size(); ++b) {
    uint8_t* packed = out.data() + b * kPackedBlockBytes;
    ScrambleBlockBytes(reinterpret_cast<const uint8_t*>(blocks[b].values), packed);
    // The trailer of block b takes its tempo from block b modulo the key length, not from block b
    // itself; p never exceeds b, so the index is in range.
    const size_t p = b % kTrailerKeyLength;
    packed[kBlockBytes + 3] = uint8_t(TempoByte(blocks[p].values[kSection4]) ^ uint8_t(kTrailerKey[p]));
  }
  return out;
}

inline std::string DocumentOfPayload(const std::vector<uint8_t>& payload,
                                     const std::string& workOrderLine = "") {
  return "<FINGERPRINT ALG=\"Brenn\" VERSION=\"3.1\" BUILD=\"1.1\">\n"
         "<DATA TYPE=\"BINARY\" COUNT=\"" + std::to_string(payload.size()) +
         "\" ENCODING=\"Base64\">" + Base64(payload) + "</DATA>\n"
         "<COMP_TIME UNITS=\"ms\">12</COMP_TIME>\n"
         "<TOTAL_TIME UNITS=\"ms\">-3</TOTAL_TIME>\n"
         "<AUDIO>\n"
         "<CHANNELS>2</CHANNELS>\n"
         "<SAMPLE_RATE>44100</SAMPLE_RATE>\n"
         "<SAMPLE_SIZE>16</SAMPLE_SIZE>\n"
         "<OFFSET UNITS=\"ms\">0</OFFSET>\n"
         "<DURATION UNITS=\"ms\">12000</DURATION>\n"
         "</AUDIO>\n" + workOrderLine +
         "</FINGERPRINT>\n";
}

inline std::string Document(const std::vector<FeatureBlock>& blocks,
                            const std::string& workOrderLine = "") {
  return DocumentOfPayload(Pack(blocks), workOrderLine);
}

// Blocks whose values all differ from block to block and from value to
// value, with value 63 a plausible tempo whose integer part changes.
inline std::vector<FeatureBlock> VaryingBlocks(size_t count) {
  std::vector<FeatureBlock> blocks(count);
  for (size_t b = 0; b < count; ++b) {
    for (uint32_t v = 0; v < kBlockValues; ++v) {
      const double x = double((b * 7919 + v * 104729) % 1000) / 37.0 - 9.0;
      blocks[b].values[v] = float(x * (1.0 + 0.001 * double(v)));
    }
    // Runs from 60.25 to 352.75 in steps of 7.5, so some integer parts pass 255 and wrap in
    // TempoByte.
    blocks[b].values[kSection4] = 60.25f + 7.5f * float(b % 40);
  }
  return blocks;
}

}  // namespace fixture
