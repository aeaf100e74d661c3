#include "spectral/sections.h"

// Placeholder until section 1 lands.
void ProduceSection1(const AnalysisCore&, FeatureBlock&) {}
