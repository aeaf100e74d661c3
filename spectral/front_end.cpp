// The per-frame front end: first difference, windowing and the two power
// spectra of each 256-sample frame from one complex transform; the plain path
// and the SSE2 and AVX2 paths that give its bits.
#include "spectral/front_end.h"

#include <cstring>

#include "format/frame_constants.h"
#include "engine/lanes.h"

namespace {
constexpr uint32_t kFrameOrder = 7;  // N = 256
}  // namespace

// w[n] = (1 - cos(2 pi n / 256)) / 256 in double, rounded once: periodic Hann scaled by 1/128.
const float kFrameWindow[256] = {
    0.0f, 1.17648949e-06f, 4.70524901e-06f, 1.05841536e-05f, 1.88096619e-05f, 2.93768171e-05f,
    4.22792582e-05f, 5.7509209e-05f, 7.50574982e-05f, 9.49135574e-05f, 0.000117065414f, 0.000141499739f,
    0.000168201819f, 0.000197155547f, 0.000228343502f, 0.000261746871f, 0.00029734557f, 0.000335118151f,
    0.000375041825f, 0.000417092582f, 0.000461245072f, 0.000507472665f, 0.000555747596f, 0.000606040761f,
    0.000658321835f, 0.000712559326f, 0.00076872058f, 0.000826771779f, 0.000886677939f, 0.000948402972f,
    0.00101190968f, 0.00107715989f, 0.00114411418f, 0.00121273228f, 0.00128297287f, 0.00135479355f,
    0.00142815127f, 0.00150300155f, 0.00157929957f, 0.00165699923f, 0.00173605373f, 0.00181641558f,
    0.00189803611f, 0.00198086654f, 0.00206485647f, 0.00214995584f, 0.00223611295f, 0.00232327613f,
    0.00241139275f, 0.00250040996f, 0.00259027397f, 0.00268093077f, 0.00277232542f, 0.00286440318f,
    0.00295710866f, 0.00305038574f, 0.00314417854f, 0.00323843001f, 0.00333308405f, 0.00342808338f,
    0.00352337048f, 0.00361888832f, 0.00371457939f, 0.00381038594f, 0.00390625f, 0.00400211429f,
    0.00409792038f, 0.00419361144f, 0.00428912928f, 0.00438441662f, 0.00447941571f, 0.00457406975f,
    0.00466832146f, 0.00476211403f, 0.0048553911f, 0.00494809682f, 0.00504017435f, 0.00513156923f,
    0.00522222603f, 0.00531208981f, 0.00540110702f, 0.0054892241f, 0.00557638705f, 0.00566254416f,
    0.0057476433f, 0.00583163369f, 0.00591446366f, 0.00599608431f, 0.00607644627f, 0.00615550065f,
    0.00623320043f, 0.00630949857f, 0.00638434896f, 0.00645770645f, 0.00652952725f, 0.0065997676f,
    0.00666838605f, 0.00673534023f, 0.00680059055f, 0.00686409697f, 0.00692582224f, 0.00698572816f,
    0.00704377936f, 0.00709994091f, 0.00715417834f, 0.00720645906f, 0.00725675235f, 0.00730502745f,
    0.00735125504f, 0.00739540765f, 0.00743745826f, 0.00747738173f, 0.00751515431f, 0.00755075319f,
    0.00758415647f, 0.0076153446f, 0.00764429802f, 0.00767100044f, 0.00769543462f, 0.00771758659f,
    0.00773744239f, 0.00775499083f, 0.00777022075f, 0.00778312329f, 0.00779369054f, 0.00780191598f,
    0.00780779496f, 0.00781132374f, 0.0078125f, 0.00781132374f, 0.00780779496f, 0.00780191598f,
    0.00779369054f, 0.00778312329f, 0.00777022075f, 0.00775499083f, 0.00773744239f, 0.00771758659f,
    0.00769543462f, 0.00767100044f, 0.00764429802f, 0.0076153446f, 0.00758415647f, 0.00755075319f,
    0.00751515431f, 0.00747738173f, 0.00743745826f, 0.00739540765f, 0.00735125504f, 0.00730502745f,
    0.00725675235f, 0.00720645906f, 0.00715417834f, 0.00709994091f, 0.00704377936f, 0.00698572816f,
    0.00692582224f, 0.00686409697f, 0.00680059055f, 0.00673534023f, 0.00666838605f, 0.0065997676f,
    0.00652952725f, 0.00645770645f, 0.00638434896f, 0.00630949857f, 0.00623320043f, 0.00615550065f,
    0.00607644627f, 0.00599608431f, 0.00591446366f, 0.00583163369f, 0.0057476433f, 0.00566254416f,
    0.00557638705f, 0.0054892241f, 0.00540110702f, 0.00531208981f, 0.00522222603f, 0.00513156923f,
    0.00504017435f, 0.00494809682f, 0.0048553911f, 0.00476211403f, 0.00466832146f, 0.00457406975f,
    0.00447941571f, 0.00438441662f, 0.00428912928f, 0.00419361144f, 0.00409792038f, 0.00400211429f,
    0.00390625f, 0.00381038594f, 0.00371457939f, 0.00361888832f, 0.00352337048f, 0.00342808338f,
    0.00333308405f, 0.00323843001f, 0.00314417854f, 0.00305038574f, 0.00295710866f, 0.00286440318f,
    0.00277232542f, 0.00268093077f, 0.00259027397f, 0.00250040996f, 0.00241139275f, 0.00232327613f,
    0.00223611295f, 0.00214995584f, 0.00206485647f, 0.00198086654f, 0.00189803611f, 0.00181641558f,
    0.00173605373f, 0.00165699923f, 0.00157929957f, 0.00150300155f, 0.00142815127f, 0.00135479355f,
    0.00128297287f, 0.00121273228f, 0.00114411418f, 0.00107715989f, 0.00101190968f, 0.000948402972f,
    0.000886677939f, 0.000826771779f, 0.00076872058f, 0.000712559326f, 0.000658321835f, 0.000606040761f,
    0.000555747596f, 0.000507472665f, 0.000461245072f, 0.000417092582f, 0.000375041825f, 0.000335118151f,
    0.00029734557f, 0.000261746871f, 0.000228343502f, 0.000197155547f, 0.000168201819f, 0.000141499739f,
    0.000117065414f, 9.49135574e-05f, 7.50574982e-05f, 5.7509209e-05f, 4.22792582e-05f, 2.93768171e-05f,
    1.88096619e-05f, 1.05841536e-05f, 4.70524901e-06f, 1.17648949e-06f
};

void FirstDifference(const float* frame, float* diff, float* carried) {
  diff[0] = frame[0] - *carried;
  for (uint32_t n = 1; n < kFrameLength; ++n) diff[n] = frame[n] - frame[n - 1];
  *carried = frame[kFrameLength - 1];
}

void ApplyFrameWindow(float* buffer) {
  for (uint32_t n = 0; n < kFrameLength; ++n) buffer[n] = buffer[n] * kFrameWindow[n];
}

namespace {

// The plain front end, step by step: the reference of the vector paths.
void FrontEndPlain(const float* frameBuffer, float* carried, const float* fftTable7,
                   float* frameSpectrum, float* diffSpectrum) {
  float frameSignal[kFrameLength];
  float diffSignal[kFrameLength];
  float diffRe[kFrameLength];
  float diffIm[kFrameLength];
  std::memcpy(frameSignal, frameBuffer, sizeof frameSignal);
  FirstDifference(frameSignal, diffSignal, carried);
  ApplyFrameWindow(frameSignal);
  ApplyFrameWindow(diffSignal);
  std::memset(diffRe, 0, sizeof diffRe);
  std::memset(diffIm, 0, sizeof diffIm);
  SplitTwoRealSpectra(kFrameOrder, frameSignal, diffSignal, fftTable7, diffRe, diffIm);
  PowerSpectrum(kFrameOrder, frameSignal, diffSignal, frameSpectrum);
  PowerSpectrum(kFrameOrder, diffRe, diffIm, diffSpectrum);
}

}  // namespace

// The vector front end fuses the steps into one pass over the frame and runs
// the 256-point split-radix transform of FrontEndPlain with whole vectors of
// independent butterflies. Every value goes through the same float operations
// in the same order as in the plain path; only the schedule differs.
//
// After the bit reversal, position 16c + e (e = 0..15) holds the sample
// 16 rev4(e) + rev4(c), so the sub-transforms of 16 points are the columns of
// the frame read as 16 rows of 16 samples. The first pass loads whole rows,
// windows them, and runs the sub-transforms of several columns at once, one
// column per lane (11 columns hold a 16-point sub-transform, 5 a pair of
// 8-point ones; a vector with both kinds computes both and keeps each lane's
// own); a transpose stores them in bit-reversed order. The stages
// of 32 to 256 points then take consecutive butterflies (j, j + 1, ...) of one
// block in the lanes, with their factors planned per stage: each 64-point
// block's two stages in one pass over its values, and the last two stages
// together with the split into the two spectra and their powers, which read
// each bin and its mirror in registers and keep only bins 0..127.

// The FftTable of N = 256 (cos 2 pi i / 256, cos 6 pi i / 256, sin 6 pi i / 256
// for i = 0..63, the angles rounded as in BuildFftTable), the factors of the
// vector paths; the tests check it against BuildFftTable(7).
constexpr float kFrameFftTable[kFftTable7Size] = {
    // cos(2 pi i / 256)
    1.0f, 0.999698818f, 0.99879545f, 0.997290432f, 0.99518472f, 0.992479563f,
    0.989176512f, 0.985277653f, 0.980785251f, 0.975702107f, 0.970031261f, 0.963776052f,
    0.956940353f, 0.949528158f, 0.941544056f, 0.932992816f, 0.923879504f, 0.914209783f,
    0.903989315f, 0.893224299f, 0.881921291f, 0.870087028f, 0.857728601f, 0.84485358f,
    0.831469595f, 0.817584813f, 0.803207517f, 0.788346469f, 0.773010492f, 0.757208824f,
    0.740951121f, 0.724247098f, 0.707106769f, 0.689540565f, 0.671558976f, 0.653172851f,
    0.634393275f, 0.615231574f, 0.59569931f, 0.575808227f, 0.555570245f, 0.534997642f,
    0.514102817f, 0.492898196f, 0.471396774f, 0.449611306f, 0.427555114f, 0.405241281f,
    0.382683426f, 0.35989508f, 0.336889833f, 0.313681751f, 0.290284634f, 0.266712755f,
    0.242980242f, 0.21910122f, 0.195090353f, 0.170961857f, 0.146730497f, 0.122410625f,
    0.0980171338f, 0.0735646114f, 0.04906765f, 0.0245412551f,
    // cos(6 pi i / 256)
    1.0f, 0.997290432f, 0.989176512f, 0.975702107f, 0.956940353f, 0.932992816f,
    0.903989315f, 0.870087028f, 0.831469595f, 0.788346469f, 0.740951121f, 0.689540565f,
    0.634393275f, 0.575808227f, 0.514102817f, 0.449611306f, 0.382683426f, 0.313681751f,
    0.242980242f, 0.170961857f, 0.0980171338f, 0.0245412551f, -0.0490676202f, -0.122410707f,
    -0.195090324f, -0.266712725f, -0.336889803f, -0.40524134f, -0.471396625f, -0.534997702f,
    -0.59569937f, -0.653172851f, -0.707106769f, -0.757208824f, -0.803207517f, -0.84485352f,
    -0.881921232f, -0.914209783f, -0.941544116f, -0.963776052f, -0.98078531f, -0.992479503f,
    -0.99879545f, -0.999698818f, -0.99518472f, -0.985277653f, -0.970031261f, -0.949528158f,
    -0.923879504f, -0.893224299f, -0.85772866f, -0.817584872f, -0.773010552f, -0.724247038f,
    -0.671558917f, -0.615231574f, -0.555570424f, -0.492898196f, -0.427554935f, -0.35989511f,
    -0.290284544f, -0.219101369f, -0.146730408f, -0.0735647604f,
    // sin(6 pi i / 256)
    0.0f, 0.0735645667f, 0.146730468f, 0.219101235f, 0.290284663f, 0.359895051f,
    0.427555084f, 0.492898166f, 0.555570245f, 0.615231574f, 0.671558976f, 0.724247038f,
    0.773010433f, 0.817584813f, 0.857728601f, 0.893224299f, 0.923879504f, 0.949528158f,
    0.970031261f, 0.985277653f, 0.99518472f, 0.999698818f, 0.99879545f, 0.992479503f,
    0.980785251f, 0.963776052f, 0.941544056f, 0.914209723f, 0.881921291f, 0.84485352f,
    0.803207517f, 0.757208824f, 0.707106769f, 0.653172851f, 0.59569937f, 0.534997702f,
    0.471396834f, 0.405241221f, 0.336889803f, 0.266712725f, 0.195090309f, 0.1224107f,
    0.0490677245f, -0.0245411471f, -0.0980170295f, -0.170961991f, -0.242980242f, -0.313681781f,
    -0.382683426f, -0.449611306f, -0.514102697f, -0.575808108f, -0.634393215f, -0.689540625f,
    -0.74095118f, -0.788346469f, -0.831469476f, -0.870086968f, -0.903989375f, -0.932992756f,
    -0.956940353f, -0.975702107f, -0.989176512f, -0.997290432f,
};

// The 8-lane bodies below are inlined into the AVX2 function only.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

constexpr uint32_t Reverse4(uint32_t v) {
  return ((v & 1u) << 3) | ((v & 2u) << 1) | ((v & 4u) >> 1) | ((v & 8u) >> 3);
}

// Bit b set when column b (the bit-reversed group rev4(b)) is one 16-point
// sub-transform; the other columns are two 8-point sub-transforms. The
// 16-point blocks are the bases of the split-radix pattern at length 16.
constexpr uint32_t SixteenPointColumns() {
  uint32_t bits = 0;
  uint32_t start = 0;
  uint32_t stride = 32;
  while (start < kFrameLength) {
    for (uint32_t base = start; base < kFrameLength; base += stride) bits |= 1u << Reverse4(base / 16);
    start = 2 * stride - 16;
    stride *= 4;
  }
  return bits;
}
constexpr uint32_t kSixteenPointColumns = SixteenPointColumns();

// The factors of the stages of 32, 64, 128 and 256 points, one row per kind
// and stage, j = 0..L/4 - 1 in order (j = 0 is never used: its butterfly has
// no factors).
constexpr uint32_t kPlanSize = 8 + 16 + 32 + 64;
struct StagePlan {
  float c1[kPlanSize];
  float s1[kPlanSize];
  float c3[kPlanSize];
  float s3[kPlanSize];
};

constexpr StagePlan PlanStages() {
  StagePlan plan{};
  uint32_t at = 0;
  for (uint32_t len = 32; len <= kFrameLength; len *= 2) {
    const uint32_t step = kFrameLength / len;
    for (uint32_t j = 0; j < len / 4; ++j, ++at) {
      const uint32_t k = j * step;
      plan.c1[at] = kFrameFftTable[k];
      plan.s1[at] = j == 0 ? 0.0f : kFrameFftTable[64 - k];
      plan.c3[at] = kFrameFftTable[64 + k];
      plan.s3[at] = kFrameFftTable[128 + k];
    }
  }
  return plan;
}
alignas(32) constexpr StagePlan kStagePlan = PlanStages();

template <class V>
BRENN_INLINE V Splat(float s) {
  return lanes::Traits<V>::Splat(s);
}

// (a, b) -> (a + b, a - b) on positions p, p + 1.
template <class V>
BRENN_INLINE void TwoPoint(V* re, V* im, uint32_t p) {
  const V ar = re[p];
  const V ai = im[p];
  re[p] = ar + re[p + 1];
  im[p] = ai + im[p + 1];
  re[p + 1] = ar - re[p + 1];
  im[p + 1] = ai - im[p + 1];
}

// The end of an L-shaped butterfly: (ar, ai) and (br, bi) are the rotated
// third and fourth elements.
template <class V>
BRENN_INLINE void Combine(V& ur, V& ui, V& vr, V& vi, V& xr, V& xi, V& yr, V& yi, const V& ar,
                          const V& ai, const V& br, const V& bi) {
  const V sr = ar + br;
  const V si = ai + bi;
  const V tr = ar - br;
  const V ti = ai - bi;
  const V u0 = ur;
  const V u1 = ui;
  const V v0 = vr;
  const V v1 = vi;
  ur = u0 + sr;
  ui = u1 + si;
  xr = u0 - sr;
  xi = u1 - si;
  vr = v0 + ti;  // V - i t
  vi = v1 - tr;
  yr = v0 - ti;  // V + i t
  yi = v1 + tr;
}

template <class V>
BRENN_INLINE void Rotate(const V& xr, const V& xi, const V& c, const V& s, V& ar, V& ai) {
  ar = xr * c + xi * s;
  ai = xi * c - xr * s;
}

// The butterfly at p, p + q, p + 2q, p + 3q without factors.
template <class V>
BRENN_INLINE void Plain(V* re, V* im, uint32_t p, uint32_t q) {
  Combine(re[p], im[p], re[p + q], im[p + q], re[p + 2 * q], im[p + 2 * q], re[p + 3 * q],
          im[p + 3 * q], re[p + 2 * q], im[p + 2 * q], re[p + 3 * q], im[p + 3 * q]);
}

// The factors of the column pass's butterflies (table indices k = 16, 32, 48),
// each in all eight lanes: rows c1, s1, c3, s3 per k, read as vector operands
// where a broadcast of the scalar would cost a shuffle each time.
struct ColumnFactors {
  float row[12][8];
};

constexpr ColumnFactors PlanColumnFactors() {
  ColumnFactors f{};
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t k = 16 * (i + 1);
    const float v[4] = {kFrameFftTable[k], kFrameFftTable[64 - k], kFrameFftTable[64 + k],
                        kFrameFftTable[128 + k]};
    for (uint32_t r = 0; r < 4; ++r) {
      for (uint32_t l = 0; l < 8; ++l) f.row[4 * i + r][l] = v[r];
    }
  }
  return f;
}
alignas(32) constexpr ColumnFactors kColumnFactors = PlanColumnFactors();

// The butterfly whose factors come from table index k (16, 32 or 48) of the FftTable.
template <class V>
BRENN_INLINE void Turned(V* re, V* im, uint32_t p, uint32_t q, uint32_t k) {
  const float(*f)[8] = kColumnFactors.row + 4 * (k / 16 - 1);
  V ar, ai, br, bi;
  Rotate(re[p + 2 * q], im[p + 2 * q], lanes::Load<V>(f[0]), lanes::Load<V>(f[1]), ar, ai);
  Rotate(re[p + 3 * q], im[p + 3 * q], lanes::Load<V>(f[2]), lanes::Load<V>(f[3]), br, bi);
  Combine(re[p], im[p], re[p + q], im[p + q], re[p + 2 * q], im[p + 2 * q], re[p + 3 * q],
          im[p + 3 * q], ar, ai, br, bi);
}

// The 8-point sub-transform at p once its 4-point part (p..p + 3) and its two
// 2-point parts (p + 4, p + 6) are done: the stage of length 8.
template <class V>
BRENN_INLINE void EightPointStage(V* re, V* im, uint32_t p) {
  Plain(re, im, p, 2);
  Turned(re, im, p + 1, 2, 32);
}

template <class V>
BRENN_INLINE void EightPoint(V* re, V* im, uint32_t p) {
  TwoPoint(re, im, p);
  Plain(re, im, p, 1);
  TwoPoint(re, im, p + 4);
  TwoPoint(re, im, p + 6);
  EightPointStage(re, im, p);
}

// The sub-transforms of one column per lane once the 8-point part (0..7) is
// done: a 16-point transform in the lanes set in `sixteen`, two 8-point
// transforms in the others.
template <class V>
BRENN_INLINE void ColumnTransforms(V* re, V* im, uint32_t sixteen) {
  constexpr uint32_t kAll = (1u << lanes::Traits<V>::kWidth) - 1;
  TwoPoint(re, im, 8);
  Plain(re, im, 8, 1);
  TwoPoint(re, im, 12);
  if (sixteen != kAll) {
    // Two 8-point transforms: the second one's last 2-point part and its stage.
    V dr[16], di[16];
#pragma GCC unroll 16
    for (uint32_t e = 8; e < 16; ++e) {
      dr[e] = re[e];
      di[e] = im[e];
    }
    TwoPoint(dr, di, 14);
    EightPointStage(dr, di, 8);
    if (sixteen == 0) {
#pragma GCC unroll 16
      for (uint32_t e = 8; e < 16; ++e) {
        re[e] = dr[e];
        im[e] = di[e];
      }
      return;
    }
    // 16-point transforms in some lanes only. In the other lanes the stage's
    // sums s and t are -0 (and tr +0): u + s, ui + si, v + ti and vi - tr then
    // leave positions 0..7 as they are, bit for bit; 8..15 take the 8-point
    // results.
    Plain(re, im, 12, 1);
    const auto m = lanes::MaskOf<V>(sixteen);
#pragma GCC unroll 4
    for (uint32_t j = 0; j < 4; ++j) {
      V ar = re[j + 8], ai = im[j + 8], br = re[j + 12], bi = im[j + 12];
      if (j > 0) {
        const float(*f)[8] = kColumnFactors.row + 4 * (j - 1);
        Rotate(re[j + 8], im[j + 8], lanes::Load<V>(f[0]), lanes::Load<V>(f[1]), ar, ai);
        Rotate(re[j + 12], im[j + 12], lanes::Load<V>(f[2]), lanes::Load<V>(f[3]), br, bi);
      }
      const V minusZero = Splat<V>(-0.0f);
      const V zero = Splat<V>(0.0f);
      const V sr = lanes::Select(m, ar + br, minusZero);
      const V si = lanes::Select(m, ai + bi, minusZero);
      const V tr = lanes::Select(m, ar - br, zero);
      const V ti = lanes::Select(m, ai - bi, minusZero);
      const V u0 = re[j], u1 = im[j], v0 = re[j + 4], v1 = im[j + 4];
      re[j] = u0 + sr;
      im[j] = u1 + si;
      re[j + 8] = lanes::Select(m, u0 - sr, dr[j + 8]);
      im[j + 8] = lanes::Select(m, u1 - si, di[j + 8]);
      re[j + 4] = v0 + ti;
      im[j + 4] = v1 - tr;
      re[j + 12] = lanes::Select(m, v0 - ti, dr[j + 12]);
      im[j + 12] = lanes::Select(m, v1 + tr, di[j + 12]);
    }
    return;
  }
  Plain(re, im, 12, 1);
  Plain(re, im, 0, 4);
#pragma GCC unroll 4
  for (uint32_t j = 1; j < 4; ++j) Turned(re, im, j, 4, 16 * j);
}

// The windowed frame (real part) and its windowed first difference
// (imaginary part), 256 samples read from the frame buffer.
template <class V>
struct WindowedFrame {
  const float* frame;
  float carried;  // the sample before the frame

  BRENN_INLINE WindowedFrame(const float* f, float c) : frame(f), carried(c) {}
  // The first samples' previous ones: the carried sample, then the frame's
  // samples shifted by one lane.
  BRENN_INLINE V Head(const V& x) const {
    if constexpr (lanes::Traits<V>::kWidth == 8) {
      V c{};
      c[0] = carried;
      return __builtin_shufflevector(x, c, 8, 0, 1, 2, 3, 4, 5, 6);
    } else {
      return V{carried, frame[0], frame[1], frame[2]};
    }
  }
  BRENN_INLINE void Read(uint32_t at, V& re, V& im) const {
    const V x = lanes::Load<V>(frame + at);
    const V prev = at == 0 ? Head(x) : lanes::Load<V>(frame + at - 1);
    const V w = lanes::Load<V>(kFrameWindow + at);
    re = x * w;
    im = (x - prev) * w;
  }
};

// 256 complex values as they are.
template <class V>
struct ComplexInput {
  const float* re;
  const float* im;
  BRENN_INLINE void Read(uint32_t at, V& r, V& i) const {
    r = lanes::Load<V>(re + at);
    i = lanes::Load<V>(im + at);
  }
};

// Reads the input row by row, runs the 16-point column transforms and stores
// them at their bit-reversed positions in re and im.
template <class V, class Input>
BRENN_INLINE void ColumnPass(const Input& input, float* re, float* im) {
  constexpr uint32_t kWidth = lanes::Traits<V>::kWidth;
#pragma GCC unroll 16
  for (uint32_t b0 = 0; b0 < 16; b0 += kWidth) {
    V xr[16];
    V xi[16];
    // The 8-point part (0..7) first, then the rows of the rest.
#pragma GCC unroll 8
    for (uint32_t e = 0; e < 8; ++e) input.Read(16 * Reverse4(e) + b0, xr[e], xi[e]);
    EightPoint(xr, xi, 0);
    __asm__ volatile("" ::: "memory");
#pragma GCC unroll 8
    for (uint32_t e = 8; e < 16; ++e) input.Read(16 * Reverse4(e) + b0, xr[e], xi[e]);
    ColumnTransforms(xr, xi, (kSixteenPointColumns >> b0) & ((1u << kWidth) - 1));
#pragma GCC unroll 16
    for (uint32_t e0 = 0; e0 < 16; e0 += kWidth) {
      lanes::Traits<V>::Transpose(xr + e0);
      lanes::Traits<V>::Transpose(xi + e0);
#pragma GCC unroll 16
      for (uint32_t l = 0; l < kWidth; ++l) {
        const uint32_t to = 16 * Reverse4(b0 + l) + e0;
        lanes::Store(re + to, xr[e0 + l]);
        lanes::Store(im + to, xi[e0 + l]);
      }
    }
    __asm__ volatile("" ::: "memory");
  }
}

// The stages of 32 to 256 points, consecutive butterflies of a block in the
// lanes; in the lanes of j = 0 the butterfly has no factors.
template <class V, uint32_t kLastLength = kFrameLength>
BRENN_INLINE void BlockStages(float* re, float* im) {
  constexpr uint32_t kWidth = lanes::Traits<V>::kWidth;
  const auto first = lanes::MaskOf<V>(1u);
  uint32_t at = 0;
  for (uint32_t len = 32; len <= kLastLength; len *= 2) {
    const uint32_t q = len / 4;
    uint32_t start = 0;
    uint32_t stride = 2 * len;
    while (start < kFrameLength) {
      for (uint32_t base = start; base < kFrameLength; base += stride) {
        for (uint32_t j = 0; j < q; j += kWidth) {
          const uint32_t p = base + j;
          V ur = lanes::Load<V>(re + p);
          V ui = lanes::Load<V>(im + p);
          V vr = lanes::Load<V>(re + p + q);
          V vi = lanes::Load<V>(im + p + q);
          V xr = lanes::Load<V>(re + p + 2 * q);
          V xi = lanes::Load<V>(im + p + 2 * q);
          V yr = lanes::Load<V>(re + p + 3 * q);
          V yi = lanes::Load<V>(im + p + 3 * q);
          V ar, ai, br, bi;
          Rotate(xr, xi, lanes::Load<V>(kStagePlan.c1 + at + j), lanes::Load<V>(kStagePlan.s1 + at + j),
                 ar, ai);
          Rotate(yr, yi, lanes::Load<V>(kStagePlan.c3 + at + j), lanes::Load<V>(kStagePlan.s3 + at + j),
                 br, bi);
          if (j == 0) {
            ar = lanes::Select(first, xr, ar);
            ai = lanes::Select(first, xi, ai);
            br = lanes::Select(first, yr, br);
            bi = lanes::Select(first, yi, bi);
          }
          Combine(ur, ui, vr, vi, xr, xi, yr, yi, ar, ai, br, bi);
          lanes::Store(re + p, ur);
          lanes::Store(im + p, ui);
          lanes::Store(re + p + q, vr);
          lanes::Store(im + p + q, vi);
          lanes::Store(re + p + 2 * q, xr);
          lanes::Store(im + p + 2 * q, xi);
          lanes::Store(re + p + 3 * q, yr);
          lanes::Store(im + p + 3 * q, yi);
        }
      }
      start = 2 * stride - len;
      stride *= 4;
    }
    at += q;
  }
}

// The powers of both spectra at bins k (z) from the transform's values at k
// and at 256 - k (m, already in the lanes of k), as the split computes them.
template <class V>
BRENN_INLINE void BinPowers(const V& zr, const V& zi, const V& mr, const V& mi, float* frameSpectrum,
                            float* diffSpectrum, uint32_t k) {
  const V half = Splat<V>(0.5f);
  const V four = Splat<V>(4.0f);
  const V p = (zi + mi) * half;
  const V q = (mr - zr) * half;
  const V x = (zr + mr) * half;
  const V y = (zi - mi) * half;
  lanes::Store(frameSpectrum + k, four * (x * x + y * y));
  lanes::Store(diffSpectrum + k, four * (p * p + q * q));
}

// BinPowers for one bin k and its mirror, outside the lanes.
BRENN_INLINE void BinPairPowers(float zr, float zi, float mr, float mi, float* frameSpectrum,
                                float* diffSpectrum, uint32_t k) {
  const float p = (zi + mi) * 0.5f;
  const float q = (mr - zr) * 0.5f;
  const float x = (zr + mr) * 0.5f;
  const float y = (zi - mi) * 0.5f;
  frameSpectrum[k] = 4.0f * (x * x + y * y);
  diffSpectrum[k] = 4.0f * (p * p + q * q);
}

// Butterflies j .. j + W - 1 of the 256-point stage, their outputs kept in registers.
template <class V>
struct LastButterflies {
  V ur, ui, vr, vi, xr, xi, yr, yi;

  BRENN_INLINE void Run(const float* re, const float* im, uint32_t j) {
    constexpr uint32_t kAt = 8 + 16 + 32;  // the 256-point stage's row of the plan
    constexpr uint32_t kQ = 64;
    ur = lanes::Load<V>(re + j);
    ui = lanes::Load<V>(im + j);
    vr = lanes::Load<V>(re + j + kQ);
    vi = lanes::Load<V>(im + j + kQ);
    const V x0 = lanes::Load<V>(re + j + 2 * kQ);
    const V x1 = lanes::Load<V>(im + j + 2 * kQ);
    const V y0 = lanes::Load<V>(re + j + 3 * kQ);
    const V y1 = lanes::Load<V>(im + j + 3 * kQ);
    V ar, ai, br, bi;
    Rotate(x0, x1, lanes::Load<V>(kStagePlan.c1 + kAt + j), lanes::Load<V>(kStagePlan.s1 + kAt + j),
           ar, ai);
    Rotate(y0, y1, lanes::Load<V>(kStagePlan.c3 + kAt + j), lanes::Load<V>(kStagePlan.s3 + kAt + j),
           br, bi);
    Combine(ur, ui, vr, vi, xr, xi, yr, yi, ar, ai, br, bi);
  }
};

// The 256-point stage and the split into the two power spectra in one pass,
// the transform's last values never stored. The butterfly at j gives bins j,
// j + 64, j + 128 and j + 192; the butterfly at 64 - j gives their mirrors
// 256 - k: so the lanes of j = j0 .. j0 + W - 1 and of the mirror block
// 64 - j0 - (W - 1) .. 64 - j0, reversed, give eight runs of bins. j = 1..32
// covers bins 1..63 and 65..127 (j = 32 and its mirror twice); the butterfly
// at j = 0 (no factors) gives bins 0 and 64.
template <class V>
BRENN_INLINE void LastStagePowers(const float* re, const float* im, float* frameSpectrum,
                                  float* diffSpectrum) {
  constexpr uint32_t kWidth = lanes::Traits<V>::kWidth;
  constexpr uint32_t kQ = 64;
#pragma GCC unroll 8
  for (uint32_t j0 = 1; j0 <= 32; j0 += kWidth) {
    const uint32_t m0 = kQ - j0 - (kWidth - 1);
    LastButterflies<V> a, b;
    a.Run(re, im, j0);
    b.Run(re, im, m0);
    using T = lanes::Traits<V>;
    BinPowers(a.ur, a.ui, T::Reverse(b.yr), T::Reverse(b.yi), frameSpectrum, diffSpectrum, j0);
    BinPowers(a.vr, a.vi, T::Reverse(b.xr), T::Reverse(b.xi), frameSpectrum, diffSpectrum, j0 + kQ);
    BinPowers(b.ur, b.ui, T::Reverse(a.yr), T::Reverse(a.yi), frameSpectrum, diffSpectrum, m0);
    BinPowers(b.vr, b.vi, T::Reverse(a.xr), T::Reverse(a.xi), frameSpectrum, diffSpectrum, m0 + kQ);
  }
  // j = 0: the butterfly without factors; bin 0's imaginary parts are the
  // zeros the plain split sets.
  const float sr = re[2 * kQ] + re[3 * kQ];
  const float si = im[2 * kQ] + im[3 * kQ];
  const float tr = re[2 * kQ] - re[3 * kQ];
  const float ti = im[2 * kQ] - im[3 * kQ];
  const float r0 = re[0] + sr;
  const float i0 = im[0] + si;
  const float zero = 0.0f;
  frameSpectrum[0] = 4.0f * (r0 * r0 + zero * zero);
  diffSpectrum[0] = 4.0f * (i0 * i0 + zero * zero);
  const float zr = re[kQ] + ti;  // bin 64
  const float zi = im[kQ] - tr;
  const float mr = re[kQ] - ti;  // bin 192
  const float mi = im[kQ] + tr;
  BinPairPowers(zr, zi, mr, mi, frameSpectrum, diffSpectrum, kQ);
}

// The index as a value only known at run time, so that a loop over it stays
// a loop.
BRENN_INLINE uint32_t OpaqueIndex(uint32_t i) {
  __asm__("" : "+r"(i));
  return i;
}

// One vector of L-shaped butterflies j0 .. j0 + W - 1 of a stage of length
// 4q whose factors are row `at` of the plan: u, v, x, y at p, p + q, p + 2q,
// p + 3q on entry, the butterflies' outputs on return. With `first` the lane
// of j = 0 takes the butterfly without factors.
template <class V, bool kFirst>
BRENN_INLINE void Butterflies(V& ur, V& ui, V& vr, V& vi, V& xr, V& xi, V& yr, V& yi, uint32_t at) {
  V ar, ai, br, bi;
  Rotate(xr, xi, lanes::Load<V>(kStagePlan.c1 + at), lanes::Load<V>(kStagePlan.s1 + at), ar, ai);
  Rotate(yr, yi, lanes::Load<V>(kStagePlan.c3 + at), lanes::Load<V>(kStagePlan.s3 + at), br, bi);
  if (kFirst) {
    const auto first = lanes::MaskOf<V>(1u);
    ar = lanes::Select(first, xr, ar);
    ai = lanes::Select(first, xi, ai);
    br = lanes::Select(first, yr, br);
    bi = lanes::Select(first, yi, bi);
  }
  Combine(ur, ui, vr, vi, xr, xi, yr, yi, ar, ai, br, bi);
}

// The 32-point stage of the block at `base` (its 8 butterflies), in place.
template <class V>
BRENN_INLINE void Stage32(float* re, float* im, uint32_t base) {
  constexpr uint32_t kWidth = lanes::Traits<V>::kWidth;
#pragma GCC unroll 2
  for (uint32_t j = 0; j < 8; j += kWidth) {
    const uint32_t p = base + j;
    V ur = lanes::Load<V>(re + p), ui = lanes::Load<V>(im + p);
    V vr = lanes::Load<V>(re + p + 8), vi = lanes::Load<V>(im + p + 8);
    V xr = lanes::Load<V>(re + p + 16), xi = lanes::Load<V>(im + p + 16);
    V yr = lanes::Load<V>(re + p + 24), yi = lanes::Load<V>(im + p + 24);
    if (j == 0) {
      Butterflies<V, true>(ur, ui, vr, vi, xr, xi, yr, yi, j);
    } else {
      Butterflies<V, false>(ur, ui, vr, vi, xr, xi, yr, yi, j);
    }
    lanes::Store(re + p, ur), lanes::Store(im + p, ui);
    lanes::Store(re + p + 8, vr), lanes::Store(im + p + 8, vi);
    lanes::Store(re + p + 16, xr), lanes::Store(im + p + 16, xi);
    lanes::Store(re + p + 24, yr), lanes::Store(im + p + 24, yi);
  }
}

// The 32-point stage of the first half of the 64-point block at `base` and
// then the block's own stage, the values loaded and stored once (8 lanes:
// one vector of butterflies for the first stage, two for the second). Each
// vector is loaded when it is first needed and stored when done, so that the
// values in flight fit the registers.
template <class V>
BRENN_INLINE void Stages32And64(float* re, float* im, uint32_t base) {
  static_assert(lanes::Traits<V>::kWidth == 8, "one vector holds the 8 butterflies of 32 points");
  float* r = re + base;
  float* i = im + base;
  using lanes::Load;
  using lanes::Store;
  // 32 points: butterflies j = 0..7 at j, j + 8, j + 16, j + 24.
  V ur = Load<V>(r), ui = Load<V>(i), vr = Load<V>(r + 8), vi = Load<V>(i + 8);
  V xr = Load<V>(r + 16), xi = Load<V>(i + 16), yr = Load<V>(r + 24), yi = Load<V>(i + 24);
  Butterflies<V, true>(ur, ui, vr, vi, xr, xi, yr, yi, 0);
  // 64 points (plan row 8): j = 0..7 at j, j + 16, j + 32, j + 48, on the
  // first stage's u and x ...
  {
    V ar = Load<V>(r + 32), ai = Load<V>(i + 32), br = Load<V>(r + 48), bi = Load<V>(i + 48);
    Butterflies<V, true>(ur, ui, xr, xi, ar, ai, br, bi, 8);
    Store(r, ur), Store(i, ui), Store(r + 16, xr), Store(i + 16, xi);
    Store(r + 32, ar), Store(i + 32, ai), Store(r + 48, br), Store(i + 48, bi);
  }
  // ... and j = 8..15 on its v and y.
  {
    V ar = Load<V>(r + 40), ai = Load<V>(i + 40), br = Load<V>(r + 56), bi = Load<V>(i + 56);
    Butterflies<V, false>(vr, vi, yr, yi, ar, ai, br, bi, 16);
    Store(r + 8, vr), Store(i + 8, vi), Store(r + 24, yr), Store(i + 24, yi);
    Store(r + 40, ar), Store(i + 40, ai), Store(r + 56, br), Store(i + 56, bi);
  }
}

// Four vectors of values, real and imaginary parts.
template <class V>
struct Quad {
  V ur, ui, vr, vi, xr, xi, yr, yi;
};

// Butterflies j .. j + W - 1 (j >= 1) of the 128-point stage of the block at 0.
template <class V>
BRENN_INLINE Quad<V> Stage128(const float* re, const float* im, uint32_t j) {
  Quad<V> o;
  o.ur = lanes::Load<V>(re + j), o.ui = lanes::Load<V>(im + j);
  o.vr = lanes::Load<V>(re + j + 32), o.vi = lanes::Load<V>(im + j + 32);
  o.xr = lanes::Load<V>(re + j + 64), o.xi = lanes::Load<V>(im + j + 64);
  o.yr = lanes::Load<V>(re + j + 96), o.yi = lanes::Load<V>(im + j + 96);
  Butterflies<V, false>(o.ur, o.ui, o.vr, o.vi, o.xr, o.xi, o.yr, o.yi, 24 + j);
  return o;
}

// Butterflies j .. j + W - 1 (j >= 1) of the 256-point stage: the values at j
// and j + 64 given (the 128-point stage's outputs), those at j + 128 and
// j + 192 read.
template <class V>
BRENN_INLINE Quad<V> Stage256(const float* re, const float* im, uint32_t j, const V& ur,
                              const V& ui, const V& vr, const V& vi) {
  Quad<V> o;
  o.ur = ur, o.ui = ui, o.vr = vr, o.vi = vi;
  o.xr = lanes::Load<V>(re + j + 128), o.xi = lanes::Load<V>(im + j + 128);
  o.yr = lanes::Load<V>(re + j + 192), o.yi = lanes::Load<V>(im + j + 192);
  Butterflies<V, false>(o.ur, o.ui, o.vr, o.vi, o.xr, o.xi, o.yr, o.yi, 56 + j);
  return o;
}

// The powers of the bins of two 256-point butterfly vectors that mirror each
// other: z at j (bins j and j + 64) and m at 64 - j - (W - 1) (bins
// 64 - j - (W - 1) .. and 128 - j - (W - 1) ..); each bin's mirror 256 - k is
// the other vector's fourth or third output, reversed. The bins of u and y
// first, then those of v and x, so that half the values are done early.
template <class V>
BRENN_INLINE void MirroredPowers(const Quad<V>& z, const Quad<V>& m, float* frameSpectrum,
                                 float* diffSpectrum, uint32_t j, uint32_t mj) {
  using T = lanes::Traits<V>;
  BinPowers(z.ur, z.ui, T::Reverse(m.yr), T::Reverse(m.yi), frameSpectrum, diffSpectrum, j);
  BinPowers(m.ur, m.ui, T::Reverse(z.yr), T::Reverse(z.yi), frameSpectrum, diffSpectrum, mj);
  BinPowers(z.vr, z.vi, T::Reverse(m.xr), T::Reverse(m.xi), frameSpectrum, diffSpectrum, j + 64);
  BinPowers(m.vr, m.vi, T::Reverse(z.xr), T::Reverse(z.xi), frameSpectrum, diffSpectrum, mj + 64);
}

// The 128-point and the 256-point stage and the split into the two power
// spectra in one pass; neither stage's outputs are stored. The 128-point
// butterfly at j feeds the 256-point ones at j and j + 32; the 256-point
// butterfly at j gives bins j, j + 64, j + 128 and j + 192, whose mirrors
// 256 - k come from the butterfly at 64 - j. So the 128-point butterflies
// j0 .. j0 + W - 1 (A) and 32 - j0 - (W - 1) .. 32 - j0 (B, m0) give four
// 256-point vectors, at j0, j0 + 32, m0 and m0 + 32, that pair up in reverse.
// j0 = 1 .. 16 - (W - 1) covers j = 1..31 (16 twice); j = 0, the butterfly
// without factors in both stages, gives bins 0, 32, 64 and 96.
template <class V>
BRENN_INLINE void LastStagesPowers(const float* re, const float* im, float* frameSpectrum,
                                   float* diffSpectrum) {
  constexpr uint32_t kWidth = lanes::Traits<V>::kWidth;
  for (uint32_t at = 1; at + kWidth - 1 <= 16; at += kWidth) {
    const uint32_t j0 = OpaqueIndex(at);
    const uint32_t m0 = 32 - j0 - (kWidth - 1);
    const Quad<V> a = Stage128<V>(re, im, j0);
    const Quad<V> b = Stage128<V>(re, im, m0);
    {
      const Quad<V> z = Stage256<V>(re, im, j0, a.ur, a.ui, a.xr, a.xi);
      const Quad<V> m = Stage256<V>(re, im, m0 + 32, b.vr, b.vi, b.yr, b.yi);
      MirroredPowers(z, m, frameSpectrum, diffSpectrum, j0, m0 + 32);
    }
    {
      const Quad<V> z = Stage256<V>(re, im, j0 + 32, a.vr, a.vi, a.yr, a.yi);
      const Quad<V> m = Stage256<V>(re, im, m0, b.ur, b.ui, b.xr, b.xi);
      MirroredPowers(z, m, frameSpectrum, diffSpectrum, j0 + 32, m0);
    }
  }
  // j = 0 of the 128-point stage: positions 0, 32, 64, 96, no factors.
  float u0r, u0i, v0r, v0i, x0r, x0i, y0r, y0i;
  {
    const float sr = re[64] + re[96];
    const float si = im[64] + im[96];
    const float tr = re[64] - re[96];
    const float ti = im[64] - im[96];
    u0r = re[0] + sr, u0i = im[0] + si;  // position 0
    x0r = re[0] - sr, x0i = im[0] - si;  // position 64
    v0r = re[32] + ti, v0i = im[32] - tr;  // position 32
    y0r = re[32] - ti, y0i = im[32] + tr;  // position 96
  }
  // j = 0 of the 256-point stage (no factors): bins 0 and 64 (and 192, its mirror).
  {
    const float sr = re[128] + re[192];
    const float si = im[128] + im[192];
    const float tr = re[128] - re[192];
    const float ti = im[128] - im[192];
    const float r0 = u0r + sr;
    const float i0 = u0i + si;
    const float zero = 0.0f;  // the imaginary parts the plain split sets at bin 0
    frameSpectrum[0] = 4.0f * (r0 * r0 + zero * zero);
    diffSpectrum[0] = 4.0f * (i0 * i0 + zero * zero);
    const float zr = x0r + ti;  // bin 64
    const float zi = x0i - tr;
    const float mr = x0r - ti;  // bin 192
    const float mi = x0i + tr;
    BinPairPowers(zr, zi, mr, mi, frameSpectrum, diffSpectrum, 64);
  }
  // j = 32 of the 256-point stage: bins 32 and 96, mirrors 224 and 160 its own.
  {
    const float* t = kFrameFftTable;
    const float xr = re[160], xi = im[160], yr = re[224], yi = im[224];
    const float ar = xr * t[32] + xi * t[32];
    const float ai = xi * t[32] - xr * t[32];
    const float br = yr * t[96] + yi * t[160];
    const float bi = yi * t[96] - yr * t[160];
    const float sr = ar + br;
    const float si = ai + bi;
    const float tr = ar - br;
    const float ti = ai - bi;
    const float b32r = v0r + sr, b32i = v0i + si;    // bin 32
    const float b160r = v0r - sr, b160i = v0i - si;  // bin 160
    const float b96r = y0r + ti, b96i = y0i - tr;    // bin 96
    const float b224r = y0r - ti, b224i = y0i + tr;  // bin 224
    BinPairPowers(b32r, b32i, b224r, b224i, frameSpectrum, diffSpectrum, 32);
    BinPairPowers(b96r, b96i, b160r, b160i, frameSpectrum, diffSpectrum, 96);
  }
}

template <class V>
BRENN_INLINE void FrontEndLanes(const float* frameBuffer, float* carried, float* frameSpectrum,
                                float* diffSpectrum) {
  alignas(32) float re[kFrameLength];
  alignas(32) float im[kFrameLength];
  ColumnPass<V>(WindowedFrame<V>(frameBuffer, *carried), re, im);
  if constexpr (lanes::Traits<V>::kWidth == 8) {
    // The blocks of 32 and 64 points (the 32-point ones at 64 and 96, the
    // 64-point blocks at 0, 128 and 192), then the last two stages, which
    // read positions 0..127 first, at offsets that straddle two stored
    // vectors: the blocks that hold them go first.
    // Kept as loops (OpaqueIndex keeps gcc from unrolling them): as fast as
    // the unrolled form in the stage's benchmark, with a quarter less code for
    // the whole frame's chain to fetch.
    for (uint32_t base = 64; base <= 96; base += 32) Stage32<V>(re, im, OpaqueIndex(base));
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t k = OpaqueIndex(i);
      Stages32And64<V>(re, im, k == 0 ? 0 : 64 + 64 * k);  // 0, 128, 192
    }
    LastStagesPowers<V>(re, im, frameSpectrum, diffSpectrum);
  } else {
    // In 16 registers of 4 lanes the fused passes spill more than they save:
    // the stages of 32 to 128 points one by one, then the last with the powers.
    BlockStages<V, kFrameLength / 2>(re, im);
    LastStagePowers<V>(re, im, frameSpectrum, diffSpectrum);
  }
  *carried = frameBuffer[kFrameLength - 1];
}

void FrontEndSse2(const float* frameBuffer, float* carried, float* frameSpectrum,
                  float* diffSpectrum) {
  FrontEndLanes<lanes::F4>(frameBuffer, carried, frameSpectrum, diffSpectrum);
}

__attribute__((target("avx2"))) void FrontEndAvx2(const float* frameBuffer, float* carried,
                                                  float* frameSpectrum, float* diffSpectrum) {
  FrontEndLanes<lanes::F8>(frameBuffer, carried, frameSpectrum, diffSpectrum);
}

// The plain 256-point transform in place: the input is copied first because
// the column pass stores where later columns are still to be read.
template <class V>
BRENN_INLINE void Fft256Lanes(float* re, float* im) {
  alignas(32) float inRe[kFrameLength];
  alignas(32) float inIm[kFrameLength];
  std::memcpy(inRe, re, sizeof inRe);
  std::memcpy(inIm, im, sizeof inIm);
  ColumnPass<V>(ComplexInput<V>{inRe, inIm}, re, im);
  BlockStages<V>(re, im);
}

void Fft256Sse2(float* re, float* im) { Fft256Lanes<lanes::F4>(re, im); }

__attribute__((target("avx2"))) void Fft256Avx2(float* re, float* im) {
  Fft256Lanes<lanes::F8>(re, im);
}

}  // namespace

void ComplexFft(uint32_t order, float* re, float* im, const float* table, SimdLevel simd) {
  if (order == kFrameOrder && simd >= kSimdAvx2) {
    Fft256Avx2(re, im);
  } else if (order == kFrameOrder && simd >= kSimdSse2) {
    Fft256Sse2(re, im);
  } else {
    ComplexFft(order, re, im, table);
  }
}

void AnalyseFrontEnd(const float* frameBuffer, float* carried, const float* fftTable7,
                     float* frameSpectrum, float* diffSpectrum, SimdLevel simd) {
  if (simd >= kSimdAvx2) {
    FrontEndAvx2(frameBuffer, carried, frameSpectrum, diffSpectrum);
  } else if (simd >= kSimdSse2) {
    FrontEndSse2(frameBuffer, carried, frameSpectrum, diffSpectrum);
  } else {
    FrontEndPlain(frameBuffer, carried, fftTable7, frameSpectrum, diffSpectrum);
  }
}
