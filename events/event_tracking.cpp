// Onsets of the four band groups grouped into labelled events; completed
// events are measured on the summed group levels and classified.
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define BRENN_LABEL_VECTORS 1
#endif

#include "events/envelope.h"
#include "events/event_state.h"
#include "events/event_steps.h"

namespace {
// Only the oldest entries can hold a label old enough to be forced complete.
constexpr uint32_t kLongEventEntries = 4;

uint32_t CurrentPosition(const EventState& state) { return state.ringPosition % kHistory; }

// Looks at position c - 2, the newest one AssignEventLabels has filled; c - 1 and c still hold 0
// in every group.
bool CarriedNow(const EventState& state, uint32_t label) {
  const uint32_t at = RingBack(CurrentPosition(state), kLabelDelay);
  for (uint32_t g = 0; g < kGroups; ++g) {
    if (state.labelRow[g][at] == label) return true;
  }
  return false;
}

bool Listed(const uint32_t* list, uint32_t count, uint32_t label) {
  for (uint32_t i = 0; i < count; ++i) {
    if (list[i] == label) return true;
  }
  return false;
}

// First and last position of `label` in row[from, to), -1 when it holds none.
// The plain form.
int32_t FirstOfScalar(const uint32_t* row, uint32_t from, uint32_t to, uint32_t label) {
  for (uint32_t p = from; p < to; ++p) {
    if (row[p] == label) return static_cast<int32_t>(p);
  }
  return -1;
}

int32_t LastOfScalar(const uint32_t* row, uint32_t from, uint32_t to, uint32_t label) {
  // The decrement inside the test lets p run down to position 0 without wrapping the unsigned
  // counter.
  for (uint32_t p = to; p-- > from;) {
    if (row[p] == label) return static_cast<int32_t>(p);
  }
  return -1;
}

#ifdef BRENN_LABEL_VECTORS
// Four (SSE2) or eight (AVX2) positions compared at once; the positions the
// whole vectors leave at the far end are compared one by one.
int32_t FirstOfSse2(const uint32_t* row, uint32_t from, uint32_t to, uint32_t label) {
  const __m128i key = _mm_set1_epi32(static_cast<int32_t>(label));
  uint32_t p = from;
  for (; p + 4 <= to; p += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + p));
    const int hit = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, key)));
    // Bit 0 of the mask is the lowest position, so the lowest set bit is the first match: with p =
    // 5 and mask 0100 the result is 7.
    if (hit != 0) return static_cast<int32_t>(p) + __builtin_ctz(static_cast<unsigned>(hit));
  }
  return FirstOfScalar(row, p, to, label);
}

int32_t LastOfSse2(const uint32_t* row, uint32_t from, uint32_t to, uint32_t label) {
  const __m128i key = _mm_set1_epi32(static_cast<int32_t>(label));
  uint32_t p = to;
  // p is one past the positions still to be searched; comparing it with from + 4 keeps p - 4 from
  // wrapping below 0.
  for (; p >= from + 4; p -= 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + p - 4));
    const int hit = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, key)));
    // The highest set bit is the last match: with p = 640 and mask 0101, __builtin_clz gives 29
    // and the result is 636 + 31 - 29 = 638.
    if (hit != 0)
      return static_cast<int32_t>(p) - 4 + 31 - __builtin_clz(static_cast<unsigned>(hit));
  }
  return LastOfScalar(row, from, p, label);
}

// The target attribute lets this body use AVX2 whatever the build's baseline, so it may run only
// behind the level check in FirstOf.
__attribute__((target("avx2"))) int32_t FirstOfAvx2(const uint32_t* row, uint32_t from,
                                                    uint32_t to, uint32_t label) {
  const __m256i key = _mm256_set1_epi32(static_cast<int32_t>(label));
  uint32_t p = from;
  for (; p + 8 <= to; p += 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + p));
    const int hit = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, key)));
    if (hit != 0) return static_cast<int32_t>(p) + __builtin_ctz(static_cast<unsigned>(hit));
  }
  return FirstOfScalar(row, p, to, label);
}

__attribute__((target("avx2"))) int32_t LastOfAvx2(const uint32_t* row, uint32_t from,
                                                   uint32_t to, uint32_t label) {
  const __m256i key = _mm256_set1_epi32(static_cast<int32_t>(label));
  uint32_t p = to;
  for (; p >= from + 8; p -= 8) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + p - 8));
    const int hit = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, key)));
    if (hit != 0)
      return static_cast<int32_t>(p) - 8 + 31 - __builtin_clz(static_cast<unsigned>(hit));
  }
  return LastOfScalar(row, from, p, label);
}
#endif

// The levels compare in increasing order, so the widest form is tested first; the forms differ in
// speed, not in the position returned.
int32_t FirstOf(const uint32_t* row, uint32_t from, uint32_t to, uint32_t label, SimdLevel simd) {
#ifdef BRENN_LABEL_VECTORS
  if (simd >= kSimdAvx2) return FirstOfAvx2(row, from, to, label);
  if (simd >= kSimdSse2) return FirstOfSse2(row, from, to, label);
#else
  (void)simd;
#endif
  return FirstOfScalar(row, from, to, label);
}

int32_t LastOf(const uint32_t* row, uint32_t from, uint32_t to, uint32_t label, SimdLevel simd) {
#ifdef BRENN_LABEL_VECTORS
  if (simd >= kSimdAvx2) return LastOfAvx2(row, from, to, label);
  if (simd >= kSimdSse2) return LastOfSse2(row, from, to, label);
#else
  (void)simd;
#endif
  return LastOfScalar(row, from, to, label);
}

void CompleteLabel(uint32_t label, EventState* state, SimdLevel simd) {
  // Four entries are enough: after a frame's completions only labels still carried by one of the
  // four groups remain, and a frame issues at most one new label, which stands last in the table
  // and is carried by its group.
  const uint32_t scanned =
      state->activeCount < kLongEventEntries ? state->activeCount : kLongEventEntries;
  for (uint32_t i = 0; i < scanned; ++i) {
    if (state->activeTable[i].label == label) state->activeTable[i].active = 0;
  }
  // Each group's first and last position of the label in ring order, from the
  // oldest (c + 1) to the newest (c): the older part c + 1 .. 639 first.
  const uint32_t c = CurrentPosition(*state);
  int32_t first[kGroups];
  int32_t last[kGroups];
  for (uint32_t g = 0; g < kGroups; ++g) {
    const uint32_t* row = state->labelRow[g];
    // With c = 100 this searches 101..639 and then 0..100; with c = 639 the first range is empty
    // and gives -1.
    first[g] = FirstOf(row, c + 1, kHistory, label, simd);
    if (first[g] < 0) first[g] = FirstOf(row, 0, c + 1, label, simd);
    last[g] = -1;
    // A group that never carried the label keeps -1 in both arrays, and AnalyseEvent skips it.
    if (first[g] < 0) continue;
    last[g] = LastOf(row, 0, c + 1, label, simd);
    if (last[g] < 0) last[g] = LastOf(row, c + 1, kHistory, label, simd);
  }
  AnalyseEvent(first, last, state);
  uint32_t kept = 0;
  const uint32_t count =
      state->activeCount < kActiveTableSize ? state->activeCount : kActiveTableSize;
  for (uint32_t i = 0; i < count; ++i) {
    // Packing works in place because kept never passes i, and it preserves the oldest-first order
    // that the four-entry scans depend on.
    if (state->activeTable[i].active == 1) state->activeTable[kept++] = state->activeTable[i];
  }
  state->activeCount = kept;
}
}  // namespace

void AssignEventLabels(const float* frameOnsets, EventState* state) {
  const uint32_t c = CurrentPosition(*state);
  const uint32_t at = RingBack(c, kLabelDelay);
  for (uint32_t g = 0; g < kGroups; ++g) {
    if (frameOnsets[g] != 1.0f) {
      // Without an onset the group inherits its label of the frame before, so a label runs on
      // until the group's next onset.
      state->labelRow[g][at] = state->labelRow[g][RingBack(c, kLabelDelay + 1)];
      continue;
    }
    // The oldest earlier onset of the window decides; at frame c only the groups
    // handled before g have an onset stored yet.
    uint32_t joined = 0;
    // Joining can chain: after onsets at frames 10 and 13, one at frame 17 finds 13 in its window
    // 13..17 and takes the label issued at 10.
    bool found = false;
    for (uint32_t back = kJoinFrames + 1; back-- > 0 && !found;) {
      const uint32_t frame = RingBack(c, back);
      for (uint32_t other = 0; other < kGroups; ++other) {
        if (state->onsetRow[other][frame] > 0.0f) {
          // The label of an onset at `frame` lies two positions before it. For back = 0 that is
          // `at`, which the group found has already written this frame.
          joined = state->labelRow[other][RingBack(frame, kLabelDelay)];
          found = true;
          break;
        }
      }
    }
    // Stored only after the search: set earlier, the group could find its own onset at back = 0
    // and take the 0 still lying at `at`.
    state->onsetRow[g][c] = 1.0f;
    if (!found) {
      // Raised before use, so no event gets 0, the mark for no label.
      joined = ++state->labelCounter;
      if (state->activeCount < kActiveTableSize) {
        state->activeTable[state->activeCount++] = ActiveLabel{joined, 1};
      }
    }
    state->labelRow[g][at] = joined;
  }
}

void CompleteEvents(EventState* state, SimdLevel simd) {
  // At most five labels are active; the list leaves room for every entry.
  uint32_t candidates[kActiveTableSize + kGroups];
  uint32_t count = 0;
  const uint32_t active =
      state->activeCount < kActiveTableSize ? state->activeCount : kActiveTableSize;
  for (uint32_t i = 0; i < active; ++i) {
    const uint32_t label = state->activeTable[i].label;
    // Labels are only collected here, since CompleteLabel packs the table this loop walks.
    if (!CarriedNow(*state, label)) candidates[count++] = label;
  }
  // Events whose first onset lies 125 frames back are complete even while carried.
  const uint32_t old = RingBack(CurrentPosition(*state), kLongestEventAge + kLabelDelay);
  // Repeats are dropped within this list only; a label may follow itself from above.
  const uint32_t scanned = active < kLongEventEntries ? active : kLongEventEntries;
  const uint32_t longFrom = count;
  // An onset at frame 100 has its label at position 98; at frame 225 the position looked at is 225
  // - 127 = 98, so the event is 125 frames old.
  for (uint32_t g = 0; g < kGroups; ++g) {
    const uint32_t label = state->labelRow[g][old];
    if (label == 0) continue;
    for (uint32_t i = 0; i < scanned; ++i) {
      // A completed label stays in the ring, so only one still in the table counts; otherwise a
      // long event would be completed again on later frames.
      if (state->activeTable[i].label == label &&
          !Listed(candidates + longFrom, count - longFrom, label)) {
        candidates[count++] = label;
      }
    }
  }
  // A label listed twice is measured twice from unchanged label and level rows, so the second pass
  // reaches the same decision.
  for (uint32_t i = 0; i < count; ++i) CompleteLabel(candidates[i], state, simd);
}

void AnalyseEvent(const int32_t* first, const int32_t* last, EventState* state) {
  const uint32_t c = CurrentPosition(*state);
  // Unwrapped positions: those below the ring position are the newer ones.
  auto unwrap = [c](int32_t p) {
    const uint32_t u = static_cast<uint32_t>(p);
    // With c = 5, positions 630 and 3 become 630 and 643, an event of 14 positions. Position c is
    // not shifted, but its labels were cleared this frame, so CompleteLabel finds none there.
    return u < c ? u + kHistory : u;
  };
  bool carried = false;
  uint32_t eventStart = 0;
  uint32_t eventEnd = 0;
  uint32_t firstSum = 0;
  uint32_t groups = 0;
  float level[kHistory] = {};
  for (uint32_t g = 0; g < kGroups; ++g) {
    if (first[g] < 0 || last[g] < 0) continue;
    const uint32_t from = unwrap(first[g]);
    const uint32_t to = unwrap(last[g]);
    if (!carried || from < eventStart) eventStart = from;
    if (!carried || to > eventEnd) eventEnd = to;
    carried = true;
    // Summed unwrapped so the mean holds across the ring's end: first positions 638 and 1 count as
    // 638 and 641, and (2 * 1279 + 2) / 4 = 640 puts the centre at position 0.
    firstSum += from;
    ++groups;
    for (uint32_t u = from; u <= to; ++u) {
      const uint32_t p = u % kHistory;
      // A group adds its level only between its own first and last position, not over the whole
      // event.
      level[p] += state->profileHistory[g][p];
    }
  }
  // Beyond here groups is at least 1, which the division for the centre needs.
  if (!carried) return;
  uint32_t length = eventEnd - eventStart + 1;
  if (length > kHistory) length = kHistory;

  float x[kMaxLevelCurve];
  float v[kMaxLevelCurve];
  // One 0 is added at each end so that the curve starts and ends at 0. A full ring gives 642
  // values, which kMaxLevelCurve must hold.
  const uint32_t n = length + 2;
  x[0] = 0.0f;
  for (uint32_t i = 0; i < length; ++i) x[1 + i] = level[(eventStart + i) % kHistory];
  x[n - 1] = 0.0f;
  EnvelopeBounds bounds;
  AnalyseEnvelope(x, n, v, &bounds);
  float features[kEventFeatures];
  EventFeatures(v, bounds.first, bounds.start, bounds.end, bounds.last, features);
  float p1 = 0.0f;
  float p2 = 0.0f;
  ClassifyEvent(features, &p1, &p2);
  const EventDecision decision = DecideEventClass(p1, p2);

  for (uint32_t g = 0; g < kGroups; ++g) {
    if (first[g] < 0) continue;
    const uint32_t p = static_cast<uint32_t>(first[g]) % kHistory;
    // Each group is marked at its own first position. Class 0 keeps the event out of
    // ProduceSection2's lists, which take only classes above 0.
    state->classRow[g][p] = decision.eventClass;
    state->probabilityRow[g][p] = decision.probability;
  }
  // The centre: the mean first position, rounded half away from zero.
  const uint32_t centre = ((2 * firstSum + groups) / (2 * groups)) % kHistory;
  state->eventClassRow[centre] = static_cast<float>(decision.eventClass);
  state->eventRatioRow[centre] = decision.ratio;
  state->eventProbabilityRow[centre] = decision.probability;
}

void AnalyseEventsFrame(const float* frameProfile, const float* frameOnsets, EventState* state,
                        SimdLevel simd) {
  const uint32_t c = CurrentPosition(*state);
  for (uint32_t g = 0; g < kGroups; ++g) {
    state->profileHistory[g][c] = frameProfile[g];
    // The slot still holds data from 640 frames ago; an old onset left here would be found at back
    // = 0 and joined.
    state->labelRow[g][c] = 0;
    state->classRow[g][c] = 0;
    state->probabilityRow[g][c] = 0.0f;
    state->onsetRow[g][c] = 0.0f;
  }
  state->eventClassRow[c] = 0.0f;
  state->eventRatioRow[c] = 0.0f;
  state->eventProbabilityRow[c] = 0.0f;
  // Must come before CompleteEvents, which would otherwise read 0 at c - 2 and complete every
  // active label.
  AssignEventLabels(frameOnsets, state);
  CompleteEvents(state, simd);
  // Advanced last, so between frames ringPosition names the oldest frame, where ProduceSection2
  // starts its window.
  state->ringPosition = c + 1 < kHistory ? c + 1 : 0;
}
