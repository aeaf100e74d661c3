// Band-group profile, onset detection, tempo filter bank and block section 4.
#pragma once

#include <cstdint>

#include "format/frame_constants.h"
#include "engine/simd.h"

constexpr uint32_t kTempoFilters = 72;
constexpr uint32_t kTempoRingRows = 105;
constexpr uint32_t kTempoSlots = 8;
constexpr uint32_t kTempoHistogramBins = 350;

// Feature module B's record; zero-filled when the session starts, never reset.
struct RhythmState {
  // Smoothed loudness of each band group (compressed band energy, no unit) of
  // the last three frames, one slot per frame.
  float profileRing[3][kGroups];
  uint32_t profileRingIndex;   // slot the next frame writes, 0..2
  uint32_t profileRingPrimed;  // 0 until the first frame has filled all three slots
  // 1 while a group's loudness ratio stayed above its onset threshold since
  // the frame that marked the onset; a new onset needs it to fall back first.
  uint32_t onsetAbove[kGroups];
  // Onset markers (0.0 or 1.0) per group, one per frame over the last 640 frames (7.4 s).
  float onsetHistory[kGroups][kHistory];
  uint32_t onsetHistoryIndex;  // entry the next frame writes, which is the oldest, 0..639
  // Outputs of the 72 tempo filters per group, one row per frame over the
  // last 105 frames (the longest comb lag, 104 frames, and the current row).
  // The ring and the energy slots keep the four groups of one filter side by
  // side ([row][filter][group], [slot][filter][group]) so that the filter
  // bank runs the groups in vector lanes.
  float tempoFilterRing[kTempoRingRows][kTempoFilters][kGroups];
  uint32_t tempoFilterRingIndex;  // row the next frame writes, 0..104
  // Squared filter outputs summed per group over one 64-frame block, one slot
  // per block over the last 8 blocks (512 frames).
  float tempoEnergySlots[kTempoSlots][kTempoFilters][kGroups];
  uint32_t tempoEnergySlotIndex;  // slot being filled, 0..7
  // Periodicity strength of each tempo filter over the last 8 blocks: energy
  // above the trend across the bank, weighted over the groups, never negative.
  float tempoSalience[kTempoFilters];
  float dominantTempoHistory[8];  // tempo of the dominant peak (BPM), one per block, last 8 blocks
  float otherTempoHistory[8];     // tempo of the other peak (BPM), last 8 blocks
  float dominanceHistory[8];      // salience share of the dominant peak (0.5..1), last 8 blocks
  uint32_t tempoHistoryIndex;     // entry of the three histories the next block writes, 0..7
  // Both peak tempi of every block, weighted by their salience shares; bin b
  // holds b + 1 BPM, and a block's weight halves in about 6.7 blocks (5 s).
  float tempoHistogram[kTempoHistogramBins];
  uint32_t longTermTempo;  // BPM at the peak of the smoothed histogram after the last block, 0 when none
};
static_assert(sizeof(RhythmState) == 142292, "rhythm state layout");

// Per frame, after the band analysis.
void AnalyseRhythmFrame(const float* frameBands, RhythmState* state, float* frameProfile,
                        float* frameOnsets, SimdLevel simd = kSimdScalar);
// At every block point, also before the first block.
void PrepareRhythmBlock(RhythmState* state, SimdLevel simd = kSimdScalar);
// Section 4, in this order, each given the address of value 63 of the block.
void TempoPeakFeatures(RhythmState* state, float* value63);
// `simd` picks the plain path or a vector path; all give the same bits.
void UpdateTempoHistogram(RhythmState* state, const float* value63, SimdLevel simd = kSimdScalar);
void OnsetRegularityFeatures(const RhythmState* state, float* value63,
                             SimdLevel simd = kSimdScalar);
