// Band energies, their cepstrum and the similarity of consecutive spectra.
#include "spectral/band_analysis.h"

#include <cmath>

#include "engine/numeric.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "spectral/exact_ln_avx2.h"
#include "engine/lanes.h"
#define BRENN_BAND_VECTORS 1
#endif

namespace {

// First bin of each of the 24 bands, then the exclusive end of the last.
constexpr uint32_t kBandEdges[kBands + 1] = {3,  4,  5,  6,  8,  9,  11, 13, 15, 18, 20, 23, 27,
                                             31, 35, 40, 45, 51, 57, 65, 73, 82, 92, 104, 116};

constexpr uint32_t kCepstrumKept = 10;

}  // namespace

// Orthonormal DCT-II: s(r) cos(pi r (c + 0.5) / 24), s(0) = sqrt(1/24), s(r) = sqrt(1/12), in double, rounded once.
constexpr float kDctMatrix24[24][24] = {
    {0.204124153f, 0.204124153f, 0.204124153f, 0.204124153f, 0.204124153f, 0.204124153f,
     0.204124153f, 0.204124153f, 0.204124153f, 0.204124153f, 0.204124153f, 0.204124153f,
     0.204124153f, 0.204124153f, 0.204124153f, 0.204124153f, 0.204124153f, 0.204124153f,
     0.204124153f, 0.204124153f, 0.204124153f, 0.204124153f, 0.204124153f, 0.204124153f},
    {0.288057059f, 0.283128321f, 0.273355186f, 0.258904845f, 0.240024596f, 0.217037454f,
     0.190336749f, 0.160379305f, 0.127677754f, 0.0927915797f, 0.0563177243f, 0.0188802574f,
     -0.0188802574f, -0.0563177243f, -0.0927915797f, -0.127677754f, -0.160379305f, -0.190336749f,
     -0.217037454f, -0.240024596f, -0.258904845f, -0.273355186f, -0.283128321f, -0.288057059f},
    {0.286205471f, 0.266701043f, 0.229021385f, 0.175734282f, 0.110471189f, 0.0376796648f,
     -0.0376796648f, -0.110471189f, -0.175734282f, -0.229021385f, -0.266701043f, -0.286205471f,
     -0.286205471f, -0.266701043f, -0.229021385f, -0.175734282f, -0.110471189f, -0.0376796648f,
     0.0376796648f, 0.110471189f, 0.175734282f, 0.229021385f, 0.266701043f, 0.286205471f},
    {0.283128321f, 0.240024596f, 0.160379305f, 0.0563177243f, -0.0563177243f, -0.160379305f,
     -0.240024596f, -0.283128321f, -0.283128321f, -0.240024596f, -0.160379305f, -0.0563177243f,
     0.0563177243f, 0.160379305f, 0.240024596f, 0.283128321f, 0.283128321f, 0.240024596f,
     0.160379305f, 0.0563177243f, -0.0563177243f, -0.160379305f, -0.240024596f, -0.283128321f},
    {0.278838754f, 0.204124153f, 0.0747146234f, -0.0747146234f, -0.204124153f, -0.278838754f,
     -0.278838754f, -0.204124153f, -0.0747146234f, 0.0747146234f, 0.204124153f, 0.278838754f,
     0.278838754f, 0.204124153f, 0.0747146234f, -0.0747146234f, -0.204124153f, -0.278838754f,
     -0.278838754f, -0.204124153f, -0.0747146234f, 0.0747146234f, 0.204124153f, 0.278838754f},
    {0.273355186f, 0.160379305f, -0.0188802574f, -0.190336749f, -0.283128321f, -0.258904845f,
     -0.127677754f, 0.0563177243f, 0.217037454f, 0.288057059f, 0.240024596f, 0.0927915797f,
     -0.0927915797f, -0.240024596f, -0.288057059f, -0.217037454f, -0.0563177243f, 0.127677754f,
     0.258904845f, 0.283128321f, 0.190336749f, 0.0188802574f, -0.160379305f, -0.273355186f},
    {0.266701043f, 0.110471189f, -0.110471189f, -0.266701043f, -0.266701043f, -0.110471189f,
     0.110471189f, 0.266701043f, 0.266701043f, 0.110471189f, -0.110471189f, -0.266701043f,
     -0.266701043f, -0.110471189f, 0.110471189f, 0.266701043f, 0.266701043f, 0.110471189f,
     -0.110471189f, -0.266701043f, -0.266701043f, -0.110471189f, 0.110471189f, 0.266701043f},
    {0.258904845f, 0.0563177243f, -0.190336749f, -0.288057059f, -0.160379305f, 0.0927915797f,
     0.273355186f, 0.240024596f, 0.0188802574f, -0.217037454f, -0.283128321f, -0.127677754f,
     0.127677754f, 0.283128321f, 0.217037454f, -0.0188802574f, -0.240024596f, -0.273355186f,
     -0.0927915797f, 0.160379305f, 0.288057059f, 0.190336749f, -0.0563177243f, -0.258904845f},
    {0.25f, 0.0f, -0.25f, -0.25f, 0.0f, 0.25f,
     0.25f, 0.0f, -0.25f, -0.25f, 0.0f, 0.25f,
     0.25f, 0.0f, -0.25f, -0.25f, 0.0f, 0.25f,
     0.25f, 0.0f, -0.25f, -0.25f, 0.0f, 0.25f},
    {0.240024596f, -0.0563177243f, -0.283128321f, -0.160379305f, 0.160379305f, 0.283128321f,
     0.0563177243f, -0.240024596f, -0.240024596f, 0.0563177243f, 0.283128321f, 0.160379305f,
     -0.160379305f, -0.283128321f, -0.0563177243f, 0.240024596f, 0.240024596f, -0.0563177243f,
     -0.283128321f, -0.160379305f, 0.160379305f, 0.283128321f, 0.0563177243f, -0.240024596f},
    {0.229021385f, -0.110471189f, -0.286205471f, -0.0376796648f, 0.266701043f, 0.175734282f,
     -0.175734282f, -0.266701043f, 0.0376796648f, 0.286205471f, 0.110471189f, -0.229021385f,
     -0.229021385f, 0.110471189f, 0.286205471f, 0.0376796648f, -0.266701043f, -0.175734282f,
     0.175734282f, 0.266701043f, -0.0376796648f, -0.286205471f, -0.110471189f, 0.229021385f},
    {0.217037454f, -0.160379305f, -0.258904845f, 0.0927915797f, 0.283128321f, -0.0188802574f,
     -0.288057059f, -0.0563177243f, 0.273355186f, 0.127677754f, -0.240024596f, -0.190336749f,
     0.190336749f, 0.240024596f, -0.127677754f, -0.273355186f, 0.0563177243f, 0.288057059f,
     0.0188802574f, -0.283128321f, -0.0927915797f, 0.258904845f, 0.160379305f, -0.217037454f},
    {0.204124153f, -0.204124153f, -0.204124153f, 0.204124153f, 0.204124153f, -0.204124153f,
     -0.204124153f, 0.204124153f, 0.204124153f, -0.204124153f, -0.204124153f, 0.204124153f,
     0.204124153f, -0.204124153f, -0.204124153f, 0.204124153f, 0.204124153f, -0.204124153f,
     -0.204124153f, 0.204124153f, 0.204124153f, -0.204124153f, -0.204124153f, 0.204124153f},
    {0.190336749f, -0.240024596f, -0.127677754f, 0.273355186f, 0.0563177243f, -0.288057059f,
     0.0188802574f, 0.283128321f, -0.0927915797f, -0.258904845f, 0.160379305f, 0.217037454f,
     -0.217037454f, -0.160379305f, 0.258904845f, 0.0927915797f, -0.283128321f, -0.0188802574f,
     0.288057059f, -0.0563177243f, -0.273355186f, 0.127677754f, 0.240024596f, -0.190336749f},
    {0.175734282f, -0.266701043f, -0.0376796648f, 0.286205471f, -0.110471189f, -0.229021385f,
     0.229021385f, 0.110471189f, -0.286205471f, 0.0376796648f, 0.266701043f, -0.175734282f,
     -0.175734282f, 0.266701043f, 0.0376796648f, -0.286205471f, 0.110471189f, 0.229021385f,
     -0.229021385f, -0.110471189f, 0.286205471f, -0.0376796648f, -0.266701043f, 0.175734282f},
    {0.160379305f, -0.283128321f, 0.0563177243f, 0.240024596f, -0.240024596f, -0.0563177243f,
     0.283128321f, -0.160379305f, -0.160379305f, 0.283128321f, -0.0563177243f, -0.240024596f,
     0.240024596f, 0.0563177243f, -0.283128321f, 0.160379305f, 0.160379305f, -0.283128321f,
     0.0563177243f, 0.240024596f, -0.240024596f, -0.0563177243f, 0.283128321f, -0.160379305f},
    {0.144337565f, -0.288675129f, 0.144337565f, 0.144337565f, -0.288675129f, 0.144337565f,
     0.144337565f, -0.288675129f, 0.144337565f, 0.144337565f, -0.288675129f, 0.144337565f,
     0.144337565f, -0.288675129f, 0.144337565f, 0.144337565f, -0.288675129f, 0.144337565f,
     0.144337565f, -0.288675129f, 0.144337565f, 0.144337565f, -0.288675129f, 0.144337565f},
    {0.127677754f, -0.283128321f, 0.217037454f, 0.0188802574f, -0.240024596f, 0.273355186f,
     -0.0927915797f, -0.160379305f, 0.288057059f, -0.190336749f, -0.0563177243f, 0.258904845f,
     -0.258904845f, 0.0563177243f, 0.190336749f, -0.288057059f, 0.160379305f, 0.0927915797f,
     -0.273355186f, 0.240024596f, -0.0188802574f, -0.217037454f, 0.283128321f, -0.127677754f},
    {0.110471189f, -0.266701043f, 0.266701043f, -0.110471189f, -0.110471189f, 0.266701043f,
     -0.266701043f, 0.110471189f, 0.110471189f, -0.266701043f, 0.266701043f, -0.110471189f,
     -0.110471189f, 0.266701043f, -0.266701043f, 0.110471189f, 0.110471189f, -0.266701043f,
     0.266701043f, -0.110471189f, -0.110471189f, 0.266701043f, -0.266701043f, 0.110471189f},
    {0.0927915797f, -0.240024596f, 0.288057059f, -0.217037454f, 0.0563177243f, 0.127677754f,
     -0.258904845f, 0.283128321f, -0.190336749f, 0.0188802574f, 0.160379305f, -0.273355186f,
     0.273355186f, -0.160379305f, -0.0188802574f, 0.190336749f, -0.283128321f, 0.258904845f,
     -0.127677754f, -0.0563177243f, 0.217037454f, -0.288057059f, 0.240024596f, -0.0927915797f},
    {0.0747146234f, -0.204124153f, 0.278838754f, -0.278838754f, 0.204124153f, -0.0747146234f,
     -0.0747146234f, 0.204124153f, -0.278838754f, 0.278838754f, -0.204124153f, 0.0747146234f,
     0.0747146234f, -0.204124153f, 0.278838754f, -0.278838754f, 0.204124153f, -0.0747146234f,
     -0.0747146234f, 0.204124153f, -0.278838754f, 0.278838754f, -0.204124153f, 0.0747146234f},
    {0.0563177243f, -0.160379305f, 0.240024596f, -0.283128321f, 0.283128321f, -0.240024596f,
     0.160379305f, -0.0563177243f, -0.0563177243f, 0.160379305f, -0.240024596f, 0.283128321f,
     -0.283128321f, 0.240024596f, -0.160379305f, 0.0563177243f, 0.0563177243f, -0.160379305f,
     0.240024596f, -0.283128321f, 0.283128321f, -0.240024596f, 0.160379305f, -0.0563177243f},
    {0.0376796648f, -0.110471189f, 0.175734282f, -0.229021385f, 0.266701043f, -0.286205471f,
     0.286205471f, -0.266701043f, 0.229021385f, -0.175734282f, 0.110471189f, -0.0376796648f,
     -0.0376796648f, 0.110471189f, -0.175734282f, 0.229021385f, -0.266701043f, 0.286205471f,
     -0.286205471f, 0.266701043f, -0.229021385f, 0.175734282f, -0.110471189f, 0.0376796648f},
    {0.0188802574f, -0.0563177243f, 0.0927915797f, -0.127677754f, 0.160379305f, -0.190336749f,
     0.217037454f, -0.240024596f, 0.258904845f, -0.273355186f, 0.283128321f, -0.288057059f,
     0.288057059f, -0.283128321f, 0.273355186f, -0.258904845f, 0.240024596f, -0.217037454f,
     0.190336749f, -0.160379305f, 0.127677754f, -0.0927915797f, 0.0563177243f, -0.0188802574f}
};

void SumBands(const float* frameSpectrum, float* frameBands) {
  for (uint32_t b = 0; b < kBands; ++b) {
    float acc = 0.0f;
    for (uint32_t k = kBandEdges[b]; k < kBandEdges[b + 1]; ++k) acc += frameSpectrum[k];
    frameBands[b] = acc;
  }
}

void Dct24(const float* input, float* output) {
  for (uint32_t r = 0; r < 24; ++r) {
    float acc = 0.0f;
    for (uint32_t c = 0; c < 24; ++c) acc += kDctMatrix24[r][c] * input[c];
    output[r] = acc;
  }
}

float NormalizedCorrelation(uint32_t n, const float* a, const float* b) {
  float ab = 0.0f;
  float aa = 0.0f;
  float bb = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  const double denominator =
      std::sqrt(static_cast<double>(aa) * static_cast<double>(bb) + 0.000001);
  return static_cast<float>(static_cast<double>(ab) / denominator);
}

namespace {

// The plain band analysis, step by step: the reference of the vector levels.
void BandsPlain(const float* frameSpectrum, float* frameBands, BandState* state) {
  SumBands(frameSpectrum, frameBands);
  float logEnergy[kBands];
  for (uint32_t b = 0; b < kBands; ++b) {
    const float shifted = frameBands[b] + 1.0f;
    logEnergy[b] = 10.0f * static_cast<float>(std::log10(static_cast<double>(shifted)));
  }
  float cepstrum[kBands];
  Dct24(logEnergy, cepstrum);
  const uint32_t at = state->bandHistoryIndex;
  for (uint32_t k = 0; k < kCepstrumKept; ++k) state->cepstrumHistory[k][at] = cepstrum[k];

  const float mean = SumRange(frameSpectrum, 0, kSpectrumBins) * 0.0078125f;
  float centred[kSpectrumBins];
  for (uint32_t i = 0; i < kSpectrumBins; ++i) centred[i] = frameSpectrum[i] - mean;
  const float similarity = NormalizedCorrelation(kSpectrumBins, state->prevCenteredSpectrum, centred);
  for (uint32_t i = 0; i < kSpectrumBins; ++i) state->prevCenteredSpectrum[i] = centred[i];
  state->spectralCorrelationHistory[at] = similarity;
  state->bandHistoryIndex = at >= kHistory - 1 ? 0 : at + 1;
}

#ifdef BRENN_BAND_VECTORS
// The 8-lane bodies below are inlined into the AVX2 function only.
#pragma GCC diagnostic ignored "-Wpsabi"

constexpr uint32_t kCepstrumLanes = 12;  // the kept rows, rounded up to whole vectors

// Rows 0..11 of the DCT column by column: lane r of column c is row r's weight.
struct DctColumns {
  float weight[24][kCepstrumLanes];
};
constexpr DctColumns MakeDctColumns() {
  DctColumns d{};
  for (uint32_t c = 0; c < 24; ++c) {
    for (uint32_t r = 0; r < kCepstrumLanes; ++r) d.weight[c][r] = kDctMatrix24[r][c];
  }
  return d;
}
alignas(16) constexpr DctColumns kDctColumns = MakeDctColumns();

constexpr double kLn2High = 6.93147180369123816490e-01;  // e * kLn2High is exact for |e| < 2^20
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kInverseLn10 = 0.43429448190325182765;
constexpr double kSqrtHalf = 0.70710678118654752440;

// float(log10(double(x))) of four floats in double lanes, without tables:
// x = m 2^e with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s) with
// s = (m - 1) / (m + 1), |s| < 0.1716, the series to s^17 (relative error
// below 2^-49, and m - 1 exact, so the error stays relative as x nears 1),
// ln x = e ln 2 + ln m. A lane keeps its result where every value within
// 2^13 units in the last place of the double y (2^-39 relative, far beyond the
// method's 2^-49) rounds to the same float as y: where the 29 bits that the
// rounding to float drops lie more than 2^13 from their half-way pattern
// 2^28 (FarFromHalfWayAvx2). log10 of a positive finite float is 0 (at x = 1,
// where s = 0 and e = 0 give y = +0, as the library gives) or between 2^-26
// and 45 in magnitude, so y's float is exact or normal, and the range test of
// RoundsUnambiguouslyAvx2 has nothing to add here; it would send every x = 1
// (each silent band) to the library call. The other lanes (not positive and
// finite, or too near a rounding boundary) take the library call.
// This is the lanes' part: it stores the four results and returns the mask
// of the lanes settled (bit l for lane l); BandLog10sAvx2 adds the library
// call for the rest.
__attribute__((target("avx2"))) BRENN_INLINE int BandLog10Lanes(const float* in, float* out) {
  const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(in));
  const __m256i bits = _mm256_castpd_si256(x);
  const __m256d one = _mm256_set1_pd(1.0);
  // The exponent as a double: its 11 bits placed under 2^52, then 2^52 + 1023 taken away.
  __m256d e = _mm256_sub_pd(
      _mm256_castsi256_pd(
          _mm256_or_si256(_mm256_srli_epi64(bits, 52), _mm256_set1_epi64x(0x4330000000000000ll))),
      _mm256_set1_pd(4503599627370496.0 + 1023.0));
  __m256d m = _mm256_castsi256_pd(
      _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffll)),
                      _mm256_castpd_si256(one)));
  // m in [1, 2); above sqrt(2) it is halved (exactly) and e raised by one.
  const __m256d high = _mm256_cmp_pd(m, _mm256_set1_pd(2.0 * kSqrtHalf), _CMP_GE_OQ);
  m = _mm256_blendv_pd(m, _mm256_mul_pd(m, _mm256_set1_pd(0.5)), high);
  e = _mm256_add_pd(e, _mm256_and_pd(high, one));
  const __m256d s = _mm256_div_pd(_mm256_sub_pd(m, one), _mm256_add_pd(m, one));
  const __m256d z = _mm256_mul_pd(s, s);
  const __m256d z2 = _mm256_mul_pd(z, z);
  const __m256d z4 = _mm256_mul_pd(z2, z2);
  // 1/3 + z/5 + ... + z^7/17 by pairs.
#define BRENN_PAIR(a, b) _mm256_add_pd(_mm256_set1_pd(a), _mm256_mul_pd(z, _mm256_set1_pd(b)))
  const __m256d low4 = _mm256_add_pd(BRENN_PAIR(1.0 / 3.0, 1.0 / 5.0),
                                     _mm256_mul_pd(z2, BRENN_PAIR(1.0 / 7.0, 1.0 / 9.0)));
  const __m256d high4 = _mm256_add_pd(BRENN_PAIR(1.0 / 11.0, 1.0 / 13.0),
                                      _mm256_mul_pd(z2, BRENN_PAIR(1.0 / 15.0, 1.0 / 17.0)));
#undef BRENN_PAIR
  const __m256d series = _mm256_add_pd(low4, _mm256_mul_pd(z4, high4));
  const __m256d twoS = _mm256_add_pd(s, s);
  const __m256d lnM = _mm256_add_pd(twoS, _mm256_mul_pd(_mm256_mul_pd(twoS, z), series));
  const __m256d ln = _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2High)),
                                   _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2Low)), lnM));
  const __m256d y = _mm256_mul_pd(ln, _mm256_set1_pd(kInverseLn10));
  const __m256d good =
      _mm256_and_pd(_mm256_castsi256_pd(FarFromHalfWayAvx2(y)), PositiveFiniteAvx2(x));
  _mm_storeu_ps(out, _mm256_cvtpd_ps(y));
  return _mm256_movemask_pd(good);
}

// The library call for the lanes that `lanes` leaves unsettled.
inline void BandLog10Fallback(const float* in, int lanes, float* out) {
  for (uint32_t l = 0; l < 4; ++l) {
    if ((lanes & (1 << l)) == 0) out[l] = static_cast<float>(std::log10(static_cast<double>(in[l])));
  }
}

__attribute__((target("avx2"))) inline void BandLog10sAvx2(const float* in, float* out) {
  const int lanes = BandLog10Lanes(in, out);
  if (lanes != 0xf) BandLog10Fallback(in, lanes, out);
}

// Bands [from, to) of SumBands with their fixed edges unrolled into straight
// code: no loop branches that vary from band to band.
BRENN_INLINE void SumBandRange(const float* frameSpectrum, float* frameBands, uint32_t from,
                               uint32_t to) {
#pragma GCC unroll 24
  for (uint32_t b = from; b < to; ++b) {
    float acc = 0.0f;
#pragma GCC unroll 12
    for (uint32_t k = kBandEdges[b]; k < kBandEdges[b + 1]; ++k) acc += frameSpectrum[k];
    frameBands[b] = acc;
  }
}

// Eight steps of a serial sum, in index order as SumRange adds.
BRENN_INLINE void EightSteps(const float* values, uint32_t from, float& sum) {
#pragma GCC unroll 8
  for (uint32_t i = from; i < from + 8; ++i) sum += values[i];
}

// Eight steps of three serial sums side by side, in index order as
// NormalizedCorrelation adds them.
BRENN_INLINE void ThreeEightSteps(const float* x, const float* y, const float* z, uint32_t from,
                                  float& xs, float& ys, float& zs) {
#pragma GCC unroll 8
  for (uint32_t i = from; i < from + 8; ++i) {
    xs += x[i];
    ys += y[i];
    zs += z[i];
  }
}

// Columns [from, to) of the kept rows of the cepstrum (rows 0..11 in lanes,
// each lane adding its products in column order, as Dct24 does).
BRENN_INLINE void CepstrumColumns(const float* input, uint32_t from, uint32_t to, __m128* acc) {
#pragma GCC unroll 8
  for (uint32_t c = from; c < to; ++c) {
    const __m128 x = _mm_set1_ps(input[c]);
    acc[0] = _mm_add_ps(acc[0], _mm_mul_ps(_mm_load_ps(kDctColumns.weight[c]), x));
    acc[1] = _mm_add_ps(acc[1], _mm_mul_ps(_mm_load_ps(kDctColumns.weight[c] + 4), x));
    acc[2] = _mm_add_ps(acc[2], _mm_mul_ps(_mm_load_ps(kDctColumns.weight[c] + 8), x));
  }
}

template <class V>
BRENN_INLINE V Splat(float s) {
  return lanes::Traits<V>::Splat(s);
}

// The band analysis of the vector levels: the same values as BandsPlain,
// scheduled around its two serial chains, which set its time: the 128
// additions of the mean, then the 128 steps of the correlation's three sums
// (side by side). Everything else (band sums, logarithms, cepstrum) is cut
// into small pieces written between runs of eight steps of a chain, so that
// the processor computes them while the chain waits on its additions; a long
// run of waiting additions would fill the scheduler instead, and the pieces
// placed before the chain would delay its start. The products are formed in
// lanes, each the float product of the plain code.

// Keeps the compiler from moving memory accesses across it: the pieces
// written between the runs of a chain stay between them.
#define BRENN_KEEP_ORDER() __asm__ volatile("" ::: "memory")

template <class V, bool kAvx2>
BRENN_INLINE void BandsLanes(const float* frameSpectrum, float* frameBands, BandState* state) {
  constexpr uint32_t kWidth = lanes::Traits<V>::kWidth;
  const float* s = frameSpectrum;
  float* prev = state->prevCenteredSpectrum;
  float sum = 0.0f;
  alignas(16) float shifted[kBands];
  alignas(16) float logEnergy[kBands];
  // The mean's chain, the band sums and the logarithms between its runs.
  constexpr uint32_t kBandPieces[5] = {0, 8, 14, 19, 24};
#pragma GCC unroll 4
  for (uint32_t piece = 0; piece < 4; ++piece) {
    EightSteps(s, 8 * piece, sum);
    BRENN_KEEP_ORDER();
    SumBandRange(s, frameBands, kBandPieces[piece], kBandPieces[piece + 1]);
    BRENN_KEEP_ORDER();
  }
  for (uint32_t b = 0; b < kBands; b += 4) {
    _mm_store_ps(shifted + b, _mm_add_ps(_mm_loadu_ps(frameBands + b), _mm_set1_ps(1.0f)));
  }
  if (kAvx2) {
#pragma GCC unroll 6
    for (uint32_t b = 0; b < kBands; b += 4) {
      EightSteps(s, 32 + 2 * b, sum);
      BRENN_KEEP_ORDER();
      BandLog10sAvx2(shifted + b, logEnergy + b);
      BRENN_KEEP_ORDER();
    }
  } else {
    for (uint32_t b = 0; b < kBands; ++b) {
      logEnergy[b] = static_cast<float>(std::log10(static_cast<double>(shifted[b])));
    }
  }
  for (uint32_t i = kAvx2 ? 80 : 32; i < kSpectrumBins; i += 8) EightSteps(s, i, sum);

  // The centred spectrum and its products with the previous one, in lanes;
  // then the three chains of the correlation side by side, the cepstrum
  // between their runs.
  const V mean = Splat<V>(sum * 0.0078125f);
  alignas(32) float crossProducts[kSpectrumBins];
  alignas(32) float squares[kSpectrumBins];
  alignas(32) float prevSquares[kSpectrumBins];
#pragma GCC unroll 32
  for (uint32_t i = 0; i < kSpectrumBins; i += kWidth) {
    const V a = lanes::Load<V>(prev + i);
    const V b = lanes::Load<V>(s + i) - mean;
    lanes::Store(crossProducts + i, a * b);
    lanes::Store(squares + i, b * b);
    lanes::Store(prevSquares + i, a * a);
    lanes::Store(prev + i, b);
  }
  float ab = 0.0f;
  float aa = 0.0f;
  float bb = 0.0f;
  BRENN_KEEP_ORDER();
  for (uint32_t b = 0; b < kBands; b += 4) {
    _mm_store_ps(logEnergy + b, _mm_mul_ps(_mm_set1_ps(10.0f), _mm_load_ps(logEnergy + b)));
  }
  __m128 acc[3] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
#pragma GCC unroll 4
  for (uint32_t piece = 0; piece < 4; ++piece) {
    ThreeEightSteps(crossProducts, prevSquares, squares, 8 * piece, ab, aa, bb);
    BRENN_KEEP_ORDER();
    CepstrumColumns(logEnergy, 6 * piece, 6 * piece + 6, acc);
    BRENN_KEEP_ORDER();
  }
  alignas(16) float cepstrum[kCepstrumLanes];
  _mm_store_ps(cepstrum, acc[0]);
  _mm_store_ps(cepstrum + 4, acc[1]);
  _mm_store_ps(cepstrum + 8, acc[2]);
  const uint32_t at = state->bandHistoryIndex;
  ThreeEightSteps(crossProducts, prevSquares, squares, 32, ab, aa, bb);
  BRENN_KEEP_ORDER();
  for (uint32_t k = 0; k < kCepstrumKept; ++k) state->cepstrumHistory[k][at] = cepstrum[k];
  BRENN_KEEP_ORDER();
  for (uint32_t i = 40; i < kSpectrumBins; i += 8) {
    ThreeEightSteps(crossProducts, prevSquares, squares, i, ab, aa, bb);
  }
  const double denominator = std::sqrt(static_cast<double>(aa) * static_cast<double>(bb) + 0.000001);
  state->spectralCorrelationHistory[at] = static_cast<float>(static_cast<double>(ab) / denominator);
  state->bandHistoryIndex = at >= kHistory - 1 ? 0 : at + 1;
}
#undef BRENN_KEEP_ORDER

// Eight consecutive frames side by side: lane j of every register belongs to
// frame j, and each lane computes what BandsPlain computes for its frame, in
// the same order. The two serial chains (the mean's 128 additions, the
// correlation's 128 steps of three sums) then cost their latency once for
// all eight frames. The spectra enter bin by bin (8x8 transposes), the bands
// leave frame by frame. The correlation of frame j reads the centred spectrum
// of frame j - 1: the centred bin moved up one lane, with the stored previous
// spectrum in lane 0. The 48 groups of four logarithms (BandLog10sAvx2's
// lanes, the library call for the lanes they leave) are written between the
// runs of the two chains, as in BandsLanes, so that they fill the chains'
// waits; the cepstrum follows.
#define BRENN_KEEP_ORDER() __asm__ volatile("" ::: "memory")
__attribute__((target("avx2"))) void BandsOfEightAvx2(const float* const* spectra,
                                                      float (*frameBands)[kBands],
                                                      BandState* state) {
  using lanes::F8;
  constexpr uint32_t kLogGroups = 2 * kBands;  // one band of four frames each
  constexpr uint32_t kRuns = 8;                // runs of each chain, 16 bins each
  constexpr uint32_t kGroupsPerRun = kLogGroups / (2 * kRuns);
  const F8 zero = _mm256_setzero_ps();
  F8 bins[kSpectrumBins];  // bins[i], lane j: bin i of frame j
#pragma GCC unroll 1
  for (uint32_t b = 0; b < kSpectrumBins; b += 8) {
    F8 r[8];
#pragma GCC unroll 8
    for (uint32_t j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(spectra[j] + b);
    lanes::Traits<F8>::Transpose(r);
#pragma GCC unroll 8
    for (uint32_t i = 0; i < 8; ++i) bins[b + i] = r[i];
  }

  // The band sums and their levels' arguments.
  F8 bands[kBands];
  alignas(32) float shifted[kBands][8];
#pragma GCC unroll 24
  for (uint32_t b = 0; b < kBands; ++b) {
    F8 acc = zero;
#pragma GCC unroll 12
    for (uint32_t k = kBandEdges[b]; k < kBandEdges[b + 1]; ++k) acc = acc + bins[k];
    bands[b] = acc;
    _mm256_storeu_ps(shifted[b], acc + _mm256_set1_ps(1.0f));
  }
  const float* logIn = &shifted[0][0];
  alignas(32) float logs[kBands][8];
  float* logOut = &logs[0][0];
  int settled[kLogGroups];

  // The mean's chain, the first half of the logarithms between its runs.
  F8 sum = zero;
#pragma GCC unroll 1
  for (uint32_t run = 0; run < kRuns; ++run) {
#pragma GCC unroll 16
    for (uint32_t k = 0; k < 16; ++k) sum = sum + bins[16 * run + k];
    BRENN_KEEP_ORDER();
#pragma GCC unroll 3
    for (uint32_t g = kGroupsPerRun * run; g < kGroupsPerRun * (run + 1); ++g) {
      settled[g] = BandLog10Lanes(logIn + 4 * g, logOut + 4 * g);
    }
    BRENN_KEEP_ORDER();
  }
  const F8 mean = sum * _mm256_set1_ps(0.0078125f);

  // The correlation's three chains, the second half between their runs.
  float* prev = state->prevCenteredSpectrum;
  const __m256i up = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);  // lane l takes lane l - 1
  F8 ab = zero;
  F8 aa = zero;
  F8 bb = zero;
#pragma GCC unroll 1
  for (uint32_t run = 0; run < kRuns; ++run) {
#pragma GCC unroll 16
    for (uint32_t k = 0; k < 16; ++k) {
      const uint32_t i = 16 * run + k;
      const F8 b = bins[i] - mean;
      const F8 a = _mm256_blend_ps(_mm256_permutevar8x32_ps(b, up), _mm256_broadcast_ss(prev + i), 1);
      ab = ab + a * b;
      aa = aa + a * a;
      bb = bb + b * b;
    }
    BRENN_KEEP_ORDER();
#pragma GCC unroll 3
    for (uint32_t g = kLogGroups / 2 + kGroupsPerRun * run;
         g < kLogGroups / 2 + kGroupsPerRun * (run + 1); ++g) {
      settled[g] = BandLog10Lanes(logIn + 4 * g, logOut + 4 * g);
    }
    BRENN_KEEP_ORDER();
  }
  for (uint32_t g = 0; g < kLogGroups; ++g) {
    if (settled[g] != 0xf) BandLog10Fallback(logIn + 4 * g, settled[g], logOut + 4 * g);
  }

  // The kept rows of the cepstrum.
  F8 level[kBands];
#pragma GCC unroll 24
  for (uint32_t c = 0; c < kBands; ++c) level[c] = _mm256_set1_ps(10.0f) * _mm256_loadu_ps(logs[c]);
  alignas(32) float cepstrum[kCepstrumKept][8];
#pragma GCC unroll 1
  for (uint32_t r = 0; r < kCepstrumKept; ++r) {
    F8 acc = zero;
#pragma GCC unroll 24
    for (uint32_t c = 0; c < kBands; ++c) acc = acc + _mm256_set1_ps(kDctMatrix24[r][c]) * level[c];
    _mm256_storeu_ps(cepstrum[r], acc);
  }

  const F8 lastMean = _mm256_set1_ps(mean[7]);
#pragma GCC unroll 16
  for (uint32_t i = 0; i < kSpectrumBins; i += 8) {
    _mm256_storeu_ps(prev + i, _mm256_loadu_ps(spectra[7] + i) - lastMean);
  }
  alignas(32) float similarity[8];
#pragma GCC unroll 2
  for (uint32_t h = 0; h < 8; h += 4) {
    const __m256d a = _mm256_cvtps_pd(_mm_set_ps(aa[h + 3], aa[h + 2], aa[h + 1], aa[h]));
    const __m256d b = _mm256_cvtps_pd(_mm_set_ps(bb[h + 3], bb[h + 2], bb[h + 1], bb[h]));
    const __m256d c = _mm256_cvtps_pd(_mm_set_ps(ab[h + 3], ab[h + 2], ab[h + 1], ab[h]));
    const __m256d denominator =
        _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(a, b), _mm256_set1_pd(0.000001)));
    _mm_store_ps(similarity + h, _mm256_cvtpd_ps(_mm256_div_pd(c, denominator)));
  }

  // The histories, one position a frame, and the bands frame by frame.
  uint32_t at = state->bandHistoryIndex;
  if (at + 8 <= kHistory) {
    for (uint32_t k = 0; k < kCepstrumKept; ++k) {
      _mm256_storeu_ps(state->cepstrumHistory[k] + at, _mm256_loadu_ps(cepstrum[k]));
    }
    _mm256_storeu_ps(state->spectralCorrelationHistory + at, _mm256_loadu_ps(similarity));
    at = at + 8 == kHistory ? 0 : at + 8;
  } else {
    for (uint32_t j = 0; j < 8; ++j) {
      for (uint32_t k = 0; k < kCepstrumKept; ++k) state->cepstrumHistory[k][at] = cepstrum[k][j];
      state->spectralCorrelationHistory[at] = similarity[j];
      at = at >= kHistory - 1 ? 0 : at + 1;
    }
  }
  state->bandHistoryIndex = at;
#pragma GCC unroll 3
  for (uint32_t g = 0; g < kBands; g += 8) {
    F8 r[8];
#pragma GCC unroll 8
    for (uint32_t i = 0; i < 8; ++i) r[i] = bands[g + i];
    lanes::Traits<F8>::Transpose(r);
#pragma GCC unroll 8
    for (uint32_t j = 0; j < 8; ++j) _mm256_storeu_ps(frameBands[j] + g, r[j]);
  }
}
#undef BRENN_KEEP_ORDER

void BandsSse2(const float* frameSpectrum, float* frameBands, BandState* state) {
  BandsLanes<lanes::F4, false>(frameSpectrum, frameBands, state);
}

__attribute__((target("avx2"))) void BandsAvx2(const float* frameSpectrum, float* frameBands,
                                               BandState* state) {
  BandsLanes<lanes::F8, true>(frameSpectrum, frameBands, state);
}
#endif

}  // namespace

void AnalyseBands(const float* frameSpectrum, float* frameBands, BandState* state,
                  SimdLevel simd) {
#ifdef BRENN_BAND_VECTORS
  if (simd >= kSimdAvx2) {
    BandsAvx2(frameSpectrum, frameBands, state);
    return;
  }
  if (simd >= kSimdSse2) {
    BandsSse2(frameSpectrum, frameBands, state);
    return;
  }
#else
  (void)simd;
#endif
  BandsPlain(frameSpectrum, frameBands, state);
}

void AnalyseBandsOfEight(const float* const* frameSpectra, float (*frameBands)[kBands],
                         BandState* state, SimdLevel simd) {
#ifdef BRENN_BAND_VECTORS
  if (simd >= kSimdAvx2) {
    BandsOfEightAvx2(frameSpectra, frameBands, state);
    return;
  }
#endif
  for (uint32_t j = 0; j < kBandBatch; ++j) {
    AnalyseBands(frameSpectra[j], frameBands[j], state, simd);
  }
}

// make mathcheck: identical to float(log10(double(x))) for all 2^32 inputs
// (64- and 32-bit builds).
void BandLog10s(const float* x, uint32_t n, float* out, SimdLevel simd) {
  uint32_t i = 0;
#ifdef BRENN_BAND_VECTORS
  if (simd >= kSimdAvx2) {
    for (; i + 4 <= n; i += 4) BandLog10sAvx2(x + i, out + i);
  }
#else
  (void)simd;
#endif
  for (; i < n; ++i) out[i] = static_cast<float>(std::log10(static_cast<double>(x[i])));
}
