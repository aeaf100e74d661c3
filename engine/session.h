// The extractor session: the buffers of one stream and its analysis core.
#pragma once

#include <cstdint>

#include "engine/analysis_core.h"
#include "format/feature_block.h"
#include "format/frame_constants.h"
#include "engine/frame_driver.h"
#include "engine/simd.h"

constexpr uint32_t kResamplerHistory = 16;
// 16 history values and the mono input of one slice: at most 1114 frames,
// the input that 128 output samples consume at 96000 Hz.
constexpr uint32_t kResamplerStateSize = 1130;
// Input frames one slice of 128 outputs consumes at most (at 96000 Hz).
constexpr uint32_t kMaxSliceInput = kResamplerStateSize - kResamplerHistory;

// Feature blocks are kept in chunks of this many, allocated one at a time as
// the stream goes on and never moved: the block data holds at most one
// chunk's room beyond its blocks (20 KB), and growing it copies nothing.
constexpr uint32_t kChunkBlocks = 64;

struct BlockChunk {
  BlockChunk* next;                            // the chunk of the following blocks, or null
  uint8_t values[kChunkBlocks * kBlockBytes];  // FeatureBlocks, 316 bytes each
};

struct ExtractorSession {
  int32_t inputKind;       // kInputInt16 or kInputFloat32
  BlockChunk* firstChunk;  // blocks 0 .. 63, then the chain; null before the first block
  BlockChunk* lastChunk;   // the chunk the next block goes into when it has room
  AnalysisCore* core;      // the analysis state, owned by the session
  uint32_t blockDataSize;  // bytes of feature blocks stored, a multiple of kBlockBytes
  uint32_t channels;       // interleaved input channels (0 refuses every write)
  uint32_t sampleRate;     // input rate in Hz, one of kModuleRates
  uint32_t bitsPerSample;  // input sample size, 16
  uint32_t sliceFill;        // samples in sliceBuffer, 0..127 between calls
  uint32_t inputValueCount;  // all values written, appended silence included; wraps
  SimdLevel simd;            // the vector paths this session's stages take
  float sliceBuffer[kHop];   // resampled samples waiting for the frame driver
  // The resampler's 16 history values, then the written values of one slice
  // converted and mixed to mono: every buffer, and the silence of the end of
  // the stream, is mixed straight into it a slice at a time, so writing
  // allocates nothing but block data whatever the buffer's size.
  float resamplerState[kResamplerStateSize];
  // Frames waiting for their band analysis, rhythm and events (3.5 KB).
  HeldFrames heldFrames;
};

struct FeatureExtractor {
  ExtractorSession* session;  // owned; null when it could not be allocated
};

// A zero-filled core with the driver's start values and the FFT tables built.
// Returns kEngineOk, or kEngineNoMemory with *core null.
int32_t CreateAnalysisCore(AnalysisCore** core);
void ReleaseAnalysisCore(AnalysisCore* core);

// The stored block at index b (< blockDataSize / kBlockBytes): kBlockBytes bytes.
const uint8_t* StoredBlock(const ExtractorSession* session, uint32_t b);
