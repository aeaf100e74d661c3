// The per-frame front end (first difference, window, the two-signal 256-point
// transform and both power spectra) at each vector level, in nanoseconds per
// frame. Levels the processor lacks are skipped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/simd.h"
#include "spectral/front_end.h"

namespace {

bool Supported(SimdLevel level) {
  if (level != kSimdAvx2) return true;
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

void BM_FrontEnd(benchmark::State& state) {
  const SimdLevel level = static_cast<SimdLevel>(state.range(0));
  if (!Supported(level)) {
    state.SkipWithError("level not supported by this processor");
    return;
  }
  float table[kFftTable7Size];
  BuildFftTable(7, table);
  // Overlapping frames of a noisy signal, as the frame driver hands them on.
  constexpr uint32_t kFrames = 64;
  std::vector<float> signal(128 * (kFrames + 1));
  uint32_t noise = 1;
  for (float& v : signal) {
    noise = noise * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int32_t>(noise) >> 12) * 0.5f;
  }
  float frameSpectrum[128];
  float diffSpectrum[128];
  float carried = 0.0f;
  uint32_t frame = 0;
  for (auto _ : state) {
    AnalyseFrontEnd(signal.data() + 128 * frame, &carried, table, frameSpectrum, diffSpectrum,
                    level);
    benchmark::DoNotOptimize(frameSpectrum);
    benchmark::DoNotOptimize(diffSpectrum);
    frame = (frame + 1) % kFrames;
  }
  state.counters["frames_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrontEnd)->ArgName("simd")->Arg(kSimdScalar)->Arg(kSimdSse2)->Arg(kSimdAvx2);

}  // namespace
