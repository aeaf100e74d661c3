// The 512-point transform of the cepstral modulation (ComplexFft at order 8)
// with the butterflies of each long stage in vector lanes. Within one stage
// the butterflies touch disjoint values, so neighbouring butterflies share the
// registers and each value gets the plain operations in the plain order; the
// short stages, the reordering and the two-point butterflies stay scalar.
// Only for inlining into the vector paths of the block summary.
#pragma once

#include <cstdint>

#include "spectral/bit_reversal.h"
#include "spectral/fft_butterflies.h"
#include "engine/lanes.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace modfft {

constexpr uint32_t kN = 512;

// The plain butterflies, as ComplexFft computes them.
using fft_plain::LButterfly;
using fft_plain::LButterflyPlain;

// The butterflies j .. j + width - 1 of the block at `base`.
template <class V>
BRENN_INLINE void LanesLButterfly(float* re, float* im, uint32_t i0, uint32_t quarter,
                                  const V& c1, const V& s1, const V& c3, const V& s3) {
  using lanes::Load;
  using lanes::Store;
  const uint32_t i1 = i0 + quarter;
  const uint32_t i2 = i1 + quarter;
  const uint32_t i3 = i2 + quarter;
  const V r2 = Load<V>(re + i2);
  const V m2 = Load<V>(im + i2);
  const V r3 = Load<V>(re + i3);
  const V m3 = Load<V>(im + i3);
  const V ar = r2 * c1 + m2 * s1;
  const V ai = m2 * c1 - r2 * s1;
  const V br = r3 * c3 + m3 * s3;
  const V bi = m3 * c3 - r3 * s3;
  const V sr = ar + br;
  const V si = ai + bi;
  const V tr = ar - br;
  const V ti = ai - bi;
  const V ur = Load<V>(re + i0);
  const V ui = Load<V>(im + i0);
  const V vr = Load<V>(re + i1);
  const V vi = Load<V>(im + i1);
  Store(re + i0, ur + sr);
  Store(im + i0, ui + si);
  Store(re + i2, ur - sr);
  Store(im + i2, ui - si);
  Store(re + i1, vr + ti);
  Store(im + i1, vi - tr);
  Store(re + i3, vr - ti);
  Store(im + i3, vi + tr);
}

// ComplexFft(8, re, im, table) with the same bits.
template <class V>
BRENN_INLINE void Transform(float* re, float* im, const float* table) {
  constexpr uint32_t kWidth = lanes::Traits<V>::kWidth;
  bitrev::Reorder(kN, re, im);
  fft_plain::TwoPointButterflies(kN, re, im);
  for (uint32_t len = 4; len <= kN; len *= 2) {
    const uint32_t quarter = len / 4;
    const uint32_t tableStep = kN / len;
    const bool inLanes = quarter >= kWidth;
    // The factors of butterfly j, side by side; j = 0 has none (see below).
    float c1[kN / 4];
    float s1[kN / 4];
    float c3[kN / 4];
    float s3[kN / 4];
    if (inLanes) {
      for (uint32_t j = 0; j < quarter; ++j) {
        const uint32_t k = j * tableStep;
        c1[j] = table[k];
        s1[j] = table[kN / 4 - k];
        c3[j] = table[kN / 4 + k];
        s3[j] = table[kN / 2 + k];
      }
    }
    uint32_t start = 0;
    uint32_t stride = 2 * len;
    while (start < kN) {
      for (uint32_t base = start; base < kN; base += stride) {
        if (!inLanes) {
          LButterflyPlain(re, im, base, quarter);
          for (uint32_t j = 1; j < quarter; ++j) {
            const uint32_t k = j * tableStep;
            LButterfly(re, im, base + j, quarter, table[k], table[kN / 4 - k],
                       table[kN / 4 + k], table[kN / 2 + k]);
          }
          continue;
        }
        // Butterfly 0 multiplies by nothing: its inputs are kept, lane 0 of
        // the first vector computes a value that is then replaced.
        float r0[4];
        float m0[4];
        for (uint32_t e = 0; e < 4; ++e) {
          r0[e] = re[base + e * quarter];
          m0[e] = im[base + e * quarter];
        }
        for (uint32_t j = 0; j < quarter; j += kWidth) {
          LanesLButterfly<V>(re, im, base + j, quarter, lanes::Load<V>(c1 + j),
                             lanes::Load<V>(s1 + j), lanes::Load<V>(c3 + j),
                             lanes::Load<V>(s3 + j));
        }
        LButterflyPlain(r0, m0, 0, 1);
        for (uint32_t e = 0; e < 4; ++e) {
          re[base + e * quarter] = r0[e];
          im[base + e * quarter] = m0[e];
        }
      }
      start = 2 * stride - len;
      stride *= 4;
    }
  }
}

}  // namespace modfft

#pragma GCC diagnostic pop
