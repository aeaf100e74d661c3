#include "rhythm/rhythm_state.h"

// Placeholder until the tempo filter bank lands.
void PrepareRhythmBlock(RhythmState*) {}
