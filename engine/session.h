// The extractor session: the buffers of one stream and its analysis core.
#pragma once

#include <cstdint>

#include "engine/analysis_core.h"
#include "engine/simd.h"

constexpr uint32_t kResamplerHistory = 16;
// 16 history values and the mono input of one slice: at most 1114 frames,
// the input that 128 output samples consume at 96000 Hz.
constexpr uint32_t kResamplerStateSize = 1130;
// Input frames one slice of 128 outputs consumes at most (at 96000 Hz).
constexpr uint32_t kMaxSliceInput = kResamplerStateSize - kResamplerHistory;

struct ExtractorSession {
  int32_t inputKind;       // kInputInt16 or kInputFloat32
  float* sliceBuffer;      // kHop resampled samples waiting for the frame driver
  uint8_t* blockData;      // every FeatureBlock so far, 316 bytes each
  float* resamplerState;   // kResamplerStateSize values, history first
  AnalysisCore* core;      // the analysis state, owned by the session
  uint32_t blockDataSize;  // bytes of blockData in use, a multiple of kBlockBytes
  uint32_t channels;       // interleaved input channels (0 refuses every write)
  uint32_t sampleRate;     // input rate in Hz, one of kModuleRates
  uint32_t bitsPerSample;  // input sample size, 16
  uint32_t sliceFill;        // samples in sliceBuffer, 0..127 between calls
  uint32_t inputValueCount;  // all values written, appended silence included; wraps
  uint32_t blockDataCapacity;  // bytes allocated for blockData
  SimdLevel simd;              // the vector paths this session's stages take
  // The written values of one slice, converted and mixed to mono: every
  // buffer, and the silence of the end of the stream, passes through here in
  // chunks, so writing allocates nothing whatever the buffer's size.
  float monoInput[kMaxSliceInput];
};

struct FeatureExtractor {
  ExtractorSession* session;  // owned; null when it could not be allocated
};

// A zero-filled core with the driver's start values and the FFT tables built.
// Returns kEngineOk, or kEngineNoMemory with *core null.
int32_t CreateAnalysisCore(AnalysisCore** core);
void ReleaseAnalysisCore(AnalysisCore* core);
