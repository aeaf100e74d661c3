// Tempo peaks of the salience, the tempo histories and the long-term tempo
// (values 63..68 of block section 4).
#pragma once

#include <cstdint>

#include "rhythm/rhythm_state.h"

// The two strongest peaks found by PickPeaks; the caller zeroes it first.
struct PeakRecord {
  float strongest;          // value of the strongest run peak
  uint32_t strongestIndex;  // its index into the sequence searched
  float second;             // value of the second strongest
  uint32_t secondIndex;     // its index
};

// Marks indices above their local mean of `window` values and above the minimum,
// groups consecutive candidates into runs and keeps the two largest run peaks in
// *record. Returns the number of runs; 0 (record untouched) with fewer than two
// candidates. n <= 350.
uint32_t PickPeaks(const float* x, uint32_t n, uint32_t window, PeakRecord* record);
// Salience-weighted mean tempo and total salience of filters index-2 .. index+2,
// clipped to the bank.
void PeakCentroid(const float* salience, uint32_t index, float* tempo, float* weight);
// Standard deviation of the positive entries of an 8-entry history; 0 with fewer than two.
float PositiveSpread(const float* history);
