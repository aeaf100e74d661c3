// Per-frame cost of the chroma, band, rhythm and event stages at each vector
// level, and the module's times real time on a shipped clip at 11025 Hz mono.
//
//   chroma_rhythm_timing [CLIP] [PASSES]
//
// The clip (default: the orchestral sample) is mixed to mono and converted to
// 11025 Hz with libsoxr. Each stage is timed in its place in the frame chain
// with the time-stamp counter; a stage's figure is the best of PASSES passes
// over the clip (default 7), in nanoseconds and counter ticks per frame. The
// module is driven through its tables with 4096-byte writes; BRENN_SIMD caps
// its level per run.
#include <sndfile.h>
#include <soxr.h>
#include <x86intrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/analysis_core.h"
#include "engine/frame_driver.h"
#include "engine/session.h"
#include "engine/simd.h"
#include "events/event_state.h"
#include "rhythm/onset_detection.h"
#include "rhythm/rhythm_state.h"
#include "rhythm/tempo_filters.h"
#include "spectral/band_analysis.h"
#include "spectral/chroma.h"
#include "spectral/chroma_internal.h"
#include "spectral/front_end.h"
#include "tests/support/module_host.h"

namespace {

// Reads the whole clip into memory, averages its channels and converts the mix to 11025 Hz. The
// value left in *seconds is the length of the converted audio, so it matches the samples that are
// later fed and timed. A file that can't be read or converted ends the process with status 1.
std::vector<int16_t> LoadClipAt11025(const std::string& path, double* seconds) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::vector<float> interleaved(static_cast<size_t>(info.frames) * info.channels);
  // The read may return fewer frames than the header announced, so everything from here on is
  // sized by got and not by info.frames.
  const sf_count_t got = sf_readf_float(f, interleaved.data(), info.frames);
  sf_close(f);
  std::vector<float> mono(static_cast<size_t>(got));
  for (sf_count_t i = 0; i < got; ++i) {
    float s = 0.0f;
    for (int c = 0; c < info.channels; ++c) s += interleaved[static_cast<size_t>(i) * info.channels + c];
    mono[static_cast<size_t>(i)] = s / static_cast<float>(info.channels);
  }
  // The converted length is the input length scaled by the ratio of the rates, with 64 samples to
  // spare for rounding: 882000 frames at 44100 Hz need 220500, so 220564 are allocated. The count
  // really written comes back in done.
  std::vector<float> out(static_cast<size_t>(static_cast<double>(got) * 11025.0 / info.samplerate) + 64);
  size_t done = 0;
  soxr_error_t error = soxr_oneshot(info.samplerate, 11025, 1, mono.data(), mono.size(), nullptr,
                                    out.data(), out.size(), &done, nullptr, nullptr, nullptr);
  if (error != nullptr) {
    std::fprintf(stderr, "soxr: %s\n", error);
    std::exit(1);
  }
  std::vector<int16_t> pcm(done);
  for (size_t i = 0; i < done; ++i) {
    // Full scale 1.0 becomes 32768, one more than int16_t can hold, and resampling can overshoot
    // further, so the value is clamped before the cast.
    const float v = out[i] * 32768.0f;
    pcm[i] = static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, v)));
  }
  *seconds = static_cast<double>(done) / 11025.0;
  return pcm;
}

// Reads both clocks around a 200 ms sleep and divides: 600,000,000 ticks over 200,000,000 ns give
// 3.0 ticks per nanosecond, which is also the counter's rate in GHz.
double TicksPerNanosecond() {
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t c0 = __rdtsc();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t c1 = __rdtsc();
  const auto t1 = std::chrono::steady_clock::now();
  return static_cast<double>(c1 - c0) /
         static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
}

enum Stage {
  kStageFrontEnd,
  kStageChroma,
  kStageKeys,  // EstimateKeys alone, on the state the chroma stage left
  kStageBands,
  kStageOnsets,
  kStageTempoBank,
  kStageTempoEnergy,
  kStageEvents,
  kStages
};
// Indexed by Stage, so the names must stay in the order of the enumerators.
const char* const kStageNames[kStages] = {"front end",    "chroma (all)",  "  keys alone",
                                          "bands",        "onset detect",  "tempo bank",
                                          "tempo energy", "events"};

// After one pass, ticks holds each stage's sum over all frames, not a per-frame figure; the
// division by frames comes only when the table is printed.
struct Timings {
  uint64_t ticks[kStages];
  uint32_t frames;
};

// One pass over the clip through the per-frame chain, each stage timed.
Timings OnePass(const std::vector<int16_t>& pcm, SimdLevel simd, AnalysisCore** finalCore) {
  // Every pass starts from a newly created core, so passes over the same clip can be compared with
  // each other, both in time and in final state.
  AnalysisCore* core = nullptr;
  CreateAnalysisCore(&core);
  Timings t{};
  float slice[kHop];
  size_t at = 0;
  // A remainder shorter than kHop at the end of the clip is dropped.
  while (at + kHop <= pcm.size()) {
    for (uint32_t i = 0; i < kHop; ++i) slice[i] = static_cast<float>(pcm[at + i]);
    at += kHop;
    FrameDriverState& d = core->driver;
    NormaliseSlice(&d, slice, simd);
    // Until the buffer holds a full frame, no stage runs and no frame is counted. Normalising the
    // slice happens before the first counter reading and so belongs to no stage.
    if (d.frameFill < kFrameLength) continue;
    float frameSpectrum[kSpectrumBins];
    float diffSpectrum[kSpectrumBins];
    float frameBands[kBands];
    float frameProfile[kGroups];
    float frameOnsets[kGroups];
    float weighted[kBands];
    uint32_t key1 = 0, key2 = 0;
    // One reading both ends a stage and starts the next, so the stages of a frame follow each
    // other without a gap.
    uint64_t c = __rdtsc();
    uint64_t n;
    AnalyseFrontEnd(d.frameBuffer, &d.carriedSample, core->fftTable7, frameSpectrum, diffSpectrum,
                    simd);
    n = __rdtsc(); t.ticks[kStageFrontEnd] += n - c; c = n;
    AnalyseChroma(frameSpectrum, diffSpectrum, &core->chroma, simd);
    n = __rdtsc(); t.ticks[kStageChroma] += n - c; c = n;
    EstimateKeys(core->chroma, &key1, &key2, simd);
    n = __rdtsc(); t.ticks[kStageKeys] += n - c; c = n;
    AnalyseBands(frameSpectrum, frameBands, &core->bands, simd);
    n = __rdtsc(); t.ticks[kStageBands] += n - c; c = n;
    // No reading separates these three calls, so weighting the bands and updating the profile
    // count towards the onset figure.
    WeightBands(frameBands, weighted);
    UpdateProfile(weighted, &core->rhythm, frameProfile, simd);
    DetectOnsets(&core->rhythm, frameOnsets, simd);
    n = __rdtsc(); t.ticks[kStageOnsets] += n - c; c = n;
    RunTempoFilters(&core->rhythm, simd);
    n = __rdtsc(); t.ticks[kStageTempoBank] += n - c; c = n;
    AccumulateTempoEnergy(&core->rhythm, simd);
    n = __rdtsc(); t.ticks[kStageTempoEnergy] += n - c; c = n;
    AnalyseEventsFrame(frameProfile, frameOnsets, &core->events, simd);
    // c isn't moved on here because the next frame takes a new start; the bookkeeping below stays
    // out of every stage.
    n = __rdtsc(); t.ticks[kStageEvents] += n - c;
    (void)key1;
    (void)key2;
    d.frameCount += 1;
    d.blockCounter += 1;
    // Rhythm state is prepared for the next block once every kFramesPerBlock frames, after the
    // last frame of the block has gone through all stages.
    if (d.blockCounter == kFramesPerBlock) {
      d.blockCounter = 0;
      PrepareRhythmBlock(&core->rhythm);
    }
    // The second kHop samples become the start of the next frame, so consecutive frames overlap
    // and one new slice follows them.
    std::memmove(d.frameBuffer, d.frameBuffer + kHop, kHop * sizeof(float));
    d.frameFill = kHop;
    t.frames += 1;
  }
  // With finalCore set, the caller takes over the core and must release it.
  if (finalCore != nullptr) {
    *finalCore = core;
  } else {
    ReleaseAnalysisCore(core);
  }
  return t;
}

// Keeps the highest speed, not the shortest time: 20 s of audio handled in 0.01 s is 2000 times
// real time.
double ModuleRealTime(const testhost::Module& module, const std::vector<int16_t>& pcm,
                      double seconds, uint32_t passes) {
  double best = 0.0;
  for (uint32_t p = 0; p < passes; ++p) {
    const auto t0 = std::chrono::steady_clock::now();
    const testhost::Fingerprint fp = testhost::Run(module, pcm, 11025, 1, 4096);
    const auto t1 = std::chrono::steady_clock::now();
    if (fp.document.empty()) {
      std::fprintf(stderr, "the module gave no fingerprint\n");
      std::exit(1);
    }
    const double s = std::chrono::duration<double>(t1 - t0).count();
    best = std::max(best, seconds / s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string clip =
      argc > 1 ? argv[1] : std::string(BRENN_SAMPLES_DIR) + "/orchestral-theme-20s.ogg";
  const uint32_t passes = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 7;
  double seconds = 0.0;
  const std::vector<int16_t> pcm = LoadClipAt11025(clip, &seconds);
  const double perNs = TicksPerNanosecond();
  const SimdLevel best = DetectSimdLevel();
  std::printf("clip %s: %.2f s at 11025 Hz mono; time-stamp counter %.3f GHz\n", clip.c_str(),
              seconds, perNs);

  std::vector<SimdLevel> levels = {kSimdScalar, kSimdSse2};
  if (best >= kSimdAvx2) levels.push_back(kSimdAvx2);
  // Indexed by the SimdLevel value, not by the position in levels.
  const char* const names[] = {"scalar", "sse2", "avx2"};
  std::vector<Timings> bestOf(levels.size());
  AnalysisCore* reference = nullptr;
  OnePass(pcm, kSimdScalar, nullptr);  // warm-up: caches, clock
  for (size_t l = 0; l < levels.size(); ++l) {
    Timings b{};
    for (uint32_t s = 0; s < kStages; ++s) b.ticks[s] = UINT64_MAX;
    for (uint32_t p = 0; p < passes; ++p) {
      AnalysisCore* core = nullptr;
      const Timings t = OnePass(pcm, levels[l], &core);
      b.frames = t.frames;
      // The minimum is taken for each stage separately, so the figures in one column may come from
      // different passes.
      for (uint32_t s = 0; s < kStages; ++s) b.ticks[s] = std::min(b.ticks[s], t.ticks[s]);
      // The first scalar pass supplies the reference, and every later pass, scalar ones included,
      // must match it byte for byte; a difference in the last bit of one float ends the run.
      if (reference == nullptr) {
        reference = core;
      } else {
        if (std::memcmp(reference, core, sizeof(AnalysisCore)) != 0) {
          std::printf("the analysis state of %s differs from scalar's\n", names[levels[l]]);
          return 1;
        }
        ReleaseAnalysisCore(core);
      }
    }
    bestOf[l] = b;
  }
  ReleaseAnalysisCore(reference);
  std::printf("\nper frame (%u frames), best of %u passes: ns (counter ticks)\n", bestOf[0].frames,
              passes);
  std::printf("%-14s", "stage");
  for (SimdLevel l : levels) std::printf("%22s", names[l]);
  std::printf("\n");
  for (uint32_t s = 0; s < kStages; ++s) {
    std::printf("%-14s", kStageNames[s]);
    for (size_t l = 0; l < levels.size(); ++l) {
      // 3,000,000 ticks over 1000 frames are 3000 ticks a frame, or 1000 ns at 3.0 ticks per
      // nanosecond.
      const double ticks = static_cast<double>(bestOf[l].ticks[s]) / bestOf[l].frames;
      std::printf("%13.1f (%6.0f)", ticks / perNs, ticks);
    }
    std::printf("\n");
  }
  // Reached only when no comparison above failed, since a mismatch returns at once.
  std::printf("(the analysis state after the clip is identical at every level)\n");

  testhost::Module module;
  std::printf("\nmodule, 4096-byte writes, best of %u runs: times real time\n", passes);
  for (SimdLevel l : levels) {
    // Must be set before the runs it applies to, and the last argument lets each level replace the
    // one before.
    setenv("BRENN_SIMD", names[l], 1);
    std::printf("  BRENN_SIMD=%-7s %8.0f x\n", names[l], ModuleRealTime(module, pcm, seconds, passes));
  }
  return 0;
}
