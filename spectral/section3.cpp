// Block section 3: the pitch-class feature histories over the block window.
#include <cstring>

#include "engine/analysis_core.h"
#include "format/block_values.h"
#include "format/feature_block.h"
#include "engine/numeric.h"
#include "spectral/row_lanes.h"
#include "spectral/sections.h"

namespace {

// Reduces twelve 640-frame ring histories to a mean, variance, minimum and last value per row, and
// stores twenty of those numbers in the feature block. ProduceSection3 works out the oldest slot
// once, fills one summary per row through the scalar, 4-lane or 8-lane path, then copies the
// chosen fields out. sections.h promises the same bits from every path, so SummariseRow and
// SummariseRowsInLanes have to change together, down to the order of the additions.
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
  // Unrolls the ring into a straight array. With oldest = 600, t = 0..39 reads slots 600..639, t =
  // 40 wraps to slot 0 and t = 511 reads slot 471; slots 472..599 are the 128 newest frames left
  // out.
  for (uint32_t t = 0; t < kBlockWindow; ++t) window[t] = history[(oldest + t) % kHistory];
  RowSummary s;
  // The factor is exactly 1/512, so it must change if kBlockWindow does.
  s.mean = SumRange(window, 0, kBlockWindow) * 0.001953125f;
  s.variance = SampleVariance(window, kBlockWindow);
  s.last = window[kBlockWindow - 1];
  // Later values win ties.
  s.minimum = window[0];
  // A NaN fails the comparison: one at a later frame is skipped, but one at frame 0 stays as the
  // result.
  for (uint32_t t = 1; t < kBlockWindow; ++t) {
    if (window[t] <= s.minimum) s.minimum = window[t];
  }
  return s;
}

// The 8-lane bodies below are inlined into the AVX2 function only.
#pragma GCC diagnostic ignored "-Wpsabi"

// The twelve rows' summaries with the rows in lanes (rows past the twelfth
// read zeros and are dropped): each lane runs SummariseRow's sums, minimum
// and variance one frame at a time in the same order.
template <class V>
BRENN_INLINE void SummariseRowsInLanes(const ChromaState& chroma, uint32_t oldest,
                                       RowSummary* rows) {
  typedef lanes::Traits<V> T;
  constexpr uint32_t kWidth = T::kWidth;
  // Rounds up to whole vectors: 3 of 4 lanes, or 2 of 8 lanes, where the second has 4 spare lanes.
  constexpr uint32_t kVectors = (12 + kWidth - 1) / kWidth;
  float window[12][kBlockWindow];
  float zeros[kBlockWindow];
  std::memset(zeros, 0, sizeof zeros);
  const float* rowAt[kVectors * kWidth];
  // At 8 lanes this runs to 16, so entries 12 to 15 point at the shared zeros and the loads below
  // need no special case.
  for (uint32_t r = 0; r < kVectors * kWidth; ++r) {
    if (r < 12) rowlanes::LinearWindow(chroma.chromaHistory[r], oldest, window[r]);
    rowAt[r] = r < 12 ? window[r] : zeros;
  }

  V sum[kVectors];
  V minimum[kVectors];
  V cols[kWidth];
#pragma GCC unroll 3
  for (uint32_t j = 0; j < kVectors; ++j) {
    sum[j] = T::Splat(0.0f);
    rowlanes::LoadColumns(rowAt + j * kWidth, 0, cols);
    minimum[j] = cols[0];  // taking frame 0 again below leaves it in place
  }
  // Each load turns kWidth rows by kWidth frames into columns, cols[i] holding frame t + i of
  // every row in the vector. The window has to be a multiple of kWidth, as 512 is of 4 and 8.
  for (uint32_t t = 0; t < kBlockWindow; t += kWidth) {
#pragma GCC unroll 3
    for (uint32_t j = 0; j < kVectors; ++j) {
      rowlanes::LoadColumns(rowAt + j * kWidth, t, cols);
#pragma GCC unroll 8
      for (uint32_t i = 0; i < kWidth; ++i) {
        sum[j] = sum[j] + cols[i];
        minimum[j] = lanes::Select<V>(cols[i] <= minimum[j], cols[i], minimum[j]);
      }
    }
  }
  V mean[kVectors];
  V squares[kVectors];
#pragma GCC unroll 3
  // The squared deviations need the finished mean, hence a second pass over the frames. Dividing
  // by 512 here and multiplying by 1/512 below round alike, since 512 is a power of two.
  for (uint32_t j = 0; j < kVectors; ++j) {
    mean[j] = sum[j] / T::Splat(static_cast<float>(kBlockWindow));
    squares[j] = T::Splat(0.0f);
  }
  for (uint32_t t = 0; t < kBlockWindow; t += kWidth) {
#pragma GCC unroll 3
    for (uint32_t j = 0; j < kVectors; ++j) {
      rowlanes::LoadColumns(rowAt + j * kWidth, t, cols);
#pragma GCC unroll 8
      for (uint32_t i = 0; i < kWidth; ++i) {
        const V d = cols[i] - mean[j];
        squares[j] = squares[j] + d * d;
      }
    }
  }
  for (uint32_t j = 0; j < kVectors; ++j) {
    const V meanOut = sum[j] * T::Splat(0.001953125f);
    const V variance = squares[j] / T::Splat(static_cast<float>(kBlockWindow - 1));
    // The second condition drops the filler lanes, which would otherwise write past the twelve
    // entries of rows.
    for (uint32_t l = 0; l < kWidth && j * kWidth + l < 12; ++l) {
      const uint32_t r = j * kWidth + l;
      rows[r].mean = meanOut[l];
      rows[r].variance = variance[l];
      rows[r].minimum = minimum[j][l];
      rows[r].last = window[r][kBlockWindow - 1];
    }
  }
}

void SummariseRowsSse2(const ChromaState& chroma, uint32_t oldest, RowSummary* rows) {
  SummariseRowsInLanes<lanes::F4>(chroma, oldest, rows);
}

__attribute__((target("avx2"))) void SummariseRowsAvx2(const ChromaState& chroma, uint32_t oldest,
                                                       RowSummary* rows) {
  SummariseRowsInLanes<lanes::F8>(chroma, oldest, rows);
}

}  // namespace

void ProduceSection3(const AnalysisCore& core, FeatureBlock& block, SimdLevel simd) {
  const ChromaState& chroma = core.chroma;
  const uint32_t oldest = chroma.chromaHistoryIndex % kHistory;
  RowSummary rows[12];
  // A level above AVX2 also takes the 8-lane path, while the 4-lane path needs an exact match.
  if (simd >= kSimdAvx2) {
    SummariseRowsAvx2(chroma, oldest, rows);
  } else if (simd == kSimdSse2) {
    SummariseRowsSse2(chroma, oldest, rows);
  } else {
    for (uint32_t r = 0; r < 12; ++r) rows[r] = SummariseRow(chroma.chromaHistory[r], oldest);
  }

  block.values[kChromaDissonanceMean] = rows[0].mean;
  block.values[kChromaImperfectConsonanceMean] = rows[1].mean;
  block.values[kChromaPerfectConsonanceMean] = rows[2].mean;
  block.values[kChromaProfileVariationMean] = rows[3].mean;
  block.values[kChromaAgreement15sRunningMean] = rows[4].mean;
  block.values[kChromaAgreement7sMean] = rows[5].mean;
  block.values[kChromaAgreement30sMean] = rows[6].mean;
  // Rows 7 to 10 give the value at the window's last frame instead of a mean. That frame is 128
  // behind the newest one in the ring.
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
  // Row 5 stores its minimum where its neighbours store a variance.
  block.values[kChromaAgreement7sMin] = rows[5].minimum;
  block.values[kChromaAgreement30sVar] = rows[6].variance;
  block.values[kKeyModePlainVar] = rows[9].variance;
}
