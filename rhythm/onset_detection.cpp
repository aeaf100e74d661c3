#include "rhythm/onset_detection.h"

#include <cmath>

#include "rhythm/tempo_filters.h"

// Band weights applied to (energy + 1) before the power-law compression.
const float kBandWeights[kBands] = {
    0.042546336f, 0.07215019f, 0.10761307f, 0.14730191f, 0.1898215f,  0.23409724f,
    0.2793986f,   0.32536125f, 0.37204695f, 0.4200819f,  0.47093588f, 0.5274494f,
    0.59480625f,  0.6823023f,  0.80649006f, 0.99626875f, 1.2982957f,  1.7686374f,
    2.3988695f,   2.922502f,   2.8094459f,  2.0110493f,  1.2040974f,  0.7589014f};

// Onset ratio thresholds per band group, group 0 first.
const float kOnsetThresholds[kGroups] = {1.3117f, 1.5124f, 1.3157f, 1.5772f};

namespace {
constexpr uint32_t kBandsPerGroup = kBands / kGroups;
constexpr double kCompressionExponent = 0.38121;
constexpr float kAttackNew = 0.9905018f;
constexpr float kAttackPrevious = 0.009498161f;
constexpr float kReleaseNew = 0.1481223f;
constexpr float kReleasePrevious = 0.8518777f;
constexpr double kRatioGuard = 2.220446049250313e-16;  // 2^-52
}  // namespace

void WeightBands(const float* frameBands, float* weighted) {
  for (uint32_t i = 0; i < kBands; ++i) weighted[i] = (frameBands[i] + 1.0f) * kBandWeights[i];
}

void UpdateProfile(const float* weighted, RhythmState* state, float* frameProfile) {
  const uint32_t slot = state->profileRingIndex;
  const uint32_t previousSlot = (slot + 2) % 3;
  for (uint32_t j = 0; j < kGroups; ++j) {
    float sum = 0.0f;
    for (uint32_t i = kBandsPerGroup * j; i < kBandsPerGroup * (j + 1); ++i) {
      sum += static_cast<float>(
          std::pow(static_cast<double>(weighted[i]), kCompressionExponent));
    }
    const float level = sum / 6.0f;
    const float previous = state->profileRing[previousSlot][j];
    float smoothed;
    if (level > previous) {
      smoothed = kAttackNew * level + kAttackPrevious * previous;
    } else {
      smoothed = kReleaseNew * level + kReleasePrevious * previous;
    }
    frameProfile[j] = smoothed;
    state->profileRing[slot][j] = smoothed;
    if (state->profileRingPrimed == 0) {
      state->profileRing[(slot + 1) % 3][j] = smoothed;
      state->profileRing[(slot + 2) % 3][j] = smoothed;
    }
  }
  state->profileRingIndex = slot >= 2 ? 0 : slot + 1;
  state->profileRingPrimed = 1;
}

void DetectOnsets(RhythmState* state, float* frameOnsets) {
  const uint32_t p = state->onsetHistoryIndex;
  const uint32_t current = (state->profileRingIndex + 2) % 3;  // the slot just written
  for (uint32_t j = 0; j < kGroups; ++j) {
    const float cur = state->profileRing[current][j];
    float least = state->profileRing[0][j];
    if (state->profileRing[1][j] < least) least = state->profileRing[1][j];
    if (state->profileRing[2][j] < least) least = state->profileRing[2][j];
    const float ratio = static_cast<float>(static_cast<double>(cur) /
                                           (static_cast<double>(least) + kRatioGuard));
    float marker = 0.0f;
    if (ratio > kOnsetThresholds[j]) {
      if (state->onsetAbove[j] == 0) {
        state->onsetAbove[j] = 1;
        marker = 1.0f;
      }
    } else {
      state->onsetAbove[j] = 0;
    }
    state->onsetHistory[j][p] = marker;
    frameOnsets[j] = marker;
  }
  state->onsetHistoryIndex = p >= kHistory - 1 ? 0 : p + 1;
}

void AnalyseRhythmFrame(const float* frameBands, RhythmState* state, float* frameProfile,
                        float* frameOnsets, SimdLevel simd) {
  float weighted[kBands];
  WeightBands(frameBands, weighted);
  UpdateProfile(weighted, state, frameProfile);
  DetectOnsets(state, frameOnsets);
  RunTempoFilters(state, simd);
  AccumulateTempoEnergy(state, simd);
}
