// The decimal logarithm of a float as the plain form computes it,
// float(log10(double(x))), with the same bits at every level: the library call,
// or at the AVX2 level four values at a time in double lanes, the library
// answering the lanes whose rounding the lanes cannot settle. Used by the band
// energies and the peak levels.
#pragma once

#include <cstdint>

#include "engine/simd.h"

// out[i] = float(log10(double(x[i]))) for n values.
void ExactLog10s(const float* x, uint32_t n, float* out, SimdLevel simd);
