#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "events/envelope.h"
#include "events/event_state.h"
#include "events/event_steps.h"
#include "tests/spectral/vector_levels.h"

namespace {

struct Onset {
  uint32_t frame;
  uint32_t group;
};

// Runs `frames` frames from a zeroed state; every group's level is 1 while it
// is within 30 frames of its latest onset, else 0.1.
std::unique_ptr<EventState> Track(const std::vector<Onset>& onsets, uint32_t frames,
                                  uint32_t startPosition = 0) {
  auto state = std::make_unique<EventState>();
  std::memset(state.get(), 0, sizeof(EventState));
  state->ringPosition = startPosition;
  int64_t latest[kGroups] = {-1000, -1000, -1000, -1000};
  for (uint32_t t = 0; t < frames; ++t) {
    float onset[kGroups] = {};
    float profile[kGroups];
    for (const Onset& o : onsets) {
      if (o.frame == t) {
        onset[o.group] = 1.0f;
        latest[o.group] = t;
      }
    }
    for (uint32_t g = 0; g < kGroups; ++g) profile[g] = t - latest[g] < 30 ? 1.0f : 0.1f;
    AnalyseEventsFrame(profile, onset, state.get());
  }
  return state;
}

// The label of group g decided at frame t of a run started at position 0.
uint32_t LabelAt(const EventState& s, uint32_t g, uint32_t t) {
  return s.labelRow[g][RingBack(t % kHistory, kLabelDelay)];
}

TEST(EventTracking, SilenceLeavesEveryRowZero) {
  auto state = std::make_unique<EventState>();
  std::memset(state.get(), 0, sizeof(EventState));
  const float nothing[kGroups] = {};
  for (uint32_t t = 0; t < 700; ++t) AnalyseEventsFrame(nothing, nothing, state.get());
  EventState zero;
  std::memset(&zero, 0, sizeof zero);
  zero.ringPosition = 700 % kHistory;
  EXPECT_EQ(std::memcmp(state.get(), &zero, sizeof zero), 0);
}

TEST(EventTracking, OnsetsWithinFourFramesShareALabel) {
  struct Case {
    uint32_t gap;
    uint32_t secondLabel;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{4, 1}, Case{5, 2}, Case{9, 2}}) {
    auto s = Track({{10, 0}, {10 + c.gap, 3}}, 20 + c.gap);
    EXPECT_EQ(LabelAt(*s, 0, 10), 1u) << c.gap;
    EXPECT_EQ(LabelAt(*s, 3, 10 + c.gap), c.secondLabel) << c.gap;
    EXPECT_EQ(s->labelCounter, c.secondLabel) << c.gap;
  }
}

TEST(EventTracking, OnsetJoinsTheOldestOnsetOfTheWindow) {
  // Label 1 at 10 (group 1), label 2 at 15 (group 2); an onset in group 0 at 17
  // finds only 15 in its window; one in group 3 at 14 finds 10.
  auto s = Track({{10, 1}, {14, 3}, {15, 2}, {17, 0}}, 20);
  EXPECT_EQ(LabelAt(*s, 3, 14), 1u);
  EXPECT_EQ(LabelAt(*s, 2, 15), 1u);  // 14 is within 4 frames of 15
  EXPECT_EQ(LabelAt(*s, 0, 17), 1u);
  EXPECT_EQ(s->labelCounter, 1u);
}

TEST(EventTracking, EventCompletesWhenItsLabelIsDropped) {
  // Group 2 carries label 1 over frames 10..19 (positions 8..17), then takes label 2.
  auto before = Track({{10, 2}, {20, 2}}, 20);
  ASSERT_EQ(before->activeCount, 1u);
  auto s = Track({{10, 2}, {20, 2}}, 21);
  ASSERT_EQ(s->activeCount, 1u);
  EXPECT_EQ(s->activeTable[0].label, 2u);
  EXPECT_EQ(LabelAt(*s, 2, 19), 1u);
  EXPECT_EQ(LabelAt(*s, 2, 20), 2u);
  // The records sit at the label position of the onset, the event centre there too.
  EXPECT_GT(s->classRow[2][8], 0u);
  EXPECT_EQ(s->eventClassRow[8], static_cast<float>(s->classRow[2][8]));
  EXPECT_EQ(s->eventProbabilityRow[8], s->probabilityRow[2][8]);
  for (uint32_t p = 0; p < kHistory; ++p) {
    if (p == 8) continue;
    EXPECT_EQ(s->classRow[2][p], 0u) << p;
    EXPECT_EQ(s->eventClassRow[p], 0.0f) << p;
  }
}

TEST(EventTracking, CarriedEventIsCompletedAfter126Frames) {
  // Group 1's onset at 10 is carried on; it completes at frame 135.
  auto running = Track({{10, 1}}, 135);
  EXPECT_EQ(running->activeCount, 1u);
  EXPECT_EQ(running->classRow[1][8], 0u);
  auto done = Track({{10, 1}}, 136);
  EXPECT_EQ(done->activeCount, 0u);
  EXPECT_GT(done->classRow[1][8], 0u);
  // The group keeps the completed label; the event is not completed again.
  auto later = Track({{10, 1}}, 400);
  EXPECT_EQ(LabelAt(*later, 1, 399), 1u);
  EXPECT_EQ(std::memcmp(later->classRow, done->classRow, sizeof done->classRow), 0);
  EXPECT_EQ(std::memcmp(later->eventClassRow, done->eventClassRow, sizeof done->eventClassRow), 0);
}

TEST(EventTracking, CentreIsTheRoundedMeanOfTheGroupOnsets) {
  // First label positions 8 and 11: centre round(9.5) = 10.
  auto s = Track({{10, 0}, {13, 1}, {60, 0}, {60, 1}}, 61);
  EXPECT_GT(s->classRow[0][8], 0u);
  EXPECT_EQ(s->classRow[1][11], s->classRow[0][8]);
  EXPECT_EQ(s->eventClassRow[10], static_cast<float>(s->classRow[0][8]));
  EXPECT_EQ(s->eventClassRow[8], 0.0f);
  EXPECT_EQ(s->eventClassRow[11], 0.0f);
}

TEST(EventTracking, LabelsAreNeverReused) {
  // Onsets every 7 frames in rotating groups, some carried past 125 frames,
  // across two wraps of the ring.
  std::vector<Onset> onsets;
  for (uint32_t t = 5, i = 0; t < 1400; t += 7, ++i) onsets.push_back({t, i % 3});
  auto s = Track(onsets, 1400);
  EXPECT_EQ(s->labelCounter, onsets.size());
  EXPECT_LE(s->activeCount, 4u);
  uint32_t previous = 0;
  for (const Onset& o : onsets) {
    if (o.frame + kHistory - 4 < 1400) continue;  // label rows of these are overwritten
    const uint32_t label = LabelAt(*s, o.group, o.frame);
    EXPECT_EQ(label, previous == 0 ? label : previous + 1);
    previous = label;
  }
  EXPECT_EQ(previous, s->labelCounter);
}

TEST(EventTracking, RecordsDoNotDependOnWhereTheRingStarts) {
  // The same input from ring position 630: the event spans the wrap at 639.
  const std::vector<Onset> onsets = {{10, 0}, {12, 2}, {40, 0}, {41, 2}, {45, 3}};
  auto plain = Track(onsets, 200);
  auto wrapped = Track(onsets, 200, 630);
  ASSERT_EQ(plain->labelCounter, wrapped->labelCounter);
  for (uint32_t p = 0; p < kHistory; ++p) {
    const uint32_t q = (p + 630) % kHistory;
    for (uint32_t g = 0; g < kGroups; ++g) {
      EXPECT_EQ(plain->classRow[g][p], wrapped->classRow[g][q]);
      EXPECT_EQ(plain->probabilityRow[g][p], wrapped->probabilityRow[g][q]);
    }
    EXPECT_EQ(plain->eventClassRow[p], wrapped->eventClassRow[q]);
    EXPECT_EQ(plain->eventRatioRow[p], wrapped->eventRatioRow[q]);
    EXPECT_EQ(plain->eventProbabilityRow[p], wrapped->eventProbabilityRow[q]);
  }
  EXPECT_GT(plain->classRow[0][8], 0u);
}

TEST(EventTracking, LevelCurveSumsTheCarryingGroupsAtTheLabelPositions) {
  // Group 0 carries label 1 over frames 10..39 (positions 8..37), group 2 over
  // 12..40 (10..38); groups 1 and 3 never do. Each group has its own curve.
  auto level = [](uint32_t g, uint32_t t) {
    const float rise = static_cast<float>(t % 23) * 0.25f;
    return g == 1 || g == 3 ? 50.0f : rise + static_cast<float>(g + 1) * 0.125f;
  };
  auto state = std::make_unique<EventState>();
  std::memset(state.get(), 0, sizeof(EventState));
  for (uint32_t t = 0; t <= 41; ++t) {
    float onset[kGroups] = {};
    if (t == 10 || t == 40) onset[0] = 1.0f;
    if (t == 12 || t == 41) onset[2] = 1.0f;
    float profile[kGroups];
    for (uint32_t g = 0; g < kGroups; ++g) profile[g] = level(g, t);
    AnalyseEventsFrame(profile, onset, state.get());
  }
  ASSERT_EQ(state->activeCount, 1u);

  float x[33] = {};
  for (uint32_t p = 8; p <= 38; ++p) {
    float sum = 0.0f;
    if (p <= 37) sum += level(0, p);
    if (p >= 10) sum += level(2, p);
    x[p - 7] = sum;
  }
  float v[33];
  EnvelopeBounds b;
  AnalyseEnvelope(x, 33, v, &b);
  float features[kEventFeatures];
  EventFeatures(v, b.first, b.start, b.end, b.last, features);
  float p1, p2;
  ClassifyEvent(features, &p1, &p2);
  const EventDecision expected = DecideEventClass(p1, p2);
  ASSERT_GT(expected.probability, 0.0f);
  ASSERT_LT(expected.probability, 1.0f);

  EXPECT_EQ(state->classRow[0][8], expected.eventClass);
  EXPECT_EQ(state->classRow[2][10], expected.eventClass);
  EXPECT_EQ(state->probabilityRow[0][8], expected.probability);
  EXPECT_EQ(state->probabilityRow[2][10], expected.probability);
  EXPECT_EQ(state->eventClassRow[9], static_cast<float>(expected.eventClass));
  EXPECT_EQ(state->eventRatioRow[9], expected.ratio);
  EXPECT_EQ(state->eventProbabilityRow[9], expected.probability);
}

TEST(EventClassifier, Decisions) {
  struct Case {
    float p1, p2;
    uint32_t eventClass;
    float ratio, probability;
  };
  const Case cases[] = {
      {0.5f, 0.5f, 1, 1.0f, 0.5f},              // ties go to class 1
      {0.0000005f, 0.0000009f, 0, 1.0f, 0.0f},  // both negligible
      {0.2f, 0.8f, 2, 1.0f - (0.8f - 0.2f) / 0.8f, 0.2f},
      {0.9f, 0.0000009f, 1, 0.0f, 0.9f},  // the negligible one counts as 0
      {0.000001f, 0.0f, 0, 1.0f, 0.0f},   // the float nearest 0.000001 lies below it
      {0.0000011f, 0.0f, 1, 0.0f, 0.0000011f},
  };
  for (const Case& c : cases) {
    const EventDecision d = DecideEventClass(c.p1, c.p2);
    EXPECT_EQ(d.eventClass, c.eventClass) << c.p1 << " " << c.p2;
    EXPECT_EQ(d.ratio, c.ratio) << c.p1 << " " << c.p2;
    EXPECT_EQ(d.probability, c.probability) << c.p1 << " " << c.p2;
  }
}

TEST(EventClassifier, EachClassWinsAtItsOwnMean) {
  const float mean1[kEventFeatures] = {0.9131212f, -1.9518156f, 5.9425383f, 3.7997518f};
  const float mean2[kEventFeatures] = {1.478405f, -0.65427893f, 6.7708178f, 3.2847743f};
  float p1, p2;
  ClassifyEvent(mean1, &p1, &p2);
  EXPECT_GT(p1, p2);
  EXPECT_NEAR(p1 + p2, 1.0f, 1e-6f);
  ClassifyEvent(mean2, &p1, &p2);
  EXPECT_GT(p2, p1);
  // Far from both: both likelihoods vanish and the probabilities are 0.
  const float far[kEventFeatures] = {400.0f, 400.0f, -400.0f, 400.0f};
  ClassifyEvent(far, &p1, &p2);
  EXPECT_EQ(DecideEventClass(p1, p2).eventClass, 0u);
}

TEST(EventFeatures, FlatEnvelopeAndOneFrameEvent) {
  // One-frame event: first 0, start = end = last = 2 over v = 0, a, 0.
  const float v[] = {0.0f, 2.0f, 0.0f};
  float f[kEventFeatures];
  EventFeatures(v, 0, 2, 2, 2, f);
  EXPECT_EQ(f[0], 0.0f);
  EXPECT_EQ(f[1], 0.0f);
  EXPECT_EQ(f[2], (2.0f / 3.0f / 2.0f) / 0.07071225f);
  EXPECT_EQ(f[3], 0.0f);  // body 0
  // A flat stretch divides by 2^-52 instead of 0.
  const float flat[] = {1.0f, 1.0f, 1.0f, 1.0f};
  EventFeatures(flat, 0, 1, 3, 3, f);
  EXPECT_EQ(f[0], 2.0f / 19.735338f);
  EXPECT_EQ(f[3], 1.0f / 0.18700564f);
}

}  // namespace

namespace {

// Random dense and sparse onsets across several ring wraps: the active table
// stays small, at most one label is issued per five frames, and every record
// is a valid class with a probability in [0, 1].
TEST(EventTracking, RandomOnsetsKeepTheInvariants) {
  auto state = std::make_unique<EventState>();
  std::memset(state.get(), 0, sizeof(EventState));
  uint32_t seed = 99;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  uint32_t lastIssue = 0;
  for (uint32_t t = 0; t < 4000; ++t) {
    const uint32_t density = (t / 500) % 2 == 0 ? 40 : 4;  // per cent
    float onsets[kGroups];
    float profile[kGroups];
    for (uint32_t g = 0; g < kGroups; ++g) {
      onsets[g] = next() % 100 < density ? 1.0f : 0.0f;
      profile[g] = static_cast<float>(next() % 1000) / 100.0f;
    }
    const uint32_t before = state->labelCounter;
    AnalyseEventsFrame(profile, onsets, state.get());
    ASSERT_LE(state->activeCount, 4u) << t;
    if (state->labelCounter != before) {
      ASSERT_EQ(state->labelCounter, before + 1) << t;
      if (before > 0) {
        ASSERT_GE(t - lastIssue, 5u) << t;
      }
      lastIssue = t;
    }
  }
  EXPECT_GT(state->labelCounter, 100u);
  uint32_t records = 0;
  for (uint32_t p = 0; p < kHistory; ++p) {
    const float c = state->eventClassRow[p];
    EXPECT_TRUE(c == 0.0f || c == 1.0f || c == 2.0f) << p;
    EXPECT_GE(state->eventProbabilityRow[p], 0.0f);
    EXPECT_LE(state->eventProbabilityRow[p], 1.0f);
    EXPECT_GE(state->eventRatioRow[p], 0.0f);
    EXPECT_LE(state->eventRatioRow[p], 1.0f);
    for (uint32_t g = 0; g < kGroups; ++g) {
      EXPECT_LE(state->classRow[g][p], 2u);
      records += state->classRow[g][p] > 0 ? 1 : 0;
    }
  }
  EXPECT_GT(records, 0u);
}

}  // namespace

namespace {

// Dense and sparse random onsets over several ring wraps, from a ring
// position near the wrap: every level leaves the same bytes frame by frame.
TEST(EventTracking, VectorLevelsMatchThePlainForm) {
  const std::vector<SimdLevel> levels = VectorLevels();
  std::vector<std::unique_ptr<EventState>> states;
  for (size_t l = 0; l < levels.size(); ++l) {
    states.push_back(std::make_unique<EventState>());
    std::memset(states.back().get(), 0, sizeof(EventState));
    states.back()->ringPosition = kHistory - 3;
  }
  uint32_t seed = 7;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  uint32_t completed = 0;
  for (uint32_t t = 0; t < 3000; ++t) {
    const uint32_t density = (t / 300) % 3 == 0 ? 50 : ((t / 300) % 3 == 1 ? 3 : 15);  // per cent
    float onsets[kGroups];
    float profile[kGroups];
    for (uint32_t g = 0; g < kGroups; ++g) {
      onsets[g] = next() % 100 < density ? 1.0f : 0.0f;
      profile[g] = static_cast<float>(next() % 1000) / 100.0f;
    }
    const uint32_t before = states[0]->activeCount;
    for (size_t l = 0; l < levels.size(); ++l) {
      AnalyseEventsFrame(profile, onsets, states[l].get(), levels[l]);
    }
    completed += states[0]->activeCount < before ? 1 : 0;
    for (size_t l = 1; l < levels.size(); ++l) {
      ASSERT_EQ(std::memcmp(states[0].get(), states[l].get(), sizeof(EventState)), 0)
          << "level " << levels[l] << ", frame " << t;
    }
  }
  EXPECT_GT(completed, 40u);
}

}  // namespace
