// Tempo filter bank: 72 resonant comb filters per band group driven by the
// delayed onset markers, their block energies and the tempo salience.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "engine/simd.h"
#include "rhythm/rhythm_state.h"

// Beat period of filter k in frames: 16..72 in steps of 1, then 74..102 in steps of 2.
constexpr uint32_t TempoPeriod(uint32_t k) { return k <= 56 ? 16 + k : 72 + 2 * (k - 56); }

constexpr std::array<float, kTempoFilters> MakeTempoBpm() {
  std::array<float, kTempoFilters> bpm{};
  for (uint32_t k = 0; k < kTempoFilters; ++k) {
    bpm[k] = static_cast<float>(60.0 * 11025.0 / (128.0 * static_cast<double>(TempoPeriod(k))));
  }
  return bpm;
}
// Beats per minute of each tempo filter, 322.99805 (k = 0) down to 50.66636 (k = 71).
inline constexpr std::array<float, kTempoFilters> kTempoBpm = MakeTempoBpm();

// One filter: numerator b0 + b1 z^-1, resonator 1 + a1 z^-1 + a2 z^-2, comb gain g
// at lag `period`, and the comb's two further feedback taps g*a1 and g*a2.
struct TempoFilterCoefficients {
  uint32_t period;
  float b0, b1, a1, a2, g;
  float gA1, gA2;
};
extern const TempoFilterCoefficients kTempoFilterTable[kTempoFilters];
// Weight of each band group in the tempo salience, group 0 first.
extern const float kTempoGroupWeights[kGroups];

// Third step of the per-frame entry: this frame's row of filter outputs.
void RunTempoFilters(RhythmState* state, SimdLevel simd = kSimdScalar);
// Fourth step: adds the squares of the row just written to the current energy slot.
void AccumulateTempoEnergy(RhythmState* state, SimdLevel simd = kSimdScalar);
// The third and fourth steps, in one pass over the row where the level allows.
void RunTempoFiltersWithEnergy(RhythmState* state, SimdLevel simd = kSimdScalar);
// Centred triangular moving average of 2L - 1 taps with point-reflected ends;
// n <= kSmoothMaxLength and 1 < L <= n. out may be x.
constexpr uint32_t kSmoothMaxLength = kTempoHistogramBins;
void SmoothTriangular(const float* x, uint32_t n, uint32_t L, float* out);
