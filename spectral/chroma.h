// Spectral peaks, tuning, pitch-class profile and key estimation.
#pragma once

#include <cstdint>

#include "engine/frame_constants.h"
#include "engine/simd.h"

struct ChromaState {
  float tuningCosSum;
  float tuningSinSum;
  float chromaSum[12];
  float chromaAverage15[12];
  float chromaAverage7[12];
  float chromaAverage30[12];
  float chromaRingWeightedSum[12];
  float chromaKeyAverage[12];
  float chromaHistory[12][kHistory];
  uint32_t chromaHistoryIndex;
};
static_assert(sizeof(ChromaState) == 31020, "chroma state layout");

void AnalyseChroma(const float* frameSpectrum, const float* diffSpectrum, ChromaState* state,
                   SimdLevel simd = kSimdScalar);
