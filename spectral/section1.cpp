// Block section 1: the cepstral summary and modulation of the analysis window.
#include <cmath>
#include <cstring>

#include "engine/analysis_core.h"
#include "format/block_values.h"
#include "format/feature_block.h"
#include "engine/numeric.h"
#include "spectral/front_end.h"
#include "spectral/modulation_fft.h"
#include "spectral/row_lanes.h"
#include "spectral/sections.h"

namespace {

// The transform length 2^(8 + 1) = 512 has to stay equal to kBlockWindow, because the window
// buffers are transformed in place without padding or truncation.
constexpr uint32_t kModulationOrder = 8;  // 512-point transform of a history
// Bins 0..255 carry what is needed of a real signal's spectrum: the bins above 256 mirror the
// lower ones, and the highest band edge, 190, lies well below 256.
constexpr uint32_t kModulationBins = 256;
// At this offset the window weight peaks at 1/256, so the centre value is read from the frame that
// counts most in the weighted means.
constexpr uint32_t kCentreOffset = 256;   // the window's centre frame

// Bins of the four modulation bands of the 512-point transform, ~0.168 Hz each.
constexpr uint32_t kModulationBandEdges[5] = {11, 23, 47, 95, 190};

// Orthonormal DCT-II of size 4: s(r) cos(pi r (c + 0.5) / 4), s(0) = 0.5, s(r) = sqrt(0.5), in double, rounded once.
constexpr float kDct4[4][4] = {
    {0.5f, 0.5f, 0.5f, 0.5f},
    {0.65328151f, 0.270598054f, -0.270598054f, -0.65328151f},
    {0.5f, -0.5f, -0.5f, 0.5f},
    {0.270598054f, -0.65328151f, 0.65328151f, -0.270598054f}
};

// Each output is one row of kDct4 times the input, summed from column 0 upwards. Input and output
// must be different arrays, since output[0] is written while input[0] is still needed for the
// later rows. Four equal levels of 10 give 20 in output[0] and about 0 in the other three, so
// output[0] carries the overall level and the rest the shape across the bands.
void Dct4(const float* input, float* output) {
  for (uint32_t r = 0; r < 4; ++r) {
    float acc = 0.0f;
    for (uint32_t c = 0; c < 4; ++c) acc += kDct4[r][c] * input[c];
    output[r] = acc;
  }
}

// The four modulation values of one spectrum: the DCT of the band log energies.
void ModulationValues(const float* re, const float* im, float* out) {
  // Sized for bins 0..255; the caller's re and im need valid values only there, as the upper
  // halves of its buffers may hold leftovers or nothing at all.
  float power[kModulationBins];
  PowerSpectrum(kModulationOrder, re, im, power);
  float level[4];
  for (uint32_t b = 0; b < 4; ++b) {
    // The upper edge is exclusive, so neighbouring bands share no bin: band 0 sums bins 11..22 and
    // band 1 starts at 23. Bins 0..10, with the mean and the slowest drift, enter no band.
    const float energy = SumRange(power, kModulationBandEdges[b], kModulationBandEdges[b + 1]);
    // The added 1 keeps the logarithm finite and makes an empty band exactly 0 instead of minus
    // infinity. The addition is done in float and only the logarithm in double; an energy of 99
    // gives log10(100) = 2 and so a level of 20. Moving the cast inside the sum would change the
    // low bits.
    const float lg = static_cast<float>(std::log10(static_cast<double>(1.0f + energy)));
    level[b] = 10.0f * lg;
  }
  Dct4(level, out);
}

// a[t] = (h[t] - M) W[t] over the window, M the window-weighted mean of h.
void CentredWeighted(uint32_t start, const float* history, float* out) {
  // The output buffer first serves as scratch for W h. As the weights sum to 1, the plain sum of
  // these products already is the weighted mean, with no division.
  WindowedRingCopy(start, history, out);
  const float mean = SumRange(out, 0, kBlockWindow);
  for (uint32_t t = 0; t < kBlockWindow; ++t) {
    // The value is read from the ring again because out holds the weighted product, not h. For
    // this reason out must not overlap history. A constant row gives values near 0 here, whatever
    // its level.
    const float centred = history[(start + t) % kHistory] - mean;
    out[t] = centred * kBlockWindowWeights[t];
  }
}

// The window-weighted sums of the ten cepstrum rows and the similarity row.
constexpr uint32_t kWeightedRows = 11;
// The similarity row comes straight after cepstrum rows 0..9, so that rows 0, 1 and 2 stay in
// lanes 0, 1 and 2 of the first vector, where the correlations expect them.
constexpr uint32_t kSimilarityRow = 10;

// The 8-lane bodies below are inlined into the AVX2 function only.
#pragma GCC diagnostic ignored "-Wpsabi"

// The five sums of products of the centred rows x, y, p (lanes 0, 1, 2 of the
// column c of one frame): x y, x x, y y, x p, p p, each over the frames in
// order. Eight lanes keep all five in lanes 0..4 of one sum; four lanes keep
// the first four, and p p beside them.
template <class V>
struct CorrelationSums;

// The shuffles pair (x, x, y, x, p) with (y, x, y, p, p), so a single multiply-add advances all
// five sums by one frame. Lanes 5..7 only repeat x x and are not read. Lanes 3..7 of the column
// hold other rows and are never selected.
template <>
struct CorrelationSums<lanes::F8> {
  // Has no initial value of its own: the object must be created with empty braces, as
  // Section1InLanes does, so that the sums start from zero.
  lanes::F8 acc;
  BRENN_INLINE void Add(const lanes::F8& c) {
    const lanes::F8 a = __builtin_shufflevector(c, c, 0, 0, 1, 0, 2, 0, 0, 0);
    const lanes::F8 b = __builtin_shufflevector(c, c, 1, 0, 1, 2, 2, 0, 0, 0);
    acc = acc + a * b;
  }
  BRENN_INLINE void Get(float* products) const {
    // This order, x y, x x, y y, x p, p p, is relied on by index when the correlations are formed,
    // and the four-lane version must deliver the same one.
    for (uint32_t k = 0; k < 5; ++k) products[k] = acc[k];
  }
};

// Four lanes have no room for the fifth product, so p p gets its own accumulator. With x = 2, y =
// 3, p = 5 one Add contributes 6, 4, 9, 10 to acc and 25 to every lane of accP.
template <>
struct CorrelationSums<lanes::F4> {
  lanes::F4 acc;
  lanes::F4 accP;
  BRENN_INLINE void Add(const lanes::F4& c) {
    const lanes::F4 a = __builtin_shufflevector(c, c, 0, 0, 1, 0);
    const lanes::F4 b = __builtin_shufflevector(c, c, 1, 0, 1, 2);
    const lanes::F4 pp = __builtin_shufflevector(c, c, 2, 2, 2, 2);
    acc = acc + a * b;
    accP = accP + pp * pp;
  }
  BRENN_INLINE void Get(float* products) const {
    for (uint32_t k = 0; k < 4; ++k) products[k] = acc[k];
    // All lanes of accP hold the same sum, so lane 0 stands for it; adding the lanes together
    // would count p p four times.
    products[4] = accP[0];
  }
};

// ProduceSection1 at the vector levels. The weighted sums and the sums of
// products of the correlations run with the rows in lanes (lane r is row r),
// so every sum keeps its plain order; the centred rows' means are the weighted
// sums of rows 0..2, computed once. The modulation spectra of W c0 and W c1
// take the transform with its long stages in lanes.
template <class V>
BRENN_INLINE void Section1InLanes(const AnalysisCore& core, FeatureBlock& block) {
  typedef lanes::Traits<V> T;
  constexpr uint32_t kWidth = T::kWidth;
  // Rounds up to whole vectors: 11 rows need 2 vectors of eight lanes or 3 of four, leaving 5
  // lanes or 1 lane spare. The unroll counts of 3 below cover the larger case.
  constexpr uint32_t kVectors = (kWeightedRows + kWidth - 1) / kWidth;
  const BandState& bands = core.bands;
  // Reducing the index first is required by LinearWindow, whose kHistory - start would wrap around
  // in unsigned arithmetic for a larger start.
  const uint32_t start = bands.bandHistoryIndex % kHistory;

  float window[kWeightedRows][kBlockWindow];
  // Spare lanes read this row, so LoadColumns can always load kWidth valid pointers. Their sums
  // remain 0 and are not stored in the block.
  float zeros[kBlockWindow];
  std::memset(zeros, 0, sizeof zeros);
  const float* rowAt[kVectors * kWidth];
  for (uint32_t r = 0; r < kVectors * kWidth; ++r) {
    if (r < kWeightedRows) {
      const float* ring =
          r == kSimilarityRow ? bands.spectralCorrelationHistory : bands.cepstrumHistory[r];
      // Unrolling the ring once lets the later loops load kWidth neighbouring frames without a
      // wrap test. With start = 600 the first copy takes 40 values from the ring's end and the
      // second 472 from its beginning.
      rowlanes::LinearWindow(ring, start, window[r]);
    }
    rowAt[r] = r < kWeightedRows ? window[r] : zeros;
  }
  // Taken before any weighting: this is the raw history value, the same element the plain path
  // finds with (start + 256) mod 640.
  block.values[kCepstrumCentre0] = window[0][kCentreOffset];

  // The weighted sums: sum over t of W[t] h[t], one frame at a time.
  V sum[kVectors];
  V cols[kWidth];
#pragma GCC unroll 3
  for (uint32_t j = 0; j < kVectors; ++j) sum[j] = T::Splat(0.0f);
  // The step needs no remainder loop, because 512 is a multiple of both four and eight.
  for (uint32_t t = 0; t < kBlockWindow; t += kWidth) {
    const V weights = lanes::Load<V>(kBlockWindowWeights + t);
#pragma GCC unroll 3
    for (uint32_t j = 0; j < kVectors; ++j) {
      // After the transpose cols[i] is frame t + i with one row per lane, so the inner loop can
      // walk through time while the lanes stay separate.
      rowlanes::LoadColumns(rowAt + j * kWidth, t, cols);
#pragma GCC unroll 8
      // The columns must be added one after another. Adding them to each other first would regroup
      // the float additions and change the rounding compared with SumRange on the plain path.
      for (uint32_t i = 0; i < kWidth; ++i) sum[j] = sum[j] + T::Splat(weights[i]) * cols[i];
    }
  }
  // Row k sits in vector k / kWidth, lane k % kWidth: row 9 is sum[1][1] with eight lanes and
  // sum[2][1] with four.
  for (uint32_t k = 0; k < 10; ++k) block.values[kCepstrumMean0 + k] = sum[k / kWidth][k % kWidth];
  block.values[kSpectralSimilarityMean] = sum[kSimilarityRow / kWidth][kSimilarityRow % kWidth];

  // The modulation spectra of W c0 and W c1 (the products are independent).
  float x[kBlockWindow];
  // Becomes the imaginary part beside the real part x, so that one complex transform serves both
  // real rows.
  float y[kBlockWindow];
  float p[kBlockWindow];
  float q[kBlockWindow];
  for (uint32_t t = 0; t < kBlockWindow; t += kWidth) {
    const V weights = lanes::Load<V>(kBlockWindowWeights + t);
    lanes::Store(x + t, weights * lanes::Load<V>(window[0] + t));
    lanes::Store(y + t, weights * lanes::Load<V>(window[1] + t));
  }
  modfft::Transform<V>(x, y, core.fftTable8);
  // SplitTwoRealSpectra's bins 0..255, all that the power spectra read.
  p[0] = y[0];
  // Bin 0 is its own mirror and is split by hand. Both inputs are real, so their spectra there are
  // real: the real part belongs to W c0 and the imaginary part to W c1. The latter has to be saved
  // in p[0] before y[0] is cleared.
  q[0] = 0.0f;
  y[0] = 0.0f;
  const V half = T::Splat(0.5f);
  uint32_t k = 1;
  // Starting from bin 1, eight lanes handle bins 1..248 and leave 249..255 to the scalar loop;
  // four lanes leave 253..255.
  for (; k + kWidth <= kModulationBins; k += kWidth) {
    const V zr = lanes::Load<V>(x + k);
    const V zi = lanes::Load<V>(y + k);
    // The partners of bins k, k + 1, ... are 512 - k, 511 - k, ..., which run backwards. For k = 1
    // and eight lanes, elements 504..511 are loaded and reversed, so lane 0 pairs bin 1 with 511.
    // These reads stay at index 257 or above while the stores stay below 256, so no store can
    // spoil a partner still to be read.
    const V mr = T::Reverse(lanes::Load<V>(x + kBlockWindow - k - (kWidth - 1)));
    const V mi = T::Reverse(lanes::Load<V>(y + kBlockWindow - k - (kWidth - 1)));
    V xr, xi, yr, yi;
    SplitBin(zr, zi, mr, mi, half, xr, xi, yr, yi);
    lanes::Store(p + k, yr);
    lanes::Store(q + k, yi);
    lanes::Store(x + k, xr);
    lanes::Store(y + k, xi);
  }
  for (; k < kModulationBins; ++k) {
    // Copied first because x[k] and y[k] are also outputs of SplitBin, which takes references; the
    // copies make the result independent of the order in which it writes.
    const float zr = x[k];
    const float zi = y[k];
    const float mr = x[kBlockWindow - k];
    const float mi = y[kBlockWindow - k];
    SplitBin(zr, zi, mr, mi, 0.5f, x[k], y[k], p[k], q[k]);
  }
  // By now x, y hold the spectrum of W c0 and p, q that of W c1, but only in bins 0..255. Above
  // that, x and y still contain the joint transform, and p and q were never written.
  ModulationValues(x, y, &block.values[kC0ModulationDct0]);
  ModulationValues(p, q, &block.values[kC1ModulationDct0]);

  // The centred rows a_r = (h_r - M_r) W, M_r the weighted sums above, and
  // the five sums of products of both correlations: x y, x x, y y, x p, p p
  // (x, y, p the centred rows 0, 1, 2).
  const V mean = sum[0];
  CorrelationSums<V> sums{};
  for (uint32_t t = 0; t < kBlockWindow; t += kWidth) {
    const V weights = lanes::Load<V>(kBlockWindowWeights + t);
    rowlanes::LoadColumns(rowAt, t, cols);
#pragma GCC unroll 8
    // Subtract first, then weight, as CentredWeighted does. Each frame is added on its own so that
    // the five sums grow in frame order.
    for (uint32_t i = 0; i < kWidth; ++i) sums.Add((cols[i] - mean) * T::Splat(weights[i]));
  }
  float products[5];
  sums.Get(products);
  // NormalizedCorrelation's last step on the sums.
  const auto correlation = [](float ab, float aa, float bb) {
    // The small term keeps the division defined when a row is constant: 0 / sqrt(0.000001) gives
    // 0. It also pulls weak rows towards 0: with ab = aa = bb = 0.001 the root is about 0.001414
    // and the result about 0.707 rather than 1.
    const double denominator =
        std::sqrt(static_cast<double>(aa) * static_cast<double>(bb) + 0.000001);
    return static_cast<float>(static_cast<double>(ab) / denominator);
  };
  block.values[kCepstrumCorrC0C1] = correlation(products[0], products[1], products[2]);
  // Reuses x x from index 1, since row 0 takes part in both correlations; index 3 is x p and index
  // 4 is p p.
  block.values[kCepstrumCorrC0C2] = correlation(products[3], products[1], products[4]);
}

void Section1Sse2(const AnalysisCore& core, FeatureBlock& block) {
  Section1InLanes<lanes::F4>(core, block);
}

// The attribute enables AVX2 for this one function, so the shared body has to be inlined here to
// be compiled with it. Calling it on a processor without AVX2 would execute illegal instructions,
// which makes the level passed to ProduceSection1 a precondition. The attribute names AVX2 without
// FMA, so it does not itself permit fused multiply-adds, which round differently.
__attribute__((target("avx2"))) void Section1Avx2(const AnalysisCore& core, FeatureBlock& block) {
  Section1InLanes<lanes::F8>(core, block);
}

}  // namespace

// W[t] = (1 - cos(2 pi t / 512)) / 512 in double, rounded once: periodic Hann summing to 1.
const float kBlockWindowWeights[kBlockWindow] = {
    0.0f, 1.47066714e-07f, 5.88244745e-07f, 1.32346759e-06f, 2.35262451e-06f, 3.67556072e-06f,
    5.29207682e-06f, 7.20192929e-06f, 9.40483096e-06f, 1.1900449e-05f, 1.46884086e-05f, 1.77682905e-05f,
    2.11396291e-05f, 2.48019169e-05f, 2.87546045e-05f, 3.29970935e-05f, 3.75287491e-05f, 4.23488855e-05f,
    4.74567787e-05f, 5.28516575e-05f, 5.8532707e-05f, 6.44990796e-05f, 7.07498693e-05f, 7.72841449e-05f,
    8.41009096e-05f, 9.11991374e-05f, 9.85777733e-05f, 0.00010623569f, 0.000114171751f, 0.000122384736f,
    0.000130873435f, 0.000139636555f, 0.000148672785f, 0.000157980758f, 0.000167559076f, 0.000177406284f,
    0.000187520913f, 0.000197901434f, 0.000208546291f, 0.000219453868f, 0.000230622536f, 0.000242050592f,
    0.000253736333f, 0.000265678013f, 0.000277873798f, 0.000290321885f, 0.000303020381f, 0.000315967365f,
    0.000329160917f, 0.000342599029f, 0.000356279663f, 0.000370200782f, 0.00038436029f, 0.000398756034f,
    0.000413385889f, 0.000428247615f, 0.000443338969f, 0.000458657683f, 0.000474201486f, 0.000489967992f,
    0.000505954842f, 0.000522159622f, 0.000538579945f, 0.00055521325f, 0.000572057092f, 0.000589108909f,
    0.000606366142f, 0.00062382617f, 0.000641486433f, 0.000659344194f, 0.000677396776f, 0.000695641502f,
    0.000714075635f, 0.000732696324f, 0.000751500775f, 0.000770486251f, 0.000789649785f, 0.000808988581f,
    0.000828499615f, 0.000848180032f, 0.000868026866f, 0.000888037146f, 0.000908207789f, 0.000928535766f,
    0.000949018053f, 0.000969651621f, 0.000990433269f, 0.00101135985f, 0.00103242823f, 0.00105363538f,
    0.00107497792f, 0.0010964527f, 0.00111805648f, 0.00113978598f, 0.00116163807f, 0.00118360925f,
    0.00120569638f, 0.00122789608f, 0.00125020498f, 0.00127261982f, 0.00129513699f, 0.00131775334f,
    0.00134046539f, 0.00136326964f, 0.00138616271f, 0.00140914123f, 0.00143220159f, 0.00145534053f,
    0.00147855433f, 0.00150183961f, 0.00152519287f, 0.00154861063f, 0.00157208927f, 0.00159562519f,
    0.00161921501f, 0.00164285523f, 0.00166654203f, 0.00169027201f, 0.00171404169f, 0.00173784723f,
    0.00176168524f, 0.00178555213f, 0.00180944416f, 0.00183335796f, 0.0018572897f, 0.00188123586f,
    0.00190519297f, 0.00192915718f, 0.001953125f, 0.00197709282f, 0.00200105715f, 0.00202501402f,
    0.00204896019f, 0.00207289215f, 0.00209680572f, 0.00212069787f, 0.00214456464f, 0.00216840277f,
    0.00219220831f, 0.00221597799f, 0.00223970786f, 0.00226339488f, 0.00228703488f, 0.00231062481f,
    0.00233416073f, 0.00235763937f, 0.00238105701f, 0.00240441039f, 0.00242769555f, 0.00245090947f,
    0.00247404841f, 0.00249710865f, 0.00252008718f, 0.00254298048f, 0.00256578461f, 0.00258849678f,
    0.00261111301f, 0.0026336303f, 0.0026560449f, 0.00267835381f, 0.00270055351f, 0.00272264075f,
    0.00274461205f, 0.00276646391f, 0.00278819352f, 0.00280979741f, 0.00283127208f, 0.00285261474f,
    0.00287382165f, 0.00289489026f, 0.00291581685f, 0.00293659838f, 0.00295723183f, 0.00297771418f,
    0.00299804215f, 0.00301821297f, 0.00303822313f, 0.00305806985f, 0.00307775033f, 0.00309726154f,
    0.00311660022f, 0.00313576381f, 0.00315474928f, 0.00317355362f, 0.00319217448f, 0.00321060838f,
    0.00322885322f, 0.00324690575f, 0.00326476363f, 0.00328242383f, 0.0032998838f, 0.00331714121f,
    0.00333419302f, 0.00335103669f, 0.00336767011f, 0.00338409026f, 0.00340029527f, 0.00341628212f,
    0.00343204848f, 0.00344759226f, 0.00346291112f, 0.0034780025f, 0.00349286408f, 0.003507494f,
    0.00352188968f, 0.00353604928f, 0.00354997045f, 0.00356365088f, 0.00357708917f, 0.00359028252f,
    0.00360322953f, 0.00361592812f, 0.00362837617f, 0.00364057207f, 0.00365251373f, 0.0036641995f,
    0.00367562752f, 0.00368679618f, 0.00369770383f, 0.00370834861f, 0.00371872913f, 0.00372884376f,
    0.00373869087f, 0.00374826929f, 0.00375757716f, 0.00376661355f, 0.00377537659f, 0.00378386537f,
    0.00379207823f, 0.00380001427f, 0.0038076723f, 0.00381505094f, 0.00382214901f, 0.00382896583f,
    0.00383550022f, 0.00384175102f, 0.00384771731f, 0.00385339838f, 0.00385879329f, 0.00386390113f,
    0.00386872119f, 0.00387325301f, 0.00387749542f, 0.00388144818f, 0.00388511037f, 0.00388848176f,
    0.00389156165f, 0.00389434956f, 0.00389684527f, 0.00389904808f, 0.00390095799f, 0.00390257454f,
    0.00390389748f, 0.00390492659f, 0.00390566187f, 0.00390610285f, 0.00390625f, 0.00390610285f,
    0.00390566187f, 0.00390492659f, 0.00390389748f, 0.00390257454f, 0.00390095799f, 0.00389904808f,
    0.00389684527f, 0.00389434956f, 0.00389156165f, 0.00388848176f, 0.00388511037f, 0.00388144818f,
    0.00387749542f, 0.00387325301f, 0.00386872119f, 0.00386390113f, 0.00385879329f, 0.00385339838f,
    0.00384771731f, 0.00384175102f, 0.00383550022f, 0.00382896583f, 0.00382214901f, 0.00381505094f,
    0.0038076723f, 0.00380001427f, 0.00379207823f, 0.00378386537f, 0.00377537659f, 0.00376661355f,
    0.00375757716f, 0.00374826929f, 0.00373869087f, 0.00372884376f, 0.00371872913f, 0.00370834861f,
    0.00369770383f, 0.00368679618f, 0.00367562752f, 0.0036641995f, 0.00365251373f, 0.00364057207f,
    0.00362837617f, 0.00361592812f, 0.00360322953f, 0.00359028252f, 0.00357708917f, 0.00356365088f,
    0.00354997045f, 0.00353604928f, 0.00352188968f, 0.003507494f, 0.00349286408f, 0.0034780025f,
    0.00346291112f, 0.00344759226f, 0.00343204848f, 0.00341628212f, 0.00340029527f, 0.00338409026f,
    0.00336767011f, 0.00335103669f, 0.00333419302f, 0.00331714121f, 0.0032998838f, 0.00328242383f,
    0.00326476363f, 0.00324690575f, 0.00322885322f, 0.00321060838f, 0.00319217448f, 0.00317355362f,
    0.00315474928f, 0.00313576381f, 0.00311660022f, 0.00309726154f, 0.00307775033f, 0.00305806985f,
    0.00303822313f, 0.00301821297f, 0.00299804215f, 0.00297771418f, 0.00295723183f, 0.00293659838f,
    0.00291581685f, 0.00289489026f, 0.00287382165f, 0.00285261474f, 0.00283127208f, 0.00280979741f,
    0.00278819352f, 0.00276646391f, 0.00274461205f, 0.00272264075f, 0.00270055351f, 0.00267835381f,
    0.0026560449f, 0.0026336303f, 0.00261111301f, 0.00258849678f, 0.00256578461f, 0.00254298048f,
    0.00252008718f, 0.00249710865f, 0.00247404841f, 0.00245090947f, 0.00242769555f, 0.00240441039f,
    0.00238105701f, 0.00235763937f, 0.00233416073f, 0.00231062481f, 0.00228703488f, 0.00226339488f,
    0.00223970786f, 0.00221597799f, 0.00219220831f, 0.00216840277f, 0.00214456464f, 0.00212069787f,
    0.00209680572f, 0.00207289215f, 0.00204896019f, 0.00202501402f, 0.00200105715f, 0.00197709282f,
    0.001953125f, 0.00192915718f, 0.00190519297f, 0.00188123586f, 0.0018572897f, 0.00183335796f,
    0.00180944416f, 0.00178555213f, 0.00176168524f, 0.00173784723f, 0.00171404169f, 0.00169027201f,
    0.00166654203f, 0.00164285523f, 0.00161921501f, 0.00159562519f, 0.00157208927f, 0.00154861063f,
    0.00152519287f, 0.00150183961f, 0.00147855433f, 0.00145534053f, 0.00143220159f, 0.00140914123f,
    0.00138616271f, 0.00136326964f, 0.00134046539f, 0.00131775334f, 0.00129513699f, 0.00127261982f,
    0.00125020498f, 0.00122789608f, 0.00120569638f, 0.00118360925f, 0.00116163807f, 0.00113978598f,
    0.00111805648f, 0.0010964527f, 0.00107497792f, 0.00105363538f, 0.00103242823f, 0.00101135985f,
    0.000990433269f, 0.000969651621f, 0.000949018053f, 0.000928535766f, 0.000908207789f, 0.000888037146f,
    0.000868026866f, 0.000848180032f, 0.000828499615f, 0.000808988581f, 0.000789649785f, 0.000770486251f,
    0.000751500775f, 0.000732696324f, 0.000714075635f, 0.000695641502f, 0.000677396776f, 0.000659344194f,
    0.000641486433f, 0.00062382617f, 0.000606366142f, 0.000589108909f, 0.000572057092f, 0.00055521325f,
    0.000538579945f, 0.000522159622f, 0.000505954842f, 0.000489967992f, 0.000474201486f, 0.000458657683f,
    0.000443338969f, 0.000428247615f, 0.000413385889f, 0.000398756034f, 0.00038436029f, 0.000370200782f,
    0.000356279663f, 0.000342599029f, 0.000329160917f, 0.000315967365f, 0.000303020381f, 0.000290321885f,
    0.000277873798f, 0.000265678013f, 0.000253736333f, 0.000242050592f, 0.000230622536f, 0.000219453868f,
    0.000208546291f, 0.000197901434f, 0.000187520913f, 0.000177406284f, 0.000167559076f, 0.000157980758f,
    0.000148672785f, 0.000139636555f, 0.000130873435f, 0.000122384736f, 0.000114171751f, 0.00010623569f,
    9.85777733e-05f, 9.11991374e-05f, 8.41009096e-05f, 7.72841449e-05f, 7.07498693e-05f, 6.44990796e-05f,
    5.8532707e-05f, 5.28516575e-05f, 4.74567787e-05f, 4.23488855e-05f, 3.75287491e-05f, 3.29970935e-05f,
    2.87546045e-05f, 2.48019169e-05f, 2.11396291e-05f, 1.77682905e-05f, 1.46884086e-05f, 1.1900449e-05f,
    9.40483096e-06f, 7.20192929e-06f, 5.29207682e-06f, 3.67556072e-06f, 2.35262451e-06f, 1.32346759e-06f,
    5.88244745e-07f, 1.47066714e-07f
};

// Copies the 512 frames from start onwards without weights. Unlike LinearWindow it wraps every
// index, so start may be kHistory or more, as long as start + t does not overflow.
void RingCopy(uint32_t start, const float* history, float* out) {
  for (uint32_t t = 0; t < kBlockWindow; ++t) out[t] = history[(start + t) % kHistory];
}

// The result has two uses: summed, it is the weighted mean of the row, because the weights sum to
// 1; left as it is, it is the windowed input of the modulation transform. The buffer needs room
// for 512 values and must not overlap the ring.
void WindowedRingCopy(uint32_t start, const float* history, float* out) {
  for (uint32_t t = 0; t < kBlockWindow; ++t) {
    out[t] = kBlockWindowWeights[t] * history[(start + t) % kHistory];
  }
}

// Levels from AVX2 upwards take the eight-lane body and SSE2 the four-lane one; everything else
// runs the plain code below. That code sets the order of operations the lanes follow, so a change
// to the arithmetic here has to be repeated in Section1InLanes. The four buffers are reused from
// step to step, which fixes the order of the steps.
void ProduceSection1(const AnalysisCore& core, FeatureBlock& block, SimdLevel simd) {
  if (simd >= kSimdAvx2) return Section1Avx2(core, block);
  if (simd == kSimdSse2) return Section1Sse2(core, block);
  const BandState& bands = core.bands;
  const uint32_t start = bands.bandHistoryIndex % kHistory;
  float x[kBlockWindow];
  float y[kBlockWindow];
  float p[kBlockWindow];
  float q[kBlockWindow];

  // The sum can pass the ring's end: with start = 500 the centre frame is 756 mod 640 = 116.
  block.values[kCepstrumCentre0] = bands.cepstrumHistory[0][(start + kCentreOffset) % kHistory];
  for (uint32_t k = 0; k < 10; ++k) {
    WindowedRingCopy(start, bands.cepstrumHistory[k], x);
    block.values[kCepstrumMean0 + k] = SumRange(x, 0, kBlockWindow);
  }

  // Row 0 is weighted again because the loop above has left row 9 in x.
  WindowedRingCopy(start, bands.cepstrumHistory[0], x);
  WindowedRingCopy(start, bands.cepstrumHistory[1], y);
  // Stack arrays start with arbitrary contents, and SplitTwoRealSpectra requires zeros in p and q.
  // The lane version writes the bins it uses directly and so does without this.
  std::memset(p, 0, sizeof p);
  std::memset(q, 0, sizeof q);
  // Works in place: the weighted rows in x and y are replaced by the spectrum of W c0, and the
  // spectrum of W c1 appears in p and q.
  SplitTwoRealSpectra(kModulationOrder, x, y, core.fftTable8, p, q);
  ModulationValues(x, y, &block.values[kC0ModulationDct0]);
  ModulationValues(p, q, &block.values[kC1ModulationDct0]);

  // Overwrites the spectra, so both ModulationValues calls must be finished before this point. The
  // means are computed anew here, while the lane version takes them from its weighted sums.
  CentredWeighted(start, bands.cepstrumHistory[0], x);
  CentredWeighted(start, bands.cepstrumHistory[1], y);
  CentredWeighted(start, bands.cepstrumHistory[2], p);
  block.values[kCepstrumCorrC0C1] = NormalizedCorrelation(kBlockWindow, x, y);
  block.values[kCepstrumCorrC0C2] = NormalizedCorrelation(kBlockWindow, x, p);

  // The centred row 0 in x is no longer needed once both correlations are stored, so the buffer
  // can take the similarity row.
  WindowedRingCopy(start, bands.spectralCorrelationHistory, x);
  block.values[kSpectralSimilarityMean] = SumRange(x, 0, kBlockWindow);
}
