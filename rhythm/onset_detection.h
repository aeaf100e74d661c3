// Band-group loudness profile and onset detection: the first two steps of the
// rhythm stage's per-frame entry.
#pragma once

#include <cstdint>

#include "rhythm/rhythm_state.h"

// Weight of each of the 24 bands before compression, band 0 first.
extern const float kBandWeights[kBands];
// Ratio of the current level to the recent minimum above which a group fires.
extern const float kOnsetThresholds[kGroups];

// weighted[i] = (frameBands[i] + 1) * kBandWeights[i].
void WeightBands(const float* frameBands, float* weighted);
// Compresses, averages and smooths the four groups into frameProfile and the profile ring.
void UpdateProfile(const float* weighted, RhythmState* state, float* frameProfile,
                   SimdLevel simd = kSimdScalar);
// out[i] = float(pow(double(w[i]), 0.38121)) for the 24 bands: the library call,
// or at the AVX2 level the same bits computed in lanes (the library answers
// the rare lanes whose rounding the lanes cannot settle).
void ExactCompressionBands(const float* w, float* out, SimdLevel simd);
// Compares each group's newest level with the smallest of the last three and
// writes the rising edges into the onset history and frameOnsets.
void DetectOnsets(RhythmState* state, float* frameOnsets, SimdLevel simd = kSimdScalar);
