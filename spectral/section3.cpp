// Block section 3: the pitch-class feature histories over the block window.
#include "engine/analysis_core.h"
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

  float* v = &block.values[kSection3];
  v[0] = rows[0].mean;
  v[1] = rows[1].mean;
  v[2] = rows[2].mean;
  v[3] = rows[3].mean;
  v[4] = rows[4].mean;
  v[5] = rows[5].mean;
  v[6] = rows[6].mean;
  v[7] = rows[7].last;
  v[8] = rows[8].last;
  v[9] = rows[9].last;
  v[10] = rows[10].last;
  v[11] = rows[11].mean;
  v[12] = rows[0].variance;
  v[13] = rows[1].variance;
  v[14] = rows[2].variance;
  v[15] = rows[3].variance;
  v[16] = rows[4].variance;
  v[17] = rows[5].minimum;
  v[18] = rows[6].variance;
  v[19] = rows[9].variance;
}
