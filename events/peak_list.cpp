// The peak picker shared by the envelope analysis and the lag histograms.
#include <cstdint>

#include "events/envelope.h"

namespace {
// Exponent of the automatic window, by hundreds of input values.
constexpr uint32_t kAutoWindowExponent[6] = {0, 0, 1, 2, 2, 3};

// Index j counts from h zeros placed before y; testing j >= h first keeps j - h from wrapping.
float Padded(const float* y, uint32_t m, uint32_t h, uint32_t j) {
  return j >= h && j - h < m ? y[j - h] : 0.0f;
}

uint32_t FirstLargest(const float* y, uint32_t from, uint32_t to) {
  uint32_t best = from;
  for (uint32_t i = from + 1; i < to; ++i) {
    if (y[i] > y[best]) best = i;
  }
  return best;
}
}  // namespace

// Runs are separated by at least one index, so peaks needs room for (m + 1) / 2 entries.
uint32_t PickPeakList(const float* y, uint32_t m, float threshold, uint32_t window,
                      PeakEntry* peaks) {
  if (m == 0) return 0;
  float t = threshold;
  if (t == 0.0f) {
    t = y[0];
    for (uint32_t i = 1; i < m; ++i) {
      if (y[i] < t) t = y[i];
    }
  }
  uint32_t w = window;
  if (w == 0) {
    // For m = 512 the slot is 5, the exponent 3 and the window 8.
    const uint32_t slot = m / 100 < 5 ? m / 100 : 5;
    w = 1u << kAutoWindowExponent[slot];
  }
  if (w <= 2) w = 2;
  const uint32_t h = w / 2;
  const float width = static_cast<float>(w);

  // Candidates are found in index order; runs are closed as gaps appear.
  float sum = 0.0f;
  for (uint32_t j = 0; j < w; ++j) sum += Padded(y, m, h, j);
  uint32_t count = 0;
  uint32_t candidates = 0;
  uint32_t runStart = 0;
  uint32_t previous = 0;
  bool gapSeen = false;
  for (uint32_t i = 0; i < m; ++i) {
    if (i > 0) {
      // With w = 8 the window covers y[i - 4] to y[i + 3]. The lag code in section2.cpp repeats
      // this add-then-subtract order to get the same bits.
      sum += Padded(y, m, h, i + w - 1);
      sum -= Padded(y, m, h, i - 1);
    }
    const float mean = sum / width;
    if (!(y[i] > mean && y[i] > t)) continue;
    // Candidates 3, 4 and 7 close run 3..4 on reaching 7; the last run is closed after the loop.
    if (candidates > 0 && i - previous > 1) {
      const uint32_t peak = FirstLargest(y, runStart, previous + 1);
      peaks[count++] = PeakEntry{y[peak], peak};
      runStart = i;
      gapSeen = true;
    }
    if (candidates == 0) runStart = i;
    previous = i;
    ++candidates;
  }
  if (gapSeen) {
    const uint32_t peak = FirstLargest(y, runStart, previous + 1);
    peaks[count++] = PeakEntry{y[peak], peak};
    return count;
  }
  // With one run or none, the first largest value of the whole list is returned, even if it was no
  // candidate.
  const uint32_t peak = FirstLargest(y, 0, m);
  peaks[0] = PeakEntry{y[peak], peak};
  return 1;
}
