// The split-radix complex FFT, the split of one complex transform into the
// spectra of two real signals, power spectra and the twiddle tables.
#include <cmath>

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
  return static_cast<float>(static_cast<double>(index) * multiple) / static_cast<float>(n);
}

void BitReverse(uint32_t n, float* re, float* im) {
  uint32_t l = 0;
  for (uint32_t j = 1; j + 1 < n; ++j) {
    uint32_t step = n >> 1;
    while (l & step) {
      l ^= step;
      step >>= 1;
    }
    l |= step;
    if (j < l) {
      const float tr = re[j];
      re[j] = re[l];
      re[l] = tr;
      const float ti = im[j];
      im[j] = im[l];
      im[l] = ti;
    }
  }
}

// Length-2 butterflies on the pairs (i, i + 1) that head a two-point
// sub-transform of the split-radix decomposition.
void TwoPointButterflies(uint32_t n, float* re, float* im) {
  uint32_t start = 0;
  uint32_t stride = 4;
  while (start + 1 < n) {
    for (uint32_t i = start; i + 1 < n; i += stride) {
      const float ar = re[i];
      const float ai = im[i];
      re[i] = ar + re[i + 1];
      im[i] = ai + im[i + 1];
      re[i + 1] = ar - re[i + 1];
      im[i + 1] = ai - im[i + 1];
    }
    start = 2 * stride - 2;
    stride *= 4;
  }
}

// One L-shaped butterfly at positions i0, i0 + L/4, i0 + L/2, i0 + 3L/4; the
// third element is rotated by e^(-i theta), the fourth by e^(-3 i theta).
void LButterfly(float* re, float* im, uint32_t i0, uint32_t quarter, float c1, float s1, float c3,
                float s3) {
  const uint32_t i1 = i0 + quarter;
  const uint32_t i2 = i1 + quarter;
  const uint32_t i3 = i2 + quarter;
  const float ar = re[i2] * c1 + im[i2] * s1;
  const float ai = im[i2] * c1 - re[i2] * s1;
  const float br = re[i3] * c3 + im[i3] * s3;
  const float bi = im[i3] * c3 - re[i3] * s3;
  const float sr = ar + br;
  const float si = ai + bi;
  const float tr = ar - br;
  const float ti = ai - bi;
  const float ur = re[i0];
  const float ui = im[i0];
  const float vr = re[i1];
  const float vi = im[i1];
  re[i0] = ur + sr;
  im[i0] = ui + si;
  re[i2] = ur - sr;
  im[i2] = ui - si;
  re[i1] = vr + ti;  // V - i t
  im[i1] = vi - tr;
  re[i3] = vr - ti;  // V + i t
  im[i3] = vi + tr;
}

// The butterfly for j = 0, where both factors are 1.
void LButterflyPlain(float* re, float* im, uint32_t i0, uint32_t quarter) {
  const uint32_t i1 = i0 + quarter;
  const uint32_t i2 = i1 + quarter;
  const uint32_t i3 = i2 + quarter;
  const float sr = re[i2] + re[i3];
  const float si = im[i2] + im[i3];
  const float tr = re[i2] - re[i3];
  const float ti = im[i2] - im[i3];
  const float ur = re[i0];
  const float ui = im[i0];
  const float vr = re[i1];
  const float vi = im[i1];
  re[i0] = ur + sr;
  im[i0] = ui + si;
  re[i2] = ur - sr;
  im[i2] = ui - si;
  re[i1] = vr + ti;
  im[i1] = vi - tr;
  re[i3] = vr - ti;
  im[i3] = vi + tr;
}

}  // namespace

void ComplexFft(uint32_t order, float* re, float* im, const float* table) {
  if (order > 8) return;
  const uint32_t n = kFftSizes[order];
  BitReverse(n, re, im);
  TwoPointButterflies(n, re, im);
  for (uint32_t len = 4; len <= n; len *= 2) {
    const uint32_t quarter = len / 4;
    const uint32_t tableStep = n / len;
    uint32_t start = 0;
    uint32_t stride = 2 * len;
    while (start < n) {
      for (uint32_t base = start; base < n; base += stride) {
        LButterflyPlain(re, im, base, quarter);
        for (uint32_t j = 1; j < quarter; ++j) {
          const uint32_t k = j * tableStep;
          LButterfly(re, im, base + j, quarter, table[k], table[n / 4 - k], table[n / 4 + k],
                     table[n / 2 + k]);
        }
      }
      start = 2 * stride - len;
      stride *= 4;
    }
  }
}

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
    p[k] = (zi + mi) * 0.5f;
    q[k] = (mr - zr) * 0.5f;
    x[k] = (zr + mr) * 0.5f;
    y[k] = (zi - mi) * 0.5f;
  }
  p[half] = y[half];
  y[half] = 0.0f;
  for (uint32_t k = half + 1; k < n; ++k) {
    x[k] = x[n - k];
    y[k] = -y[n - k];
    p[k] = p[n - k];
    q[k] = -q[n - k];
  }
}

void PowerSpectrum(uint32_t order, const float* re, const float* im, float* out) {
  if (order > 8) return;
  const uint32_t half = kFftSizes[order] / 2;
  for (uint32_t k = 0; k < half; ++k) out[k] = 4.0f * (re[k] * re[k] + im[k] * im[k]);
}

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
