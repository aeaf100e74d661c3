// The analysis clock: level normalisation, the 256-sample frame, the per-frame
// chain every 128 samples and the per-block chain every 64 frames.
#pragma once

#include <cstdint>

#include "engine/analysis_core.h"
#include "format/feature_block.h"
#include "engine/simd.h"
#include "spectral/band_analysis.h"

struct SliceStatus {
  uint32_t frameCount;
  uint32_t samplesTaken;
  uint32_t blockReady;  // 1 when this slice completed *block
};

// Frames whose band analysis, rhythm and events wait, so that eight frames
// share the band analysis's vector lanes. Kept by the session beside the
// core: nothing outside a frame's own feature block sees a frame before the
// next block point, and every held frame is run before it. The eighth frame
// of a batch is never held: it runs with the seven before it at once.
struct HeldFrames {
  uint32_t count;                                       // frames held, 0..kBandBatch - 1
  float frameSpectrum[kBandBatch - 1][kSpectrumBins];  // their power spectra, oldest first
};

// Normalises kHop samples into the frame buffer behind its current fill and
// advances the fill; returns the number of samples taken. `simd` selects the
// plain loop or the vector path; both give the same bits.
uint32_t NormaliseSlice(FrameDriverState* driver, const float* slice,
                        SimdLevel simd = kSimdScalar);

// One slice of kHop samples at 11025 Hz. Fills *block (zeroed first) when the
// slice completes a feature block. Returns kEngineOk, or kEngineNoCore when
// core is null. `simd` selects the stages' vector paths; every level gives
// the same bits. With `held` (zero-filled at the start of the stream) and the
// AVX2 level, a frame's band analysis, rhythm and events wait there until
// kBandBatch frames are held or a block point comes; without it, or at a lower
// level, every frame runs at once. Both give the same blocks.
int32_t RunSlice(AnalysisCore* core, const float* slice, FeatureBlock* block,
                 SliceStatus* status, SimdLevel simd = kSimdScalar,
                 HeldFrames* held = nullptr);
