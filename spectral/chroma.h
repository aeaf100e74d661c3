// Spectral peaks, tuning, pitch-class profile and key estimation.
#pragma once

#include <cstdint>

#include "format/frame_constants.h"
#include "engine/simd.h"

// The pitch-class analysis's record; zero-filled when the session starts,
// never reset. Pitch class 0 is A; a frame's profile has 12 values of at least 1
// (no unit: 1 plus the dB amplitudes of the peaks folded into each class).
struct ChromaState {
  // Sums of cos and sin of the position within its semitone (as an angle) of
  // every peak selected so far in the session; their angle is the tuning offset.
  float tuningCosSum;
  float tuningSinSum;
  float chromaSum[12];        // sum of every frame's profile over the whole session
  float chromaAverage15[12];  // exponential average of the profile, weight a tenth after 15 s
  float chromaAverage7[12];   // the same, a tenth after 7.5 s
  float chromaAverage30[12];  // the same, a tenth after 30 s
  // Sum of the profiles weighted by the 15 s decay raised to the ring
  // position plus one (weights from 1 to about 0.32 over each 640-frame turn).
  float chromaRingWeightedSum[12];
  float chromaKeyAverage[12];  // the 15 s average once more, for the key estimate (always equal)
  // Row r: per-frame feature r over the last 640 frames (7.4 s): rows 0-2 the
  // interval weights of the profile, 3 its variation coefficient, 4-6 the
  // agreements (-1..1) of the averages, 7-10 mode (+1/-1) and sharps or flats
  // (0..6) of the combined and the plain key estimate, 11 the clarity (0..1)
  // on the circle of fifths.
  float chromaHistory[12][kHistory];
  uint32_t chromaHistoryIndex;  // the position this frame writes; afterwards the oldest, 0..639
};
static_assert(sizeof(ChromaState) == 31020, "chroma state layout");

void AnalyseChroma(const float* frameSpectrum, const float* diffSpectrum, ChromaState* state,
                   SimdLevel simd = kSimdScalar);
