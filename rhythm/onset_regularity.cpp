#include "rhythm/rhythm_state.h"

// Placeholder until the regularity features land.
void OnsetRegularityFeatures(const RhythmState*, float*) {}
