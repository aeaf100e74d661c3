// The plain butterflies of the split-radix transform, shared by every transform
// that computes them one at a time (ComplexFft and the scalar stages of the
// vector 512-point transform), so both give the same values in the same order.
#pragma once

#include <cstdint>

namespace fft_plain {

// Length-2 butterflies on the pairs (i, i + 1) that head a two-point
// sub-transform of the split-radix decomposition.
inline __attribute__((always_inline)) void TwoPointButterflies(uint32_t n, float* re, float* im) {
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

// The end of an L-shaped butterfly at positions i0, i1 = i0 + L/4, i2, i3:
// (ar, ai) and (br, bi) are the third and fourth elements, rotated.
inline __attribute__((always_inline)) void LButterflyEnd(float* re, float* im, uint32_t i0,
                                                         uint32_t quarter, float ar, float ai,
                                                         float br, float bi) {
  const uint32_t i1 = i0 + quarter;
  const uint32_t i2 = i1 + quarter;
  const uint32_t i3 = i2 + quarter;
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

// One L-shaped butterfly at positions i0, i0 + L/4, i0 + L/2, i0 + 3L/4; the
// third element is rotated by e^(-i theta), the fourth by e^(-3 i theta).
inline __attribute__((always_inline)) void LButterfly(float* re, float* im, uint32_t i0, uint32_t quarter, float c1, float s1, float c3,
                float s3) {
  const uint32_t i2 = i0 + 2 * quarter;
  const uint32_t i3 = i2 + quarter;
  const float ar = re[i2] * c1 + im[i2] * s1;
  const float ai = im[i2] * c1 - re[i2] * s1;
  const float br = re[i3] * c3 + im[i3] * s3;
  const float bi = im[i3] * c3 - re[i3] * s3;
  LButterflyEnd(re, im, i0, quarter, ar, ai, br, bi);
}

// The butterfly for j = 0, where both factors are 1.
inline __attribute__((always_inline)) void LButterflyPlain(float* re, float* im, uint32_t i0, uint32_t quarter) {
  const uint32_t i2 = i0 + 2 * quarter;
  const uint32_t i3 = i2 + quarter;
  LButterflyEnd(re, im, i0, quarter, re[i2], im[i2], re[i3], im[i3]);
}

}  // namespace fft_plain
