// Checks the exact lane forms of the peak search's logarithms, the table of the
// auditory scale's half steps, the tuning angle and its cosine and sine
// against the plain forms, for all 2^32 float inputs, bit for bit. Run by
// `make mathcheck` in the 64-bit and the 32-bit build; exits non-zero on any
// difference.
#include "engine/simd.h"
#include "mathcheck_util.h"
#include "spectral/chroma_internal.h"

namespace {

using namespace mathcheck;

// Each chunk goes in as 4095 values and 1, so the short last lane group is
// checked too.
template <typename Run, typename Plain>
Result Compare(Run run, Plain plain) {
  return OverAllFloats([&](uint32_t first, Result* result) {
    float in[kChunk];
    float out[kChunk];
    for (uint32_t i = 0; i < kChunk; ++i) in[i] = FloatOf(first + i);
    run(in, kChunk - 1, out);
    run(in + kChunk - 1, 1, out + kChunk - 1);
    for (uint32_t i = 0; i < kChunk; ++i) {
      if (!SameBits(out[i], plain(in[i]))) Note(result, first + i);
    }
  });
}

bool CheckLog(ChromaLogKind kind, const char* name) {
  return Report(name, Compare(
                          [kind](const float* in, uint32_t n, float* out) {
                            ChromaLogs(kind, in, n, out, kSimdAvx2);
                          },
                          [kind](float x) { return ChromaLog(kind, x); }));
}

}  // namespace

int main() {
  std::printf("%u-bit build\n", static_cast<unsigned>(8 * sizeof(void*)));
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) {
    std::printf("chroma lane forms: skipped, no AVX2 on this processor\n");
    return 0;
  }
  bool ok = true;
  ok &= CheckLog(kLogAuditoryScale, "ChromaLogs auditory scale, avx2 == ChromaLog");
  ok &= CheckLog(kLogSemitones, "ChromaLogs semitones, avx2 == ChromaLog");
  ok &= Report("PeakAngles, avx2 == the plain form (fmod)",
               Compare([](const float* in, uint32_t n,
                          float* out) { PeakAngles(in, n, out, kSimdAvx2); },
                       [](float x) {
                         float theta;
                         PeakAngles(&x, 1, &theta, kSimdScalar);
                         return theta;
                       }));
  ok &= Report("AuditoryHalfStep == the plain rounding",
               OverAllFloats([](uint32_t first, Result* result) {
                 for (uint32_t i = 0; i < kChunk; ++i) {
                   const float f = FloatOf(first + i);
                   const double x = 2.0 * static_cast<double>(AuditoryScale(f));
                   const int32_t plain = static_cast<int32_t>(x < 0.0 ? x - 0.5 : x + 0.5);
                   if (AuditoryHalfStep(f) != plain) Note(result, first + i);
                 }
               }));
  ok &= Report("PeakAngleCosSin cos, avx2 == float(cos(double(x)))",
               Compare(
                   [](const float* in, uint32_t n, float* out) {
                     float sines[kChunk];
                     PeakAngleCosSin(in, n, out, sines, kSimdAvx2);
                   },
                   [](float x) { return static_cast<float>(std::cos(static_cast<double>(x))); }));
  ok &= Report("PeakAngleCosSin sin, avx2 == float(sin(double(x)))",
               Compare(
                   [](const float* in, uint32_t n, float* out) {
                     float cosines[kChunk];
                     PeakAngleCosSin(in, n, cosines, out, kSimdAvx2);
                   },
                   [](float x) { return static_cast<float>(std::sin(static_cast<double>(x))); }));
  return ok ? 0 : 1;
}
