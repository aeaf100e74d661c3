// Band-group profile, onset detection, tempo filter bank and block section 4.
#pragma once

#include <cstdint>

#include "engine/frame_constants.h"
#include "engine/simd.h"

constexpr uint32_t kTempoFilters = 72;
constexpr uint32_t kTempoRingRows = 105;
constexpr uint32_t kTempoSlots = 8;
constexpr uint32_t kTempoHistogramBins = 350;

struct RhythmState {
  float profileRing[3][kGroups];
  uint32_t profileRingIndex;
  uint32_t profileRingPrimed;
  uint32_t onsetAbove[kGroups];
  float onsetHistory[kGroups][kHistory];
  uint32_t onsetHistoryIndex;
  // The filter ring and the energy slots keep the four groups of one filter
  // side by side ([row][filter][group], [slot][filter][group]) so that the
  // filter bank runs the groups in vector lanes.
  float tempoFilterRing[kTempoRingRows][kTempoFilters][kGroups];
  uint32_t tempoFilterRingIndex;
  float tempoEnergySlots[kTempoSlots][kTempoFilters][kGroups];
  uint32_t tempoEnergySlotIndex;
  float tempoSalience[kTempoFilters];
  float dominantTempoHistory[8];
  float otherTempoHistory[8];
  float dominanceHistory[8];
  uint32_t tempoHistoryIndex;
  float tempoHistogram[kTempoHistogramBins];
  uint32_t longTermTempo;
};
static_assert(sizeof(RhythmState) == 142292, "rhythm state layout");

// Per frame, after the band analysis.
void AnalyseRhythmFrame(const float* frameBands, RhythmState* state, float* frameProfile,
                        float* frameOnsets, SimdLevel simd = kSimdScalar);
// At every block point, also before the first block.
void PrepareRhythmBlock(RhythmState* state);
// Section 4, in this order, each given the address of value 63 of the block.
void TempoPeakFeatures(RhythmState* state, float* value63);
void UpdateTempoHistogram(RhythmState* state, const float* value63);
void OnsetRegularityFeatures(const RhythmState* state, float* value63);
