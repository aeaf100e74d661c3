// Onset density and inter-onset regularity (values 69..78 of block section 4).
#pragma once

#include <cstdint>

#include "rhythm/rhythm_state.h"

// Taps h1..h4 of the symmetric 8-tap smoothing kernel, h_k = 0.5 (1 - cos(2 pi k / 9)).
extern const float kZeroPhaseSmoothTaps[4];

// The 512 values convolved twice with the 8-tap kernel, centred; out may be in.
void ZeroPhaseSmooth(const float* in, float* out);
// Replaces each of the 512 values by 1 where the sign of the slope drops, else 0;
// the values beyond both ends count as 0.
void MarkLocalMaxima(float* x);
// Distances in frames between successive positive entries of the 512 values;
// *count is the number of intervals (0 with fewer than two marks).
void IntervalsBetweenMarks(const float* x, float* intervals, uint32_t* count);
