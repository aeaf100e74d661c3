#include "rhythm/rhythm_state.h"

// Placeholder until the rhythm stage lands.
void AnalyseRhythmFrame(const float*, RhythmState*, float* frameProfile, float* frameOnsets) {
  for (uint32_t g = 0; g < kGroups; ++g) frameProfile[g] = frameOnsets[g] = 0.0f;
}
