// Windowing, the two-signal FFT and the power spectra of every frame.
#pragma once

#include <cstdint>

#include "engine/simd.h"

// FftTable for size N = 2^(order+1) holds 3N/4 values.
constexpr uint32_t kFftTable7Size = 192;  // N = 256
constexpr uint32_t kFftTable8Size = 384;  // N = 512
constexpr uint32_t kRealFftTableSize = 576;

// Periodic Hann window scaled by 1/128, 256 values.
extern const float kFrameWindow[256];
// The FftTable of N = 256 as constants, the twiddle factors of the front end's
// vector paths; equal to what BuildFftTable(7) computes.
extern const float kFrameFftTable[kFftTable7Size];

void FirstDifference(const float* frame, float* diff, float* carried);
void ApplyFrameWindow(float* buffer);
void ComplexFft(uint32_t order, float* re, float* im, const float* table);
// The same transform; at order 7 (N = 256) a vector path when `simd` allows,
// with the factors of kFrameFftTable (the first 192 values of the
// RealFftTable are that table too).
void ComplexFft(uint32_t order, float* re, float* im, const float* table, SimdLevel simd);
// Afterwards x, y hold the spectrum of x; p, q (zeroed by the caller) that of y.
void SplitTwoRealSpectra(uint32_t order, float* x, float* y, const float* table, float* p, float* q);

// SplitTwoRealSpectra's step for bin k: (zr, zi) the transform at k, (mr, mi)
// at N - k give the spectrum of x at k in (xr, xi), that of y in (yr, yi);
// `half` is 0.5. T is float, or a vector of independent bins.
template <class T>
inline __attribute__((always_inline)) void SplitBin(const T& zr, const T& zi, const T& mr,
                                                    const T& mi, const T& half, T& xr, T& xi,
                                                    T& yr, T& yi) {
  yr = (zi + mi) * half;
  yi = (mr - zr) * half;
  xr = (zr + mr) * half;
  xi = (zi - mi) * half;
}
void PowerSpectrum(uint32_t order, const float* re, const float* im, float* out);
void BuildFftTable(uint32_t order, float* table);
void BuildRealFftTable(float* table);

// The whole per-frame front end: from the frame buffer to the two 128-bin
// power spectra. `simd` picks the plain path or a vector path; all give the
// same bits.
void AnalyseFrontEnd(const float* frameBuffer, float* carried, const float* fftTable7,
                     float* frameSpectrum, float* diffSpectrum, SimdLevel simd = kSimdScalar);
