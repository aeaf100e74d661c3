// Checks every exact replacement of a library call that the vector levels use
// against the call itself, for all 2^32 float inputs, bit for bit (NaNs,
// infinities, signed zeros and subnormals included), and the ordering the
// salient-peak search relies on. Run by `make mathcheck` in the 64-bit and the
// 32-bit build; exits non-zero on any difference.
#include "mathcheck_util.h"
#include "engine/simd.h"
#include "spectral/exact_log10.h"
#include "spectral/chroma_internal.h"

namespace {

using namespace mathcheck;

bool CheckSqrtArray(SimdLevel level, const char* name) {
  const Result r = OverAllFloats([level](uint32_t first, Result* result) {
    float in[kChunk];
    float out[kChunk];
    for (uint32_t i = 0; i < kChunk; ++i) in[i] = FloatOf(first + i);
    ExactSqrtArray(in, out, kChunk, level);
    for (uint32_t i = 0; i < kChunk; ++i) {
      const float call = static_cast<float>(std::sqrt(static_cast<double>(in[i])));
      if (!SameBits(out[i], call)) Note(result, first + i);
    }
  });
  return Report(name, r);
}

}  // namespace

int main() {
  std::printf("%u-bit build\n", static_cast<unsigned>(8 * sizeof(void*)));
  bool ok = true;
  ok &= Report("ExactSqrt(x) == float(sqrt(double(x)))",
               OverAllFloats([](uint32_t first, Result* result) {
                 for (uint32_t i = 0; i < kChunk; ++i) {
                   const float x = FloatOf(first + i);
                   const float call = static_cast<float>(std::sqrt(static_cast<double>(x)));
                   if (!SameBits(ExactSqrt(x), call)) Note(result, first + i);
                 }
               }));
  ok &= CheckSqrtArray(kSimdSse2, "ExactSqrtArray, sse2 (sqrtps)");
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    ok &= CheckSqrtArray(kSimdAvx2, "ExactSqrtArray, avx2 (vsqrtps)");
  } else {
    std::printf("ExactSqrtArray, avx2: skipped, no AVX2 on this processor\n");
  }
  ok &= Report("UnitFraction(s) == fmod(double(s), 1.0)",
               OverAllFloats([](uint32_t first, Result* result) {
                 for (uint32_t i = 0; i < kChunk; ++i) {
                   const float s = FloatOf(first + i);
                   if (!SameBits(UnitFraction(s), std::fmod(static_cast<double>(s), 1.0))) {
                     Note(result, first + i);
                   }
                 }
               }));
  if (__builtin_cpu_supports("avx2")) {
    ok &= Report("ExactLog10s, avx2 == float(log10(double(x)))",
                 OverAllFloats([](uint32_t first, Result* result) {
                   float in[kBands];
                   float out[kBands];
                   for (uint32_t at = 0; at < kChunk; at += kBands) {
                     for (uint32_t i = 0; i < kBands; ++i) in[i] = FloatOf(first + (at + i) % kChunk);
                     ExactLog10s(in, kBands, out, kSimdAvx2);
                     for (uint32_t i = 0; i < kBands && at + i < kChunk; ++i) {
                       const float call = static_cast<float>(std::log10(static_cast<double>(in[i])));
                       if (!SameBits(out[i], call)) Note(result, first + at + i);
                     }
                   }
                 }));
  } else {
    std::printf("ExactLog10s, avx2: skipped, no AVX2 here\n");
  }
  // Non-decreasing over the positive floats: each slice compares every value
  // with the next, the slices overlapping by one.
  ok &= Report("AuditoryScale(f) never falls as f rises (f > 0)",
               OverAllFloats([](uint32_t first, Result* result) {
                 if (first >= 0x7f800000u) return;  // infinity, NaNs and negatives
                 float previous = AuditoryScale(FloatOf(first == 0 ? 1u : first));
                 for (uint32_t i = first == 0 ? 2u : 1u; i <= kChunk; ++i) {
                   if (first + i > 0x7f7fffffu) break;
                   const float current = AuditoryScale(FloatOf(first + i));
                   if (!(current >= previous)) Note(result, first + i);
                   previous = current;
                 }
               }),
               "holds for every positive float");
  return ok ? 0 : 1;
}
