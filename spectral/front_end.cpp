#include "spectral/front_end.h"

// Placeholder until the front end lands.
const float kFrameWindow[256] = {};
void FirstDifference(const float*, float*, float*) {}
void ApplyFrameWindow(float*) {}
void ComplexFft(uint32_t, float*, float*, const float*) {}
void SplitTwoRealSpectra(uint32_t, float*, float*, const float*, float*, float*) {}
void PowerSpectrum(uint32_t, const float*, const float*, float*) {}
void BuildFftTable(uint32_t, float*) {}
void BuildRealFftTable(float*) {}
void AnalyseFrontEnd(const float*, float*, const float*, float* frameSpectrum, float* diffSpectrum) {
  for (int i = 0; i < 128; ++i) frameSpectrum[i] = diffSpectrum[i] = 0.0f;
}
