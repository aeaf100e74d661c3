// Per-stage cost of the engine, in nanoseconds per analysis frame (128 samples
// at 11025 Hz; 86.1 frames are one second of audio). One iteration of a frame
// stage is one frame; one iteration of a block section is one block (64
// frames) and its "per_frame" counter spreads that over the block's frames.
//
// The stages are fed what they see in a real stream: the shipped clips go
// through the engine until its histories are full, then the inputs of every
// stage are recorded for kFrames further frames, and each benchmark replays
// them, in a loop, on its own copy of the state as it was when recording began.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bench/clips.h"
#include "engine/analysis_core.h"
#include "format/feature_block.h"
#include "engine/frame_driver.h"
#include "engine/resampler.h"
#include "engine/session.h"
#include "events/event_state.h"
#include "rhythm/rhythm_state.h"
#include "spectral/band_analysis.h"
#include "spectral/chroma.h"
#include "spectral/chroma_internal.h"
#include "spectral/front_end.h"
#include "spectral/sections.h"

namespace {

constexpr uint32_t kWarmUpFrames = 1024;  // past the first block and the full histories
constexpr uint32_t kFrames = 512;

// What each stage of one frame reads.
struct FrameInputs {
  float slice[kHop];
  float frameBuffer[kFrameLength];
  float carriedSample;
  float frameSpectrum[kSpectrumBins];
  float diffSpectrum[kSpectrumBins];
  float frameBands[kBands];
  float frameProfile[kGroups];
  float frameOnsets[kGroups];
};

struct CoreDeleter {
  void operator()(AnalysisCore* core) const { ReleaseAnalysisCore(core); }
};

using CorePtr = std::unique_ptr<AnalysisCore, CoreDeleter>;

struct Recording {
  CorePtr start;  // the state before the first recorded frame
  std::vector<FrameInputs> frames;
};

// A copy placed in memory as a session places its core.
CorePtr CopyOf(const AnalysisCore& core) {
  AnalysisCore* raw = nullptr;
  CreateAnalysisCore(&raw);
  CorePtr copy(raw);
  std::memcpy(copy.get(), &core, sizeof core);
  return copy;
}

const Recording& Recorded() {
  static const Recording recording = [] {
    const benchaudio::Pcm pcm = benchaudio::JoinedClips(BRENN_SAMPLES_DIR);
    std::vector<float> values(pcm.samples.begin(), pcm.samples.end());
    AnalysisCore* raw = nullptr;
    CreateAnalysisCore(&raw);
    std::unique_ptr<AnalysisCore, CoreDeleter> core(raw);
    std::vector<float> resampler(kResamplerStateSize, 0.0f);
    const uint32_t framesPerSlice = ResamplerInputFrames(kHop, pcm.rate);
    const size_t totalFrames = pcm.samples.size() / pcm.channels;
    size_t at = 0;
    Recording r;
    FeatureBlock block;
    for (uint32_t f = 0; f < kWarmUpFrames + kFrames; ++f) {
      if (at + framesPerSlice > totalFrames) at = 0;
      FrameInputs in;
      Resample(values.data() + at * pcm.channels, in.slice, kHop, pcm.rate, pcm.channels,
               resampler.data(), DetectSimdLevel());
      at += framesPerSlice;
      if (f >= kWarmUpFrames) {
        // Every slice completes a frame; the stages run here on a copy, as the
        // frame driver runs them.
        if (f == kWarmUpFrames) r.start = CopyOf(*core);
        auto scratch = CopyOf(*core);
        NormaliseSlice(&scratch->driver, in.slice);
        std::memcpy(in.frameBuffer, scratch->driver.frameBuffer, sizeof in.frameBuffer);
        in.carriedSample = scratch->driver.carriedSample;
        AnalyseFrontEnd(in.frameBuffer, &scratch->driver.carriedSample, scratch->fftTable7,
                        in.frameSpectrum, in.diffSpectrum, DetectSimdLevel());
        AnalyseBands(in.frameSpectrum, in.frameBands, &scratch->bands);
        AnalyseRhythmFrame(in.frameBands, &scratch->rhythm, in.frameProfile, in.frameOnsets,
                           DetectSimdLevel());
        r.frames.push_back(in);
      }
      RunSlice(core.get(), in.slice, &block, nullptr, DetectSimdLevel());
    }
    return r;
  }();
  return recording;
}

void PerFrame(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations());
}

void BM_Normalise(benchmark::State& state) {
  const Recording& r = Recorded();
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*r.start);
  size_t i = 0;
  for (auto _ : state) {
    core->driver.frameFill = kHop;
    NormaliseSlice(&core->driver, r.frames[i].slice, simd);
    benchmark::DoNotOptimize(core->driver.frameBuffer);
    i = i + 1 == r.frames.size() ? 0 : i + 1;
  }
  PerFrame(state);
}

void BM_FrontEnd(benchmark::State& state) {
  const Recording& r = Recorded();
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*r.start);
  float spectrum[kSpectrumBins], diff[kSpectrumBins];
  size_t i = 0;
  for (auto _ : state) {
    float carried = r.frames[i].carriedSample;
    AnalyseFrontEnd(r.frames[i].frameBuffer, &carried, core->fftTable7, spectrum, diff, simd);
    benchmark::DoNotOptimize(spectrum);
    benchmark::DoNotOptimize(diff);
    i = i + 1 == r.frames.size() ? 0 : i + 1;
  }
  PerFrame(state);
}

void BM_Chroma(benchmark::State& state) {
  const Recording& r = Recorded();
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*r.start);
  size_t i = 0;
  for (auto _ : state) {
    AnalyseChroma(r.frames[i].frameSpectrum, r.frames[i].diffSpectrum, &core->chroma, simd);
    benchmark::ClobberMemory();
    i = i + 1 == r.frames.size() ? 0 : i + 1;
  }
  PerFrame(state);
}

// The frame features, the accumulators and the two keys (UpdateChromaFeatures,
// EstimateKeys within it) alone, on the profiles the recorded frames fold from
// their peaks.
void BM_ChromaFeatures(benchmark::State& state) {
  const Recording& r = Recorded();
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*r.start);
  std::vector<std::array<float, kPitchClasses>> profiles(r.frames.size());
  float cosSum = 0.0f, sinSum = 0.0f;
  for (size_t f = 0; f < r.frames.size(); ++f) {
    float a[kSpectrumBins], b[kSpectrumBins];
    ExactSqrtArray(r.frames[f].frameSpectrum, a, kSpectrumBins, kSimdScalar);
    ExactSqrtArray(r.frames[f].diffSpectrum, b, kSpectrumBins, kSimdScalar);
    float candidates[kMaxPeaks], frequencies[kMaxPeaks], amplitudes[kMaxPeaks];
    uint32_t bins[kMaxPeaks], candidateCount = 0, count = 0;
    FindSpectralPeaks(a, b, candidates, bins, &candidateCount);
    SelectSalientPeaks(a, candidates, bins, candidateCount, frequencies, amplitudes, &count);
    MapPeaksToChroma(&cosSum, &sinSum, frequencies, amplitudes, count, profiles[f].data());
  }
  size_t i = 0;
  for (auto _ : state) {
    UpdateChromaFeatures(&core->chroma, profiles[i].data(), simd);
    benchmark::ClobberMemory();
    i = i + 1 == profiles.size() ? 0 : i + 1;
  }
  PerFrame(state);
}

void BM_Bands(benchmark::State& state) {
  const Recording& r = Recorded();
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*r.start);
  float bands[kBands];
  size_t i = 0;
  for (auto _ : state) {
    AnalyseBands(r.frames[i].frameSpectrum, bands, &core->bands, simd);
    benchmark::DoNotOptimize(bands);
    i = i + 1 == r.frames.size() ? 0 : i + 1;
  }
  PerFrame(state);
}

// Eight frames' band analysis at once, as the session runs it: one iteration
// is eight frames, and "per_frame" spreads it over them.
void BM_BandsOfEight(benchmark::State& state) {
  const Recording& r = Recorded();
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*r.start);
  float bands[kBandBatch][kBands];
  size_t i = 0;
  for (auto _ : state) {
    const float* spectra[kBandBatch];
    for (uint32_t j = 0; j < kBandBatch; ++j) spectra[j] = r.frames[i + j].frameSpectrum;
    AnalyseBandsOfEight(spectra, bands, &core->bands, simd);
    benchmark::DoNotOptimize(bands);
    i = i + 2 * kBandBatch > r.frames.size() ? 0 : i + kBandBatch;
  }
  state.SetItemsProcessed(state.iterations() * kBandBatch);
  state.counters["per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBandBatch,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Rhythm(benchmark::State& state) {
  const Recording& r = Recorded();
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*r.start);
  float profile[kGroups], onsets[kGroups];
  size_t i = 0;
  for (auto _ : state) {
    AnalyseRhythmFrame(r.frames[i].frameBands, &core->rhythm, profile, onsets, simd);
    benchmark::DoNotOptimize(profile);
    benchmark::DoNotOptimize(onsets);
    i = i + 1 == r.frames.size() ? 0 : i + 1;
  }
  PerFrame(state);
}

void BM_Events(benchmark::State& state) {
  const Recording& r = Recorded();
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*r.start);
  size_t i = 0;
  for (auto _ : state) {
    AnalyseEventsFrame(r.frames[i].frameProfile, r.frames[i].frameOnsets, &core->events, simd);
    benchmark::ClobberMemory();
    i = i + 1 == r.frames.size() ? 0 : i + 1;
  }
  PerFrame(state);
}

// The whole per-slice work of the frame driver, block chain included, at each
// vector level, with frames held for the batched band analysis as the session
// holds them.
void BM_WholeFrame(benchmark::State& state) {
  const Recording& r = Recorded();
  auto core = CopyOf(*r.start);
  const auto simd = static_cast<SimdLevel>(state.range(0));
  FeatureBlock block;
  HeldFrames held{};
  size_t i = 0;
  for (auto _ : state) {
    RunSlice(core.get(), r.frames[i].slice, &block, nullptr, simd, &held);
    benchmark::DoNotOptimize(block.values);
    i = i + 1 == r.frames.size() ? 0 : i + 1;
  }
  PerFrame(state);
}

// Block sections: one iteration is one block.
void PerBlock(benchmark::State& state) {
  state.counters["per_frame"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFramesPerBlock,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_PrepareRhythmBlock(benchmark::State& state) {
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*Recorded().start);
  for (auto _ : state) {
    PrepareRhythmBlock(&core->rhythm, simd);
    benchmark::ClobberMemory();
  }
  PerBlock(state);
}

void BM_Section1(benchmark::State& state) {
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*Recorded().start);
  FeatureBlock block{};
  for (auto _ : state) {
    ProduceSection1(*core, block, simd);
    benchmark::DoNotOptimize(block.values);
  }
  PerBlock(state);
}

void BM_Section2(benchmark::State& state) {
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*Recorded().start);
  FeatureBlock block{};
  for (auto _ : state) {
    ProduceSection2(core->events, core->realFftTable, block, simd);
    benchmark::DoNotOptimize(block.values);
  }
  PerBlock(state);
}

void BM_Section3(benchmark::State& state) {
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*Recorded().start);
  FeatureBlock block{};
  for (auto _ : state) {
    ProduceSection3(*core, block, simd);
    benchmark::DoNotOptimize(block.values);
  }
  PerBlock(state);
}

// Tempo peaks, the tempo histogram and onset regularity.
void BM_Section4(benchmark::State& state) {
  const auto simd = static_cast<SimdLevel>(state.range(0));
  auto core = CopyOf(*Recorded().start);
  PrepareRhythmBlock(&core->rhythm);
  FeatureBlock block{};
  for (auto _ : state) {
    TempoPeakFeatures(&core->rhythm, &block.values[kSection4]);
    UpdateTempoHistogram(&core->rhythm, &block.values[kSection4], simd);
    OnsetRegularityFeatures(&core->rhythm, &block.values[kSection4], simd);
    benchmark::DoNotOptimize(block.values);
  }
  PerBlock(state);
}

// One slice of 128 output samples (one frame) from the input a rate needs,
// as a session makes it: 16-bit interleaved frames of the host's buffer mixed
// and filtered by ResampleFrames. Args are the rate, the channel count and the
// vector level.
void BM_Resample(benchmark::State& state) {
  const auto rate = static_cast<uint32_t>(state.range(0));
  const auto channels = static_cast<uint32_t>(state.range(1));
  const auto simd = static_cast<SimdLevel>(state.range(2));
  const uint32_t frames = ResamplerInputFrames(kHop, rate);
  std::vector<int16_t> input(static_cast<size_t>(frames) * channels * 8);
  uint32_t noise = 1;
  for (int16_t& v : input) {
    noise = noise * 1664525u + 1013904223u;
    v = static_cast<int16_t>(noise >> 16);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(input.data());
  std::vector<float> resampler(kResamplerStateSize, 0.0f);
  float out[kHop];
  uint32_t slice = 0;
  for (auto _ : state) {
    ResampleFrames(bytes, sizeof(int16_t), static_cast<uint64_t>(slice) * frames, channels,
                   resampler.data(), out, kHop, rate, simd);
    benchmark::DoNotOptimize(out);
    slice = (slice + 1) & 7;
  }
  PerFrame(state);
}

void Levels(benchmark::internal::Benchmark* b) {
  b->ArgName("simd");
  for (int level : {kSimdScalar, kSimdSse2, kSimdAvx2}) {
    if (level <= static_cast<int>(DetectSimdLevel())) b->Arg(level);
  }
}

// Mono and stereo at every rate, and 5.1 and 7.1 at 48000 Hz.
void RatesAndLevels(benchmark::internal::Benchmark* b) {
  b->ArgNames({"rate", "ch", "simd"});
  for (int rate : {11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000}) {
    for (int channels : {1, 2, 6, 8}) {
      if (channels > 2 && rate != 48000) continue;
      for (int level : {kSimdScalar, kSimdSse2, kSimdAvx2}) {
        if (level <= static_cast<int>(DetectSimdLevel())) b->Args({rate, channels, level});
      }
    }
  }
}

BENCHMARK(BM_Normalise)->Apply(Levels);
BENCHMARK(BM_FrontEnd)->Apply(Levels);
BENCHMARK(BM_Chroma)->Apply(Levels);
BENCHMARK(BM_ChromaFeatures)->Apply(Levels);
BENCHMARK(BM_Bands)->Apply(Levels);
BENCHMARK(BM_BandsOfEight)->Apply(Levels);
BENCHMARK(BM_Rhythm)->Apply(Levels);
BENCHMARK(BM_Events)->Apply(Levels);
BENCHMARK(BM_PrepareRhythmBlock)->Apply(Levels);
BENCHMARK(BM_Section1)->Apply(Levels);
BENCHMARK(BM_Section2)->Apply(Levels);
BENCHMARK(BM_Section3)->Apply(Levels);
BENCHMARK(BM_Section4)->Apply(Levels);
BENCHMARK(BM_WholeFrame)->Apply(Levels);
BENCHMARK(BM_Resample)->Apply(RatesAndLevels);

}  // namespace

BENCHMARK_MAIN();
