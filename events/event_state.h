// Onset events: tracking, envelope analysis, classification and block section 2.
#pragma once

#include <cstdint>

#include "engine/frame_constants.h"

struct FeatureBlock;

constexpr uint32_t kActiveTableSize = 256;

struct ActiveLabel {
  uint32_t label;
  uint32_t active;
};

struct EventState {
  float profileHistory[kGroups][kHistory];
  uint32_t labelRow[kGroups][kHistory];
  uint32_t classRow[kGroups][kHistory];
  float probabilityRow[kGroups][kHistory];
  float onsetRow[kGroups][kHistory];
  float eventClassRow[kHistory];
  float eventRatioRow[kHistory];
  float eventProbabilityRow[kHistory];
  uint32_t labelCounter;
  ActiveLabel activeTable[kActiveTableSize];
  uint32_t activeCount;
  uint32_t ringPosition;
};
static_assert(sizeof(EventState) == 60940, "event state layout");

// Per frame, last in the chain.
void AnalyseEventsFrame(const float* frameProfile, const float* frameOnsets, EventState* state);
// Values 22..42; realFftTable is the session's 576-value real-transform table.
void ProduceSection2(const EventState& state, const float* realFftTable, FeatureBlock& block);
