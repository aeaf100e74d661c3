#include "spectral/band_analysis.h"

// Placeholder until the band analysis lands.
void AnalyseBands(const float*, float* frameBands, BandState*) {
  for (uint32_t i = 0; i < kBands; ++i) frameBands[i] = 0.0f;
}
void SumBands(const float*, float*) {}
void Dct24(const float*, float*) {}
float NormalizedCorrelation(uint32_t, const float*, const float*) { return 0.0f; }
