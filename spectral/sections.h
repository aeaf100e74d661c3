// Block sections 1 (cepstral summary and modulation) and 3 (pitch-class summary).
#pragma once

#include <cstdint>

#include "format/frame_constants.h"
#include "engine/simd.h"

struct AnalysisCore;
struct FeatureBlock;

// Periodic Hann weights over the 512-frame analysis window, summing to 1.
extern const float kBlockWindowWeights[kBlockWindow];

// out[t] = history[(start + t) mod 640] for t = 0..511, and the same times W[t].
void RingCopy(uint32_t start, const float* history, float* out);
void WindowedRingCopy(uint32_t start, const float* history, float* out);

// `simd` picks the plain path or a vector path; all give the same bits.
void ProduceSection1(const AnalysisCore& core, FeatureBlock& block, SimdLevel simd = kSimdScalar);
void ProduceSection3(const AnalysisCore& core, FeatureBlock& block, SimdLevel simd = kSimdScalar);
