// Whatever a host feeds the module, every call returns one of its documented
// codes, nothing crashes (the sanitizer build runs this too), and the same
// sequence of calls always yields the same feature blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/module_host.h"

namespace {

struct Lcg {
  uint32_t state;
  uint32_t Next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
};

struct Outcome {
  bool created = false;
  std::vector<int32_t> codes;
  std::string blocks;  // the unscrambled block bytes, or empty
};

// One host session driven by the seed: a format (sometimes refused), writes of
// random sizes and content (odd byte counts, single bytes, silence, full-scale
// noise), end-of-stream markers, and early queries.
Outcome Drive(const testhost::Module& m, uint32_t seed) {
  static const int32_t kRates[] = {11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000,
                                   8000,  44101, 0};
  Lcg r{seed};
  const int32_t rate = kRates[r.Below(sizeof kRates / sizeof kRates[0])];
  const int32_t channels = static_cast<int32_t>(r.Below(7));  // 0..6
  const int32_t bits = r.Below(8) == 0 ? 8 : 16;
  Outcome out;
  brenn_result_info info{};
  void* inst = nullptr;
  const int32_t created = m.Create()(channels, rate, bits, 0, &inst, &info);
  out.codes.push_back(created);
  if (created != 0) {
    EXPECT_EQ(created, BRENN_RESULT_ENGINE_REFUSED);
    EXPECT_EQ(info.detail, 11);
    EXPECT_EQ(inst, nullptr);
    return out;
  }
  out.created = true;
  const uint32_t writes = 1 + r.Below(40);
  std::vector<uint8_t> buffer;
  for (uint32_t w = 0; w < writes; ++w) {
    const uint32_t kind = r.Below(10);
    if (kind == 0) {
      const int32_t end = m.Write()(inst, nullptr, 0, &info);
      EXPECT_TRUE(end == BRENN_RESULT_FINGERPRINT_READY || end == BRENN_RESULT_NO_FINGERPRINT ||
                  end == BRENN_RESULT_ENGINE_ERROR)
          << end;
      out.codes.push_back(end);
      continue;
    }
    const uint32_t size = kind == 1 ? r.Below(3) : r.Below(64 * 1024);
    buffer.resize(size);
    const bool silent = r.Below(4) == 0;
    for (uint8_t& b : buffer) b = silent ? 0 : static_cast<uint8_t>(r.Next());
    // A zero-length write with a buffer is audio data, not the end of the stream.
    static const uint8_t kNoBytes[1] = {0};
    const uint8_t* data = size != 0 ? buffer.data() : kNoBytes;
    const int32_t code = m.Write()(inst, data, size, &info);
    EXPECT_TRUE(code == BRENN_RESULT_OK || code == BRENN_RESULT_ENGINE_ERROR) << code;
    if (channels == 0 && size >= 2) {
      EXPECT_EQ(code, BRENN_RESULT_ENGINE_ERROR);
    }
    out.codes.push_back(code);
  }
  const int32_t end = m.Write()(inst, nullptr, 0, &info);
  out.codes.push_back(end);
  uint32_t length = 0;
  const int32_t sized = m.Size()(inst, &length, &info);
  EXPECT_TRUE(sized == BRENN_RESULT_OK || sized == BRENN_RESULT_NO_FINGERPRINT) << sized;
  out.codes.push_back(sized);
  if (sized == BRENN_RESULT_OK) {
    std::vector<char> text(length);
    EXPECT_EQ(m.Get()(inst, text.data(), length, &info), BRENN_RESULT_OK);
    const std::string document(text.data(), length - 1);
    EXPECT_EQ(document.back(), '\n');
    for (const FeatureBlock& b : testhost::Blocks(document)) {
      out.blocks.append(reinterpret_cast<const char*>(b.values), kBlockBytes);
    }
    EXPECT_FALSE(out.blocks.empty());
  }
  EXPECT_EQ(m.Destroy()(&inst, &info), BRENN_RESULT_OK);
  EXPECT_EQ(inst, nullptr);
  return out;
}

TEST(Robustness, AnyInputGivesDocumentedCodesAndRepeatableBlocks) {
  testhost::Module m;
  uint32_t created = 0, withBlocks = 0;
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    const Outcome first = Drive(m, seed);
    const Outcome second = Drive(m, seed);
    EXPECT_EQ(first.codes, second.codes) << "seed " << seed;
    EXPECT_EQ(first.blocks, second.blocks) << "seed " << seed;
    created += first.created;
    withBlocks += !first.blocks.empty();
  }
  // The seeds cover refused formats, accepted ones and sessions with blocks.
  EXPECT_GT(created, 10u);
  EXPECT_LT(created, 60u);
  EXPECT_GT(withBlocks, 3u);
}

}  // namespace
