// Attack and release boundaries of an event's level curve.
#include "events/envelope.h"

#include <cmath>
#include <cstdint>

namespace {
// A threshold: a single-precision constant times a measured value, formed in
// double and rounded once.
float Scaled(float constant, float value) {
  // Two 24-bit significands multiply to at most 48 bits, which a double holds exactly, so the cast
  // is the only rounding.
  return static_cast<float>(static_cast<double>(constant) * static_cast<double>(value));
}

// Covers [from, to) and reads y[from] first, so the range must not be empty.
float LargestValue(const float* y, uint32_t from, uint32_t to) {
  float best = y[from];
  for (uint32_t i = from + 1; i < to; ++i) {
    if (y[i] >= best) best = y[i];
  }
  return best;
}

// Needs count >= 1, which PickPeakList gives for any non-empty sequence.
float LargestPeak(const PeakEntry* p, uint32_t count) {
  float best = p[0].value;
  for (uint32_t i = 1; i < count; ++i) {
    if (p[i].value >= best) best = p[i].value;
  }
  return best;
}

// Used on slope peaks of the release, where falls are negative and the smallest value is the
// steepest fall.
float SmallestPeak(const PeakEntry* p, uint32_t count) {
  float best = p[0].value;
  for (uint32_t i = 1; i < count; ++i) {
    if (p[i].value < best) best = p[i].value;
  }
  return best;
}

// Shifts the indices of a peak list found on a tail that begins at `offset`.
void OffsetPeaks(PeakEntry* p, uint32_t count, uint32_t offset) {
  for (uint32_t i = 0; i < count; ++i) p[i].index += offset;
}
}  // namespace

// The level peaks p only set a limit position; the result is the steepest entry of q on the
// allowed side of it. Returns that entry's position in the curve, not its place in q, or 0 when
// either list is empty.
uint32_t ChooseSlopePeak(float t, const PeakEntry* p, uint32_t pCount, const PeakEntry* q,
                         uint32_t qCount, uint32_t mode) {
  if (pCount == 0 || qCount == 0) return 0;
  bool reached = false;
  uint32_t firstStrong = 0;
  uint32_t lastStrong = 0;
  for (uint32_t i = 0; i < pCount; ++i) {
    if (p[i].value >= t) {
      if (!reached) firstStrong = i;
      lastStrong = i;
      reached = true;
    }
  }
  // When no level peak reaches t, the largest one, the earliest among equals, serves as both first
  // and last.
  if (!reached) {
    uint32_t best = 0;
    for (uint32_t i = 1; i < pCount; ++i) {
      if (p[i].value > p[best].value) best = i;
    }
    firstStrong = best;
    lastStrong = best;
  }
  const bool rising = mode == 1;
  // With t = 5 and peaks of 3, 6 and 7 at positions 2, 8 and 15, the limit is 8 for a rise and 15
  // for a fall.
  const uint32_t limit = rising ? p[firstStrong].index : p[lastStrong].index;
  // A later entry replaces the choice only when strictly steeper.
  auto steeper = [rising](float a, float b) { return rising ? a > b : a < b; };
  bool found = false;
  uint32_t chosen = 0;
  for (uint32_t i = 0; i < qCount; ++i) {
    const bool inRange = rising ? q[i].index <= limit : q[i].index >= limit;
    if (!inRange) continue;
    if (!found || steeper(q[i].value, q[chosen].value)) chosen = i;
    found = true;
  }
  // No slope peak lies on the allowed side, so the steepest of the whole list is taken; chosen is
  // still 0 here.
  if (!found) {
    for (uint32_t i = 1; i < qCount; ++i) {
      if (steeper(q[i].value, q[chosen].value)) chosen = i;
    }
  }
  return q[chosen].index;
}

// Kind 0 takes the last position with low level and low slope, kind 1 the first with high level
// and low slope, kind 2 the last with high level and high slope, kind 3 the first with low level
// and high slope. Low means at most a or b, high at least.
uint32_t SelectBoundary(uint32_t kind, uint32_t from, uint32_t to, float a, float b, const float* v,
                        const float* d) {
  if (from >= to) return from;
  const bool levelBelow = kind == 0 || kind == 3;
  const bool slopeBelow = kind == 0 || kind == 1;
  const bool takeLast = kind == 0 || kind == 2;
  // First and last position of the lists both, slope and level.
  bool any[3] = {false, false, false};
  uint32_t firstOf[3] = {0, 0, 0};
  uint32_t lastOf[3] = {0, 0, 0};
  for (uint32_t i = from; i < to; ++i) {
    const bool level = levelBelow ? v[i] <= a : v[i] >= a;
    const bool slope = slopeBelow ? d[i] <= b : d[i] >= b;
    const bool pass[3] = {level && slope, slope, level};
    for (uint32_t list = 0; list < 3; ++list) {
      if (!pass[list]) continue;
      if (!any[list]) firstOf[list] = i;
      lastOf[list] = i;
      any[list] = true;
    }
  }
  // The lists are tried in order of preference: both tests passed, then slope alone, then level
  // alone.
  for (uint32_t list = 0; list < 3; ++list) {
    if (any[list]) return takeLast ? lastOf[list] : firstOf[list];
  }
  // No position passed either test: take the lowest level for kinds 0 and 3, the highest for 1 and
  // 2, the earliest on ties.
  uint32_t best = from;
  for (uint32_t i = from + 1; i < to; ++i) {
    if (levelBelow ? v[i] < v[best] : v[i] > v[best]) best = i;
  }
  return best;
}

void AnalyseEnvelope(const float* x, uint32_t n, float* v, EnvelopeBounds* bounds) {
  *bounds = EnvelopeBounds{0, 0, 0, 0};
  // An unsupported length leaves all bounds 0 and v unwritten.
  if (n < 3 || n > kMaxLevelCurve) return;
  float d[kMaxLevelCurve];
  float negated[kMaxLevelCurve];
  PeakEntry levelPeaks[kMaxLevelPeaks];
  PeakEntry slopePeaks[kMaxLevelPeaks];
  for (uint32_t i = 0; i < n; ++i) v[i] = std::fabs(x[i]);
  d[0] = 0.0f;
  for (uint32_t i = 1; i < n; ++i) d[i] = v[i] - v[i - 1];
  // Both round to nearest: n = 10 gives head 8 and quarter 2. From n = 3 on, head stays below n
  // and the subtraction in quarter cannot wrap.
  const uint32_t head = static_cast<uint32_t>(0.75 * static_cast<double>(n) + 0.5);
  const uint32_t quarter = static_cast<uint32_t>(0.25 * static_cast<double>(n) + 0.5) - 1;

  // Head: the attack.
  const float levelMax = LargestValue(v, 0, head);
  const uint32_t pCount = PickPeakList(v, head, Scaled(0.1f, levelMax), 1, levelPeaks);
  const float riseMax = LargestValue(d, 0, head);
  const uint32_t qCount = PickPeakList(d, head, Scaled(0.1f, riseMax), 1, slopePeaks);
  const float pMax = LargestPeak(levelPeaks, pCount);
  const float qMax = LargestPeak(slopePeaks, qCount);
  const uint32_t rise =
      ChooseSlopePeak(Scaled(0.04f, pMax), levelPeaks, pCount, slopePeaks, qCount, 1);
  // Searches only before the steepest rise; a rise at position 0 leaves an empty range and first =
  // 0.
  bounds->first = SelectBoundary(0, 0, rise, Scaled(0.16f, pMax), Scaled(0.01f, qMax), v, d);
  const uint32_t startFrom = rise + 1 < head ? rise + 1 : head;
  bounds->start =
      SelectBoundary(1, startFrom, head, Scaled(0.57f, pMax), Scaled(0.12f, qMax), v, d);

  // Tail: the release, from the later of the last quarter and the attack end.
  const uint32_t t0 = quarter > bounds->start ? quarter : bounds->start;
  // At least 1, because start never exceeds head and head is below n.
  const uint32_t m = n - t0;
  const float tailMax = LargestValue(v, t0, n);
  const uint32_t p2Count = PickPeakList(v + t0, m, Scaled(0.1f, tailMax), 1, levelPeaks);
  OffsetPeaks(levelPeaks, p2Count, t0);
  const float tailRise = LargestValue(d, t0, n);
  // Negating turns falls into peaks that PickPeakList can find; the signs are restored below,
  // before the steepest fall is chosen.
  for (uint32_t i = 0; i < m; ++i) negated[i] = -d[t0 + i];
  const uint32_t q2Count = PickPeakList(negated, m, Scaled(-0.1f, tailRise), 1, slopePeaks);
  for (uint32_t i = 0; i < q2Count; ++i) slopePeaks[i].value = -slopePeaks[i].value;
  OffsetPeaks(slopePeaks, q2Count, t0);
  const float p2Max = LargestPeak(levelPeaks, p2Count);
  const uint32_t fall =
      ChooseSlopePeak(Scaled(0.02f, p2Max), levelPeaks, p2Count, slopePeaks, q2Count, 2);
  const float q2Min = SmallestPeak(slopePeaks, q2Count);
  // q2Min is normally negative, so this slope test keeps the gentler falls: with q2Min = -2 the
  // bound is about -0.98, which -0.5 passes and -1.5 does not.
  bounds->end = SelectBoundary(2, t0, fall > t0 ? fall : t0, Scaled(0.15f, p2Max),
                               Scaled(0.49f, q2Min), v, d);
  // Capped at n - 1 so the range keeps at least one position and last stays inside the curve.
  const uint32_t lastFrom = fall + 1 < n - 1 ? fall + 1 : n - 1;
  bounds->last = SelectBoundary(3, lastFrom, n, Scaled(0.03f, p2Max), Scaled(0.01f, q2Min), v, d);

  // The attack ends one position earlier when the level there is already close.
  const float level = v[bounds->start];
  // start is at least 1 here, since its search begins no earlier than position 1. The step back
  // comes after the tail analysis, so t0 rests on the unadjusted start.
  const float before = v[bounds->start - 1];
  // With a level of 10, a preceding value of 12 moves start back by one, while 8 or 16 leaves it.
  if (Scaled(0.9f, level) <= before && before <= Scaled(1.5f, level)) --bounds->start;
}
