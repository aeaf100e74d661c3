// Onset events: tracking, envelope analysis, classification and block section 2.
#pragma once

#include <cstdint>

#include "format/frame_constants.h"
#include "engine/simd.h"

struct FeatureBlock;

constexpr uint32_t kActiveTableSize = 256;

// An event label issued and not yet completed.
struct ActiveLabel {
  uint32_t label;   // the event's label, 1 or more
  uint32_t active;  // 1 while some group still carries the label
};

// Feature module A's record; zero-filled when the session starts, never
// reset. Every row is a ring over the last 640 frames (7.4 s) at ringPosition.
struct EventState {
  float profileHistory[kGroups][kHistory];  // smoothed loudness of each band group, per frame
  // Event label each group carries (0 = none), written two frames behind:
  // the label of frame t sits at position t - 2.
  uint32_t labelRow[kGroups][kHistory];
  // Class (0, 1 or 2) of the completed event whose onset in the group lies at
  // this frame; 0 where no onset of a completed event lies.
  uint32_t classRow[kGroups][kHistory];
  float probabilityRow[kGroups][kHistory];  // that event's class-1 probability (0..1), same frame
  float onsetRow[kGroups][kHistory];        // onset markers of each group (0.0 or 1.0), per frame
  float eventClassRow[kHistory];  // class of a completed event at its central frame, else 0
  float eventRatioRow[kHistory];  // its smaller over its larger class probability (0..1), same frame
  float eventProbabilityRow[kHistory];  // its class-1 probability (0..1), same frame
  uint32_t labelCounter;  // the last label issued; labels start at 1
  // Labels issued and not yet completed, oldest first; at most five are ever in use.
  ActiveLabel activeTable[kActiveTableSize];
  uint32_t activeCount;   // entries in use in activeTable
  uint32_t ringPosition;  // position of the current frame in every row, 0..639; advances after it
};
static_assert(sizeof(EventState) == 60940, "event state layout");

// Per frame, last in the chain.
void AnalyseEventsFrame(const float* frameProfile, const float* frameOnsets, EventState* state,
                        SimdLevel simd = kSimdScalar);
// Values 22..42; realFftTable is the session's 576-value real-transform table.
void ProduceSection2(const EventState& state, const float* realFftTable, FeatureBlock& block,
                     SimdLevel simd = kSimdScalar);
