// Band energies, cepstrum and spectral correlation of every frame.
#pragma once

#include <cstdint>

#include "format/frame_constants.h"
#include "engine/simd.h"

// The band analysis's record; zero-filled when the session starts, never reset.
struct BandState {
  // The previous frame's power spectrum minus its mean (power spectrum units), 128 bins.
  float prevCenteredSpectrum[kSpectrumBins];
  // Correlation (-1..1) of each frame's centred power spectrum with the
  // previous frame's, one per frame over the last 640 frames (7.4 s).
  float spectralCorrelationHistory[kHistory];
  // Row k: cepstral coefficient k (DCT of the 24 band levels in dB) of each
  // frame, over the last 640 frames.
  float cepstrumHistory[10][kHistory];
  uint32_t bandHistoryIndex;  // the position this frame writes; afterwards the oldest, 0..639
};
static_assert(sizeof(BandState) == 28676, "band state layout");

// Orthonormal DCT-II of size 24, row by row.
extern const float kDctMatrix24[24][24];

void AnalyseBands(const float* frameSpectrum, float* frameBands, BandState* state,
                  SimdLevel simd = kSimdScalar);

// Frames whose band analysis can run side by side, one in each lane of an
// AVX2 register.
constexpr uint32_t kBandBatch = 8;

// The band analysis of kBandBatch consecutive frames, oldest first (the
// spectra of 128 bins that frameSpectra[0..7] point to): leaves in frameBands
// and *state exactly what kBandBatch calls of AnalyseBands in frame order
// leave. At the AVX2 level each frame takes one lane; below it, the calls one
// after the other.
void AnalyseBandsOfEight(const float* const* frameSpectra, float (*frameBands)[kBands],
                         BandState* state, SimdLevel simd);
// out[i] = float(log10(double(x[i]))), the band levels' logarithm: at the AVX2
// level four values at a time in double lanes, the library call for the rest.
void BandLog10s(const float* x, uint32_t n, float* out, SimdLevel simd);
void SumBands(const float* frameSpectrum, float* frameBands);
void Dct24(const float* input, float* output);
float NormalizedCorrelation(uint32_t n, const float* a, const float* b);
