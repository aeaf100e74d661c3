#include "rhythm/rhythm_state.h"

// Placeholder until the tempo features land.
void TempoPeakFeatures(RhythmState*, float*) {}
void UpdateTempoHistogram(RhythmState*, const float*) {}
