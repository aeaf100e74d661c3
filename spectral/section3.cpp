#include "spectral/sections.h"

// Placeholder until section 3 lands.
void ProduceSection3(const AnalysisCore&, FeatureBlock&) {}
