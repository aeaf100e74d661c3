// The analysis clock: 11025 Hz mono, 256-sample frames, hop 128.
#pragma once

#include <cstdint>

constexpr uint32_t kAnalysisRate = 11025;
constexpr uint32_t kFrameLength = 256;
constexpr uint32_t kHop = 128;          // also the slice length
constexpr uint32_t kSpectrumBins = 128;  // bins 0..127 of the 256-point transform
constexpr uint32_t kBands = 24;
constexpr uint32_t kGroups = 4;          // band groups of six bands
constexpr uint32_t kHistory = 640;       // length of every per-frame history ring
constexpr uint32_t kBlockWindow = 512;   // oldest entries read by the block producers
constexpr uint32_t kFramesPerBlock = 64;
constexpr uint32_t kFirstBlockFrame = 384;
