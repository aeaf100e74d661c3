// Peak lists and the envelope analysis of a completed event's level curve.
#pragma once

#include <cstdint>

// Longest level curve: an event of 640 frames plus the two zeros around it.
constexpr uint32_t kMaxLevelCurve = 642;
// A peak list over m values never holds more than (m + 1) / 2 entries.
constexpr uint32_t kMaxLevelPeaks = (kMaxLevelCurve + 1) / 2;

struct PeakEntry {
  float value;     // the sequence's value at the peak
  uint32_t index;  // the peak's index into the sequence
};

// Candidates rise above their local mean of `window` values (0: chosen from m)
// and above `threshold` (0: the minimum of y). Each run of adjacent candidates
// gives its largest point; with no gap between candidates the list is the
// overall maximum alone. peaks holds at least max(1, (m + 1) / 2) entries.
// Returns the count, at least 1 for m >= 1.
uint32_t PickPeakList(const float* y, uint32_t m, float threshold, uint32_t window,
                      PeakEntry* peaks);

// Index of one entry of q: mode 1 the steepest rise up to the first level peak
// of p reaching t, mode 2 the steepest fall from the last one on.
uint32_t ChooseSlopePeak(float t, const PeakEntry* p, uint32_t pCount, const PeakEntry* q,
                         uint32_t qCount, uint32_t mode);

// Kinds 0..3 find first, start, end and last over [from, to) of the envelope v
// and its differences d; `from` when the range is empty.
uint32_t SelectBoundary(uint32_t kind, uint32_t from, uint32_t to, float a, float b, const float* v,
                        const float* d);

struct EnvelopeBounds {
  uint32_t first;  // attack begins
  uint32_t start;  // attack ends
  uint32_t end;    // release begins
  uint32_t last;   // release ends
};

// 3 <= n <= kMaxLevelCurve; v receives the n envelope values.
void AnalyseEnvelope(const float* x, uint32_t n, float* v, EnvelopeBounds* bounds);
