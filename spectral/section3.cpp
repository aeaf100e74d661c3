// Block section 3: the pitch-class feature histories over the block window.
#include "engine/analysis_core.h"
#include "engine/block_values.h"
#include "engine/feature_block.h"
#include "engine/numeric.h"
#include "spectral/sections.h"

namespace {

struct RowSummary {
  float mean;
  float variance;
  float last;
  float minimum;
};

// The 512 oldest entries of one history row, oldest first; the newest 128
// frames are left out.
RowSummary SummariseRow(const float* history, uint32_t oldest) {
  float window[kBlockWindow];
  for (uint32_t t = 0; t < kBlockWindow; ++t) window[t] = history[(oldest + t) % kHistory];
  RowSummary s;
  s.mean = SumRange(window, 0, kBlockWindow) * 0.001953125f;
  s.variance = SampleVariance(window, kBlockWindow);
  s.last = window[kBlockWindow - 1];
  // Later values win ties.
  s.minimum = window[0];
  for (uint32_t t = 1; t < kBlockWindow; ++t) {
    if (window[t] <= s.minimum) s.minimum = window[t];
  }
  return s;
}

}  // namespace

void ProduceSection3(const AnalysisCore& core, FeatureBlock& block) {
  const ChromaState& chroma = core.chroma;
  const uint32_t oldest = chroma.chromaHistoryIndex % kHistory;
  RowSummary rows[12];
  for (uint32_t r = 0; r < 12; ++r) rows[r] = SummariseRow(chroma.chromaHistory[r], oldest);

  block.values[kChromaDissonanceMean] = rows[0].mean;
  block.values[kChromaImperfectConsonanceMean] = rows[1].mean;
  block.values[kChromaPerfectConsonanceMean] = rows[2].mean;
  block.values[kChromaProfileVariationMean] = rows[3].mean;
  block.values[kChromaAgreement15sRunningMean] = rows[4].mean;
  block.values[kChromaAgreement7sMean] = rows[5].mean;
  block.values[kChromaAgreement30sMean] = rows[6].mean;
  block.values[kKeyModeCombined] = rows[7].last;
  block.values[kKeyAccidentalsCombined] = rows[8].last;
  block.values[kKeyModePlain] = rows[9].last;
  block.values[kKeyAccidentalsPlain] = rows[10].last;
  block.values[kChromaFifthsClarityMean] = rows[11].mean;
  block.values[kChromaDissonanceVar] = rows[0].variance;
  block.values[kChromaImperfectConsonanceVar] = rows[1].variance;
  block.values[kChromaPerfectConsonanceVar] = rows[2].variance;
  block.values[kChromaProfileVariationVar] = rows[3].variance;
  block.values[kChromaAgreement15sRunningVar] = rows[4].variance;
  block.values[kChromaAgreement7sMin] = rows[5].minimum;
  block.values[kChromaAgreement30sVar] = rows[6].variance;
  block.values[kKeyModePlainVar] = rows[9].variance;
}
