#include "engine/frame_driver.h"

#include <cmath>
#include <cstring>

#include "engine/extractor.h"
#include "events/event_state.h"
#include "rhythm/rhythm_state.h"
#include "spectral/band_analysis.h"
#include "spectral/chroma.h"
#include "spectral/front_end.h"
#include "spectral/sections.h"

namespace {

constexpr float kEnvelopeDecay = 0.99999094f;  // per sample: a tenth in about 23 s
constexpr float kTargetPeak = 32000.0f;
constexpr float kMaxGain = 10.0f;

struct FrameBuffers {
  float frameSpectrum[kSpectrumBins];
  float diffSpectrum[kSpectrumBins];
  float frameBands[kBands];
  float frameProfile[kGroups];
  float frameOnsets[kGroups];
};

void RunFrameChain(AnalysisCore& core, SimdLevel simd) {
  FrameBuffers f;
  AnalyseFrontEnd(core.driver.frameBuffer, &core.driver.carriedSample, core.fftTable7,
                  f.frameSpectrum, f.diffSpectrum, simd);
  AnalyseChroma(f.frameSpectrum, f.diffSpectrum, &core.chroma, simd);
  AnalyseBands(f.frameSpectrum, f.frameBands, &core.bands, simd);
  AnalyseRhythmFrame(f.frameBands, &core.rhythm, f.frameProfile, f.frameOnsets, simd);
  AnalyseEventsFrame(f.frameProfile, f.frameOnsets, &core.events, simd);
}

// Returns true when a feature block was written.
bool RunBlockChain(AnalysisCore& core, FeatureBlock& block, SimdLevel simd) {
  PrepareRhythmBlock(&core.rhythm, simd);
  if (core.driver.frameCount < kFirstBlockFrame) return false;
  std::memset(&block, 0, sizeof block);
  ProduceSection1(core, block);
  ProduceSection2(core.events, core.realFftTable, block);
  ProduceSection3(core, block);
  TempoPeakFeatures(&core.rhythm, &block.values[kSection4]);
  UpdateTempoHistogram(&core.rhythm, &block.values[kSection4]);
  OnsetRegularityFeatures(&core.rhythm, &block.values[kSection4]);
  return true;
}

}  // namespace

uint32_t NormaliseSlice(FrameDriverState* driver, const float* slice) {
  const uint32_t room = kFrameLength - driver->frameFill;
  const uint32_t s = room < kHop ? room : kHop;
  float e = driver->gainEnvelope;
  float* out = driver->frameBuffer + driver->frameFill;
  for (uint32_t i = 0; i < s; ++i) {
    const float x = slice[i];
    e = static_cast<float>(static_cast<double>(e) * static_cast<double>(kEnvelopeDecay));
    const float magnitude = std::fabs(x);
    if (magnitude > e) e = magnitude;
    float g = kTargetPeak / e;
    if (g > kMaxGain) g = kMaxGain;
    out[i] = x * g;
  }
  driver->gainEnvelope = e;
  driver->frameFill += s;
  return s;
}

int32_t RunSlice(AnalysisCore* core, const float* slice, FeatureBlock* block,
                 SliceStatus* status, SimdLevel simd) {
  if (core == nullptr) return kEngineNoCore;
  FrameDriverState& d = core->driver;
  d.blockReady = 0;
  d.samplesTaken = NormaliseSlice(&d, slice);
  if (d.frameFill == kFrameLength) {
    RunFrameChain(*core, simd);
    d.frameCount += 1;
    d.blockCounter += 1;
    if (d.blockCounter == kFramesPerBlock) {
      d.blockCounter = 0;
      if (RunBlockChain(*core, *block, simd)) d.blockReady = 1;
    }
    std::memmove(d.frameBuffer, d.frameBuffer + kHop, kHop * sizeof(float));
    d.frameFill = kHop;
  }
  if (status != nullptr) {
    status->frameCount = d.frameCount;
    status->samplesTaken = d.samplesTaken;
    status->blockReady = d.blockReady;
  }
  return kEngineOk;
}
