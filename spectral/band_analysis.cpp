// Band energies, their cepstrum and the similarity of consecutive spectra.
#include "spectral/band_analysis.h"

#include <cmath>

#include "engine/numeric.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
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

#ifdef BRENN_BAND_VECTORS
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

// Dct24's rows 0..11 in lanes, each lane adding its products in column order.
void KeptCepstrumSse2(const float* input, float* output) {
  __m128 acc0 = _mm_setzero_ps();
  __m128 acc1 = _mm_setzero_ps();
  __m128 acc2 = _mm_setzero_ps();
  for (uint32_t c = 0; c < 24; ++c) {
    const __m128 x = _mm_set1_ps(input[c]);
    acc0 = _mm_add_ps(acc0, _mm_mul_ps(_mm_load_ps(kDctColumns.weight[c]), x));
    acc1 = _mm_add_ps(acc1, _mm_mul_ps(_mm_load_ps(kDctColumns.weight[c] + 4), x));
    acc2 = _mm_add_ps(acc2, _mm_mul_ps(_mm_load_ps(kDctColumns.weight[c] + 8), x));
  }
  _mm_storeu_ps(output, acc0);
  _mm_storeu_ps(output + 4, acc1);
  _mm_storeu_ps(output + 8, acc2);
}

// The exact logarithm of the AVX2 level: ln x from a table of 128 mantissa
// intervals and a short series in double, times 1 / ln 10; a lane's result is
// used only where every value within 2^-40 of it (relative, far beyond the
// method's error of about 2^-46) rounds to the same float, so the library's
// own log10 rounds to it too. Inputs within 1/16 of 1 (where the logarithm
// nears 0 and the error is no longer relative), not positive and finite, or
// too close to a rounding boundary, take the library call.
constexpr uint32_t kLogTableSize = 128;
constexpr double kLn2High = 6.93147180369123816490e-01;  // e * kLn2High is exact
constexpr double kLn2Low = 1.90821492927058770002e-10;
constexpr double kInverseLn10 = 0.43429448190325182765;
constexpr double kRoundingMargin = 9.094947017729282379150390625e-13;  // 2^-40

struct LogTables {
  double reciprocal[kLogTableSize];  // 1 / the centre of mantissa interval i
  double logCentre[kLogTableSize];   // -ln of that reciprocal
};

const LogTables& LogTable() {
  static const LogTables tables = [] {
    LogTables t;
    for (uint32_t i = 0; i < kLogTableSize; ++i) {
      const double centre = 1.0 + (static_cast<double>(i) + 0.5) / kLogTableSize;
      t.reciprocal[i] = 1.0 / centre;
      t.logCentre[i] = -std::log(t.reciprocal[i]);
    }
    return t;
  }();
  return tables;
}

__attribute__((target("avx2"))) void ExactLog10BandsAvx2(const float* in, float* out) {
  const LogTables& t = LogTable();
  for (uint32_t at = 0; at < kBands; at += 4) {
    const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(in + at));
    const __m256i bits = _mm256_castpd_si256(x);
    const __m256d e = _mm256_sub_pd(
        _mm256_castsi256_pd(
            _mm256_or_si256(_mm256_srli_epi64(bits, 52), _mm256_set1_epi64x(0x4330000000000000ll))),
        _mm256_set1_pd(4503599627370496.0 + 1023.0));
    const __m256i i =
        _mm256_and_si256(_mm256_srli_epi64(bits, 45), _mm256_set1_epi64x(kLogTableSize - 1));
    const __m256d m = _mm256_castsi256_pd(
        _mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi64x(0x000fffffffffffffll)),
                        _mm256_set1_epi64x(0x3ff0000000000000ll)));
    const __m256d r = _mm256_sub_pd(_mm256_mul_pd(m, _mm256_i64gather_pd(t.reciprocal, i, 8)),
                                    _mm256_set1_pd(1.0));
    __m256d p = _mm256_set1_pd(1.0 / 7.0);
    p = _mm256_add_pd(_mm256_set1_pd(-1.0 / 6.0), _mm256_mul_pd(r, p));
    p = _mm256_add_pd(_mm256_set1_pd(1.0 / 5.0), _mm256_mul_pd(r, p));
    p = _mm256_add_pd(_mm256_set1_pd(-1.0 / 4.0), _mm256_mul_pd(r, p));
    p = _mm256_add_pd(_mm256_set1_pd(1.0 / 3.0), _mm256_mul_pd(r, p));
    p = _mm256_add_pd(_mm256_set1_pd(-0.5), _mm256_mul_pd(r, p));
    p = _mm256_add_pd(_mm256_set1_pd(1.0), _mm256_mul_pd(r, p));
    const __m256d ln = _mm256_add_pd(
        _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2High)),
                      _mm256_i64gather_pd(t.logCentre, i, 8)),
        _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(kLn2Low)), _mm256_mul_pd(r, p)));
    const __m256d y = _mm256_mul_pd(ln, _mm256_set1_pd(kInverseLn10));
    // |y| must lie inside the rounding interval of its float by more than the
    // margin, and that float be normal and finite.
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), y);
    const __m128 rounded = _mm256_cvtpd_ps(magnitude);
    const __m128i roundedBits = _mm_castps_si128(rounded);
    const __m256d below =
        _mm256_cvtps_pd(_mm_castsi128_ps(_mm_sub_epi32(roundedBits, _mm_set1_epi32(1))));
    const __m256d above =
        _mm256_cvtps_pd(_mm_castsi128_ps(_mm_add_epi32(roundedBits, _mm_set1_epi32(1))));
    const __m256d r64 = _mm256_cvtps_pd(rounded);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d low = _mm256_mul_pd(_mm256_add_pd(r64, below), half);
    const __m256d high = _mm256_mul_pd(_mm256_add_pd(r64, above), half);
    const __m256d margin = _mm256_mul_pd(magnitude, _mm256_set1_pd(kRoundingMargin));
    __m256d good = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(magnitude, low), margin, _CMP_GT_OQ),
                                 _mm256_cmp_pd(_mm256_sub_pd(high, magnitude), margin, _CMP_GT_OQ));
    good = _mm256_and_pd(good, _mm256_cmp_pd(r64, _mm256_set1_pd(1.17549435e-38), _CMP_GE_OQ));
    good = _mm256_and_pd(good, _mm256_cmp_pd(r64, _mm256_set1_pd(3.40282347e38), _CMP_LT_OQ));
    good = _mm256_and_pd(good, _mm256_cmp_pd(x, _mm256_setzero_pd(), _CMP_GT_OQ));
    good = _mm256_and_pd(good, _mm256_cmp_pd(x, _mm256_set1_pd(1.0e39), _CMP_LT_OQ));
    const __m256d away = _mm256_andnot_pd(_mm256_set1_pd(-0.0), _mm256_sub_pd(x, _mm256_set1_pd(1.0)));
    good = _mm256_and_pd(good, _mm256_cmp_pd(away, _mm256_set1_pd(0.0625), _CMP_GE_OQ));
    _mm_storeu_ps(out + at, _mm256_cvtpd_ps(y));
    const int lanes = _mm256_movemask_pd(good);
    for (uint32_t l = 0; l < 4; ++l) {
      if ((lanes & (1 << l)) == 0) {
        out[at + l] = static_cast<float>(std::log10(static_cast<double>(in[at + l])));
      }
    }
  }
}

void CentreSse2(const float* spectrum, float mean, float* centred) {
  const __m128 m = _mm_set1_ps(mean);
  for (uint32_t i = 0; i < kSpectrumBins; i += 4) {
    _mm_storeu_ps(centred + i, _mm_sub_ps(_mm_loadu_ps(spectrum + i), m));
  }
}
#endif

}  // namespace

// make mathcheck: identical to float(log10(double(x))) for all 2^32 inputs at
// every level (64- and 32-bit builds).
void ExactLog10Bands(const float* x, float* out, SimdLevel simd) {
#ifdef BRENN_BAND_VECTORS
  if (simd >= kSimdAvx2) {
    ExactLog10BandsAvx2(x, out);
    return;
  }
#else
  (void)simd;
#endif
  for (uint32_t b = 0; b < kBands; ++b) out[b] = static_cast<float>(std::log10(static_cast<double>(x[b])));
}

void AnalyseBands(const float* frameSpectrum, float* frameBands, BandState* state,
                  SimdLevel simd) {
  SumBands(frameSpectrum, frameBands);

  float shifted[kBands];
  for (uint32_t b = 0; b < kBands; ++b) shifted[b] = frameBands[b] + 1.0f;
  float logEnergy[kBands];
  ExactLog10Bands(shifted, logEnergy, simd);
  for (uint32_t b = 0; b < kBands; ++b) logEnergy[b] = 10.0f * logEnergy[b];
  // The vector levels form only the rows kept (and two more).
  float cepstrum[kBands];
#ifdef BRENN_BAND_VECTORS
  if (simd != kSimdScalar) {
    KeptCepstrumSse2(logEnergy, cepstrum);
  } else
#endif
  {
    Dct24(logEnergy, cepstrum);
  }
  const uint32_t at = state->bandHistoryIndex;
  for (uint32_t k = 0; k < kCepstrumKept; ++k) state->cepstrumHistory[k][at] = cepstrum[k];

  const float mean = SumRange(frameSpectrum, 0, kSpectrumBins) * 0.0078125f;
  float centred[kSpectrumBins];
#ifdef BRENN_BAND_VECTORS
  if (simd != kSimdScalar) {
    CentreSse2(frameSpectrum, mean, centred);
  } else
#endif
  {
    for (uint32_t i = 0; i < kSpectrumBins; ++i) centred[i] = frameSpectrum[i] - mean;
  }
  (void)simd;
  const float similarity = NormalizedCorrelation(kSpectrumBins, state->prevCenteredSpectrum, centred);
  for (uint32_t i = 0; i < kSpectrumBins; ++i) state->prevCenteredSpectrum[i] = centred[i];
  state->spectralCorrelationHistory[at] = similarity;

  state->bandHistoryIndex = at >= kHistory - 1 ? 0 : at + 1;
}
