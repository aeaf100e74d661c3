// Float lanes for the spectral stages' vector paths: 4 lanes (SSE2) and 8
// lanes (AVX2) as compiler vector types, so one template body serves both
// widths. Every operation is the plain IEEE single-precision operation on each
// lane; nothing here rounds differently from the scalar code.
//
// A body written against these helpers is marked always_inline and called
// from one plain function (SSE2) and one __attribute__((target("avx2")))
// function, which then holds the whole body in 256-bit instructions. The
// short fixed loops of such bodies are unrolled by pragma: gcc otherwise keeps
// them as loops and builds the masks and broadcasts at run time.
#pragma once

#include <cstdint>

#define BRENN_INLINE inline __attribute__((always_inline))

// The 8-lane helpers are only ever inlined into AVX2 functions; their
// signatures outside such functions carry no ABI. (Vector arguments go by
// reference for the same reason: gcc notes every by-value one.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace lanes {

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t M4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef int32_t M8 __attribute__((vector_size(32)));

template <class V>
struct Traits;

template <>
struct Traits<F4> {
  typedef M4 Mask;
  static constexpr uint32_t kWidth = 4;
  static BRENN_INLINE F4 Splat(float s) { return F4{s, s, s, s}; }
  // Lane i ends up at lane kWidth - 1 - i.
  static BRENN_INLINE F4 Reverse(const F4& v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }
  // Rows r[0..3] become columns: afterwards r[i][l] holds the old r[l][i].
  static BRENN_INLINE void Transpose(F4* r) {
    const F4 t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
    const F4 t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
    const F4 t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
    const F4 t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
    r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    r[1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    r[2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
  }
};

template <>
struct Traits<F8> {
  typedef M8 Mask;
  static constexpr uint32_t kWidth = 8;
  static BRENN_INLINE F8 Splat(float s) { return F8{s, s, s, s, s, s, s, s}; }
  static BRENN_INLINE F8 Reverse(const F8& v) {
    return __builtin_shufflevector(v, v, 7, 6, 5, 4, 3, 2, 1, 0);
  }
  static BRENN_INLINE void Transpose(F8* r) {
    F8 t[8];
#pragma GCC unroll 4
    for (uint32_t i = 0; i < 8; i += 2) {
      t[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
      t[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
    }
    F8 u[8];
#pragma GCC unroll 2
    for (uint32_t i = 0; i < 8; i += 4) {
      u[i] = __builtin_shufflevector(t[i], t[i + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      u[i + 1] = __builtin_shufflevector(t[i], t[i + 2], 2, 3, 10, 11, 6, 7, 14, 15);
      u[i + 2] = __builtin_shufflevector(t[i + 1], t[i + 3], 0, 1, 8, 9, 4, 5, 12, 13);
      u[i + 3] = __builtin_shufflevector(t[i + 1], t[i + 3], 2, 3, 10, 11, 6, 7, 14, 15);
    }
#pragma GCC unroll 4
    for (uint32_t i = 0; i < 4; ++i) {
      r[i] = __builtin_shufflevector(u[i], u[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
      r[i + 4] = __builtin_shufflevector(u[i], u[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
    }
  }
};

template <class V>
BRENN_INLINE V Load(const float* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
BRENN_INLINE void Store(float* p, const V& v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// Lanes whose mask is all ones take a, the others b: a bitwise choice, no
// arithmetic. Written as the vector conditional so that gcc emits one
// vblendvps in AVX2 functions (and/andnot/or at SSE2).
template <class V>
BRENN_INLINE V Select(const typename Traits<V>::Mask& m, const V& a, const V& b) {
  return m ? a : b;
}

// A mask with lanes set where bit i of `bits` is set (lane 0 is bit 0).
template <class V>
BRENN_INLINE typename Traits<V>::Mask MaskOf(uint32_t bits) {
  typename Traits<V>::Mask m;
#pragma GCC unroll 8
  for (uint32_t i = 0; i < Traits<V>::kWidth; ++i) m[i] = (bits >> i) & 1u ? -1 : 0;
  return m;
}

}  // namespace lanes

#pragma GCC diagnostic pop
