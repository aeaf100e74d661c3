// Block sections 1 (cepstral summary and modulation) and 3 (pitch-class summary).
#pragma once

struct AnalysisCore;
struct FeatureBlock;

void ProduceSection1(const AnalysisCore& core, FeatureBlock& block);
void ProduceSection3(const AnalysisCore& core, FeatureBlock& block);
