// Speed of the engine in times real time on 60 s of synthetic 44100 Hz stereo
// audio, and the memory one session allocates.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/extractor.h"
#include "tests/host/module_host.h"

// Counting wrappers around the C library's allocator; the module's calls
// resolve to them too.
namespace {
uint64_t gAllocations = 0;
uint64_t gBytes = 0;
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t size) {
  ++gAllocations;
  gBytes += size;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  ++gAllocations;
  gBytes += count * size;
  return __libc_calloc(count, size);
}
void* realloc(void* old, size_t size) {
  ++gAllocations;
  gBytes += size;
  return __libc_realloc(old, size);
}
}

namespace {

constexpr uint32_t kRate = 44100;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kSeconds = 60;
constexpr uint32_t kChunkBytes = 16384;

const std::vector<int16_t>& Audio() {
  static const std::vector<int16_t> pcm = [] {
    std::vector<int16_t> v(static_cast<size_t>(kRate) * kSeconds * kChannels);
    uint32_t noise = 1;
    for (size_t i = 0; i < v.size(); ++i) {
      noise = noise * 1664525u + 1013904223u;
      const uint32_t f = static_cast<uint32_t>(i / kChannels);
      const int32_t saw = static_cast<int32_t>((f * 440u * 64u / kRate) % 64u) * 300 - 9600;
      const int32_t click = f % 11025 < 30 ? 15000 : 0;
      v[i] = static_cast<int16_t>(saw + click + static_cast<int32_t>(noise >> 21) - 1024);
    }
    return v;
  }();
  return pcm;
}

void ReportCounters(benchmark::State& state, uint64_t allocations, uint64_t bytes) {
  const double streams = static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(kSeconds * streams, benchmark::Counter::kIsRate);
  state.counters["allocs_per_stream"] = static_cast<double>(allocations) / streams;
  state.counters["bytes_per_stream"] = static_cast<double>(bytes) / streams;
}

// Through the module's tables, document included.
void BM_ModuleStream(benchmark::State& state) {
  testhost::Module module;
  const std::vector<int16_t>& pcm = Audio();
  uint64_t allocations = 0, bytes = 0;
  for (auto _ : state) {
    const uint64_t a0 = gAllocations, b0 = gBytes;
    const testhost::Fingerprint fp = testhost::Run(module, pcm, kRate, kChannels, kChunkBytes);
    allocations += gAllocations - a0;
    bytes += gBytes - b0;
    benchmark::DoNotOptimize(fp.document.data());
    if (fp.document.empty()) state.SkipWithError("no fingerprint");
  }
  ReportCounters(state, allocations, bytes);
}
BENCHMARK(BM_ModuleStream)->Unit(benchmark::kMillisecond);

// The extractor session alone: what it allocates from creation to packing.
void BM_EngineSession(benchmark::State& state) {
  const std::vector<int16_t>& pcm = Audio();
  const auto* bytesIn = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = pcm.size() * sizeof(int16_t);
  std::vector<uint8_t> out(1 << 20);
  uint64_t allocations = 0, bytes = 0;
  for (auto _ : state) {
    const uint64_t a0 = gAllocations, b0 = gBytes;
    int32_t error = 0;
    FeatureExtractor* e = CreateExtractor(kRate, kInputInt16, kChannels, 16, &error);
    for (size_t off = 0; off < total; off += kChunkBytes) {
      const size_t n = total - off < kChunkBytes ? total - off : kChunkBytes;
      WriteAudio(e, bytesIn + off, static_cast<uint32_t>(n));
    }
    FinishStream(e);
    const uint32_t size = OutputSize(e);
    if (size <= out.size()) PackOutput(e, out.data(), size);
    DestroyExtractor(e);
    allocations += gAllocations - a0;
    bytes += gBytes - b0;
    benchmark::DoNotOptimize(out.data());
  }
  ReportCounters(state, allocations, bytes);
}
BENCHMARK(BM_EngineSession)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
