// Block section 2: class shares, confidence, recurrence and modulation of the
// completed events over the 512-frame window.
#pragma once

#include <cstdint>

#include "engine/simd.h"

// Among the values above 0, the share exactly 1.0; 0 when none is above 0.
float ClassOneFraction(const float* values, uint32_t n);
// Strength and period in frames of the strongest recurrence of class-1 events
// (mode 1) or class-2 events (mode 2) in a 512-frame class series.
void LagPeak(const float* classSeries, uint32_t mode, float* strength, float* period);
// Bins 0..255 of the unscaled forward DFT of 512 real values, through one
// 256-point complex transform; realFftTable is the session's 576-value table.
// `simd` picks the transform's plain path or a vector path (the same bits).
void RealDft512(const float* values, const float* realFftTable, float* re, float* im,
                SimdLevel simd = kSimdScalar);
// The square roots of four floats in one sqrtps: the same bits as
// float(sqrt(double(x))) for every float x: tests/mathcheck/blocks_check.cpp
// finds them identical for all 2^32 inputs in the 64-bit and the 32-bit build.
void SqrtOfFour(const float* in, float* out);
// Half the mean of the series and the log shares of modulation energy at
// 1..3 Hz and 3..15 Hz (86 frames per second).
void ModulationMeasures(const float* classSeries, const float* realFftTable, float* measures);
