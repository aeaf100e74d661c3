// The steps of the per-frame event stage: labelling onsets, completing events,
// measuring and classifying them.
#pragma once

#include <cstdint>

#include "events/event_state.h"

constexpr uint32_t kEventFeatures = 4;
// The label decided for frame c is stored at ring position c - 2.
constexpr uint32_t kLabelDelay = 2;
// A group's onset joins any onset of the four frames before it.
constexpr uint32_t kJoinFrames = 4;
// An event still carried 125 frames after its first onset is completed.
constexpr uint32_t kLongestEventAge = 125;

// Ring position `back` frames before `position`.
inline uint32_t RingBack(uint32_t position, uint32_t back) {
  return (position + kHistory - back % kHistory) % kHistory;
}

void AssignEventLabels(const float* frameOnsets, EventState* state);
void CompleteEvents(EventState* state, SimdLevel simd = kSimdScalar);
// first/last: each group's first and last ring position holding the event's label, -1 if none.
void AnalyseEvent(const int32_t* first, const int32_t* last, EventState* state);

void EventFeatures(const float* v, uint32_t first, uint32_t start, uint32_t end, uint32_t last,
                   float* features);
void ClassifyEvent(const float* features, float* p1, float* p2);

struct EventDecision {
  uint32_t eventClass;  // 0, 1 or 2
  float ratio;          // smaller over larger probability
  float probability;    // class-1 probability
};
// Probabilities below 0.000001 count as 0; ties go to class 1.
EventDecision DecideEventClass(float p1, float p2);
