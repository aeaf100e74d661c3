// The split-radix complex FFT, the split of one complex transform into the
// spectra of two real signals, power spectra and the twiddle tables.
#include <cmath>

#include "spectral/bit_reversal.h"
#include "spectral/fft_butterflies.h"
#include "spectral/front_end.h"

namespace {

constexpr double kTwoPi = 6.283185307179586476925;
constexpr double kFourPi = 2.0 * kTwoPi;
constexpr double kSixPi = 3.0 * kTwoPi;
constexpr double kTwelvePi = 6.0 * kTwoPi;

// Transform sizes N = 2^(order + 1) for orders 0..8.
constexpr uint32_t kFftSizes[9] = {2, 4, 8, 16, 32, 64, 128, 256, 512};

float CosOf(float angle) { return static_cast<float>(std::cos(static_cast<double>(angle))); }
float SinOf(float angle) { return static_cast<float>(std::sin(static_cast<double>(angle))); }

// The angle index * multiple / n: the product in double, rounded, then the
// division in single precision.
float TableAngle(uint32_t index, double multiple, uint32_t n) {
  // front_end.cpp's constant factor table holds values rounded exactly this way; moving a rounding
  // step could change last bits and part the plain path from the vector ones.
  return static_cast<float>(static_cast<double>(index) * multiple) / static_cast<float>(n);
}

}  // namespace

void ComplexFft(uint32_t order, float* re, float* im, const float* table) {
  using fft_plain::LButterfly;
  using fft_plain::LButterflyPlain;
  using fft_plain::TwoPointButterflies;
  if (order > 8) return;
  const uint32_t n = kFftSizes[order];
  bitrev::Reorder(n, re, im);
  TwoPointButterflies(n, re, im);
  for (uint32_t len = 4; len <= n; len *= 2) {
    const uint32_t quarter = len / 4;
    // Table angles are multiples of 2 pi / n: with n = 256 and len = 32 the step is 8, and j =
    // 1..7 reads k = 8..56.
    const uint32_t tableStep = n / len;
    uint32_t start = 0;
    // For n = 16 and len = 4 the first pass takes bases 0 and 8, the next only 12, and start = 60
    // ends the loop. Base 4 is skipped because it heads two 2-point parts.
    uint32_t stride = 2 * len;
    while (start < n) {
      for (uint32_t base = start; base < n; base += stride) {
        LButterflyPlain(re, im, base, quarter);
        for (uint32_t j = 1; j < quarter; ++j) {
          const uint32_t k = j * tableStep;
          // The sine is the cosine row read backwards from n / 4. At k = 0 that would hit the next
          // row's 1 instead of 0, so j = 0 takes LButterflyPlain.
          LButterfly(re, im, base + j, quarter, table[k], table[n / 4 - k], table[n / 4 + k],
                     table[n / 2 + k]);
        }
      }
      start = 2 * stride - len;
      stride *= 4;
    }
  }
}

// Leaves x's spectrum in (x, y) and y's in (p, q). q[0] and q[half] are not written, so the caller
// zeroes them first, as FrontEndPlain does.
void SplitTwoRealSpectra(uint32_t order, float* x, float* y, const float* table, float* p,
                         float* q) {
  if (order > 8) return;
  const uint32_t n = kFftSizes[order];
  const uint32_t half = n / 2;
  ComplexFft(order, x, y, table);
  p[0] = y[0];
  y[0] = 0.0f;
  for (uint32_t k = 1; k < half; ++k) {
    const float zr = x[k];
    const float zi = y[k];
    const float mr = x[n - k];
    const float mi = y[n - k];
    SplitBin(zr, zi, mr, mi, 0.5f, x[k], y[k], p[k], q[k]);
  }
  p[half] = y[half];
  y[half] = 0.0f;
  // Must follow the loop above, which still reads the raw mirror values at n - k that this one
  // overwrites.
  for (uint32_t k = half + 1; k < n; ++k) {
    x[k] = x[n - k];
    y[k] = -y[n - k];
    p[k] = p[n - k];
    q[k] = -q[n - k];
  }
}

// Writes n / 2 values, without bin n / 2: 128 at order 7.
void PowerSpectrum(uint32_t order, const float* re, const float* im, float* out) {
  if (order > 8) return;
  const uint32_t half = kFftSizes[order] / 2;
  for (uint32_t k = 0; k < half; ++k) out[k] = 4.0f * (re[k] * re[k] + im[k] * im[k]);
}

// Fills 3n / 4 floats, 192 at order 7; order 0 writes nothing.
void BuildFftTable(uint32_t order, float* table) {
  if (order > 8) return;
  const uint32_t n = kFftSizes[order];
  const uint32_t quarter = n / 4;
  for (uint32_t i = 0; i < quarter; ++i) {
    table[i] = CosOf(TableAngle(i, kTwoPi, n));
    const float triple = TableAngle(i, kSixPi, n);
    table[quarter + i] = CosOf(triple);
    table[2 * quarter + i] = SinOf(triple);
  }
}

// Fills 576 floats. The first 192 equal BuildFftTable(7), since 4 pi i / 512 is 2 pi i / 256.
void BuildRealFftTable(float* table) {
  constexpr uint32_t kN = 512;
  for (uint32_t i = 0; i < 64; ++i) {
    table[i] = CosOf(TableAngle(i, kFourPi, kN));
    const float triple = TableAngle(i, kTwelvePi, kN);
    table[64 + i] = CosOf(triple);
    table[128 + i] = SinOf(triple);
  }
  for (uint32_t i = 0; i < 128; ++i) {
    const float angle = TableAngle(i, kTwoPi, kN);
    const float c = CosOf(angle);
    const float s = SinOf(angle);
    table[192 + i] = 0.5f * c;
    table[320 + i] = 0.5f * (1.0f - s);
    table[448 + i] = 0.5f * (1.0f + s);
  }
}
