#include "spectral/chroma.h"

// Placeholder until the pitch-class analysis lands.
void AnalyseChroma(const float*, const float*, ChromaState*) {}
