// Helpers shared by the engine tests: sessions, deterministic signals and the
// sample counts the slice and padding rules predict.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/extractor.h"
#include "engine/session.h"

namespace enginetest {

struct ExtractorDeleter {
  void operator()(FeatureExtractor* e) const { DestroyExtractor(e); }
};
using ExtractorPtr = std::unique_ptr<FeatureExtractor, ExtractorDeleter>;

inline ExtractorPtr Make(uint32_t rate, uint32_t channels, int32_t kind = kInputInt16) {
  int32_t error = -1;
  ExtractorPtr e(CreateExtractor(rate, kind, channels, 16, &error));
  return error == kEngineOk ? std::move(e) : ExtractorPtr();
}

struct CoreDeleter {
  void operator()(AnalysisCore* c) const { ReleaseAnalysisCore(c); }
};
using CorePtr = std::unique_ptr<AnalysisCore, CoreDeleter>;

// Sines, a click every 0.25 s and seeded noise, interleaved, integer arithmetic
// only beyond one sine table.
inline std::vector<int16_t> TestSignal(uint32_t rate, uint32_t channels, uint32_t frames,
                                       uint32_t seed = 1) {
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
  uint32_t noise = seed * 2654435761u + 12345u;
  for (uint32_t f = 0; f < frames; ++f) {
    // Two triangle waves at about 220 Hz and 1.3 kHz, amplitudes 6000 and 2000.
    const uint32_t p1 = static_cast<uint32_t>((static_cast<uint64_t>(f) * 220 * 4096 / rate) % 4096);
    const uint32_t p2 = static_cast<uint32_t>((static_cast<uint64_t>(f) * 1300 * 4096 / rate) % 4096);
    const int32_t t1 = (p1 < 2048 ? static_cast<int32_t>(p1) : 4096 - static_cast<int32_t>(p1)) - 1024;
    const int32_t t2 = (p2 < 2048 ? static_cast<int32_t>(p2) : 4096 - static_cast<int32_t>(p2)) - 1024;
    int32_t v = t1 * 6000 / 1024 + t2 * 2000 / 1024;
    if (f % (rate / 4) < 20) v += 12000;
    for (uint32_t c = 0; c < channels; ++c) {
      noise = noise * 1664525u + 1013904223u;
      const int32_t n = static_cast<int32_t>(noise >> 20) - 2048;  // -2048..2047
      int32_t s = v + n + static_cast<int32_t>(c) * 300;
      if (s > 32767) s = 32767;
      if (s < -32768) s = -32768;
      pcm[static_cast<size_t>(f) * channels + c] = static_cast<int16_t>(s);
    }
  }
  return pcm;
}

// Blocks that the rules predict for `bytes` of 16-bit audio written in buffers
// of chunkBytes and then ended: every buffer is resampled on its own, the
// silence is one more buffer, and blocks fall on frames 384, 448, ...
inline uint32_t PredictedBlocks(uint32_t rate, uint32_t channels, uint64_t bytes,
                                uint32_t chunkBytes) {
  uint64_t outputs = 0;
  uint64_t values = 0;
  auto write = [&](uint64_t n) {
    const uint64_t v = n / 2;
    const uint64_t frames = v / channels;
    outputs += frames * 11025 / rate;
    values += v;
  };
  for (uint64_t off = 0; off < bytes; off += chunkBytes) write(bytes - off < chunkBytes ? bytes - off : chunkBytes);
  // Silence up to the next multiple of 16384 values and 16384 more, per output
  // value count scaled by the whole part of the rate ratio and the channels.
  const uint64_t aligned = (values + 16383) / 16384 * 16384;
  const uint64_t pad = aligned - values + 16384;
  write(pad * (rate / 11025) * channels * 2);
  const uint64_t frames = outputs / 128;
  return frames < 384 ? 0 : static_cast<uint32_t>((frames - 384) / 64 + 1);
}

// The session's stored feature blocks, one after another.
inline std::vector<uint8_t> StoredBlocks(const FeatureExtractor* e) {
  std::vector<uint8_t> blocks;
  for (uint32_t b = 0; b < e->session->blockDataSize / kBlockBytes; ++b) {
    const uint8_t* block = StoredBlock(e->session, b);
    blocks.insert(blocks.end(), block, block + kBlockBytes);
  }
  return blocks;
}

}  // namespace enginetest
