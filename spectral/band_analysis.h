// Band energies, cepstrum and spectral correlation of every frame.
#pragma once

#include <cstdint>

#include "engine/frame_constants.h"
#include "engine/simd.h"

struct BandState {
  float prevCenteredSpectrum[kSpectrumBins];
  float spectralCorrelationHistory[kHistory];
  float cepstrumHistory[10][kHistory];
  uint32_t bandHistoryIndex;  // the position this frame writes; afterwards the oldest
};
static_assert(sizeof(BandState) == 28676, "band state layout");

// Orthonormal DCT-II of size 24, row by row.
extern const float kDctMatrix24[24][24];

void AnalyseBands(const float* frameSpectrum, float* frameBands, BandState* state,
                  SimdLevel simd = kSimdScalar);
void SumBands(const float* frameSpectrum, float* frameBands);
void Dct24(const float* input, float* output);
float NormalizedCorrelation(uint32_t n, const float* a, const float* b);
