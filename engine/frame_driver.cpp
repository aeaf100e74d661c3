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

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#define BRENN_DRIVER_VECTORS 1
#endif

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

// The band analysis, rhythm and events of the held frames and then of
// `newest` (when not null), in frame order.
void RunHeldFrames(AnalysisCore& core, HeldFrames& held, const float* newest, SimdLevel simd) {
  const float* spectra[kBandBatch];
  uint32_t n = 0;
  for (; n < held.count; ++n) spectra[n] = held.frameSpectrum[n];
  if (newest != nullptr) spectra[n++] = newest;
  float frameBands[kBandBatch][kBands];
  if (n == kBandBatch) {
    AnalyseBandsOfEight(spectra, frameBands, &core.bands, simd);
  } else {
    for (uint32_t j = 0; j < n; ++j) AnalyseBands(spectra[j], frameBands[j], &core.bands, simd);
  }
  for (uint32_t j = 0; j < n; ++j) {
    float frameProfile[kGroups];
    float frameOnsets[kGroups];
    AnalyseRhythmFrame(frameBands[j], &core.rhythm, frameProfile, frameOnsets, simd);
    AnalyseEventsFrame(frameProfile, frameOnsets, &core.events, simd);
  }
  held.count = 0;
}

// With `held`, the frame's band analysis, rhythm and events wait there until
// it completes a batch; the chroma reads none of them, and they read nothing
// of the chroma.
void RunFrameChain(AnalysisCore& core, HeldFrames* held, SimdLevel simd) {
  FrameBuffers f;
  AnalyseFrontEnd(core.driver.frameBuffer, &core.driver.carriedSample, core.fftTable7,
                  f.frameSpectrum, f.diffSpectrum, simd);
  AnalyseChroma(f.frameSpectrum, f.diffSpectrum, &core.chroma, simd);
  if (held != nullptr) {
    if (held->count + 1 == kBandBatch) {
      RunHeldFrames(core, *held, f.frameSpectrum, simd);
    } else {
      std::memcpy(held->frameSpectrum[held->count], f.frameSpectrum, sizeof f.frameSpectrum);
      held->count += 1;
    }
    return;
  }
  AnalyseBands(f.frameSpectrum, f.frameBands, &core.bands, simd);
  AnalyseRhythmFrame(f.frameBands, &core.rhythm, f.frameProfile, f.frameOnsets, simd);
  AnalyseEventsFrame(f.frameProfile, f.frameOnsets, &core.events, simd);
}

// Returns true when a feature block was written.
bool RunBlockChain(AnalysisCore& core, FeatureBlock& block, SimdLevel simd) {
  PrepareRhythmBlock(&core.rhythm, simd);
  if (core.driver.frameCount < kFirstBlockFrame) return false;
  std::memset(&block, 0, sizeof block);
  ProduceSection1(core, block, simd);
  ProduceSection2(core.events, core.realFftTable, block, simd);
  ProduceSection3(core, block, simd);
  TempoPeakFeatures(&core.rhythm, &block.values[kSection4]);
  UpdateTempoHistogram(&core.rhythm, &block.values[kSection4], simd);
  OnsetRegularityFeatures(&core.rhythm, &block.values[kSection4], simd);
  return true;
}

}  // namespace

namespace {

// The plain normaliser, one sample after the other.
void NormalisePlain(float* envelope, const float* slice, uint32_t count, float* out) {
  float e = *envelope;
  for (uint32_t i = 0; i < count; ++i) {
    const float x = slice[i];
    e = static_cast<float>(static_cast<double>(e) * static_cast<double>(kEnvelopeDecay));
    const float magnitude = std::fabs(x);
    if (magnitude > e) e = magnitude;
    float g = kTargetPeak / e;
    if (g > kMaxGain) g = kMaxGain;
    out[i] = x * g;
  }
  *envelope = e;
}

#ifdef BRENN_DRIVER_VECTORS
// The same envelopes four samples at a time. Write f(e) = float(e * decay):
// the double product of two floats is exact, so f is the float product, and f
// never decreases, so f(max(a, b)) = max(f(a), f(b)). The envelope four
// samples on is then max(f^4(e), L3), where L holds, per sample, the largest
// decayed magnitude of the group up to it (a prefix maximum in the lanes, off
// the chain); the chain itself is four float products and one maximum per
// four samples. Each maximum is the plain code's "a > b ? a : b" (maxps); a
// NaN sample never raises the envelope, as in the plain code, by entering L
// as -inf. The gains, divided by the lanes, need not wait for the chain.
// The same bits as NormalisePlain for every envelope other than -0 (the
// envelope starts at 1 and stays above 0).
void NormaliseSse2(float* envelope, const float* slice, uint32_t count, float* out) {
  const __m128 decay = _mm_set1_ps(kEnvelopeDecay);
  const __m128 noSign = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 minusInf = _mm_set1_ps(-INFINITY);
  const __m128 minusInfFirst = _mm_setr_ps(-INFINITY, 0.0f, 0.0f, 0.0f);
  const __m128 minusInfFirstTwo = _mm_setr_ps(-INFINITY, -INFINITY, 0.0f, 0.0f);
  const __m128 target = _mm_set1_ps(kTargetPeak);
  const __m128 cap = _mm_set1_ps(kMaxGain);
  __m128 e = _mm_set_ss(*envelope);
  for (uint32_t i = 0; i < count; i += 4) {
    const __m128 x = _mm_loadu_ps(slice + i);
    // L: the magnitudes (NaN as -inf), then the prefix maximum, one and two lanes apart.
    __m128 l = _mm_max_ps(_mm_and_ps(x, noSign), minusInf);
    __m128 shifted = _mm_or_ps(_mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(l), 4)), minusInfFirst);
    l = _mm_max_ps(l, _mm_mul_ps(shifted, decay));
    shifted = _mm_or_ps(_mm_castsi128_ps(_mm_slli_si128(_mm_castps_si128(l), 8)), minusInfFirstTwo);
    l = _mm_max_ps(l, _mm_mul_ps(_mm_mul_ps(shifted, decay), decay));
    // The chain: f(e) .. f^4(e) in the lanes.
    const __m128 p1 = _mm_mul_ss(e, decay);
    const __m128 p2 = _mm_mul_ss(p1, decay);
    const __m128 p3 = _mm_mul_ss(p2, decay);
    const __m128 p4 = _mm_mul_ss(p3, decay);
    const __m128 decayed = _mm_movelh_ps(_mm_unpacklo_ps(p1, p2), _mm_unpacklo_ps(p3, p4));
    const __m128 envelopes = _mm_max_ps(l, decayed);
    e = _mm_max_ss(_mm_shuffle_ps(l, l, _MM_SHUFFLE(3, 3, 3, 3)), p4);
    const __m128 gain = _mm_min_ps(cap, _mm_div_ps(target, envelopes));  // g > 10 ? 10 : g
    _mm_storeu_ps(out + i, _mm_mul_ps(x, gain));
  }
  *envelope = _mm_cvtss_f32(e);
}
#endif

}  // namespace

uint32_t NormaliseSlice(FrameDriverState* driver, const float* slice, SimdLevel simd) {
  const uint32_t room = kFrameLength - driver->frameFill;
  const uint32_t s = room < kHop ? room : kHop;
  float* out = driver->frameBuffer + driver->frameFill;
  uint32_t done = 0;
#ifdef BRENN_DRIVER_VECTORS
  if (simd >= kSimdSse2) {
    done = s & ~3u;
    NormaliseSse2(&driver->gainEnvelope, slice, done, out);
  }
#else
  (void)simd;
#endif
  NormalisePlain(&driver->gainEnvelope, slice + done, s - done, out + done);
  driver->frameFill += s;
  return s;
}

int32_t RunSlice(AnalysisCore* core, const float* slice, FeatureBlock* block,
                 SliceStatus* status, SimdLevel simd, HeldFrames* held) {
  if (core == nullptr) return kEngineNoCore;
  FrameDriverState& d = core->driver;
  d.blockReady = 0;
  d.samplesTaken = NormaliseSlice(&d, slice, simd);
  if (d.frameFill == kFrameLength) {
    const bool holding = held != nullptr && simd >= kSimdAvx2;
    // Frames held at another level run first, so that the order stays.
    if (!holding && held != nullptr && held->count > 0) RunHeldFrames(*core, *held, nullptr, simd);
    RunFrameChain(*core, holding ? held : nullptr, simd);
    d.frameCount += 1;
    d.blockCounter += 1;
    if (d.blockCounter == kFramesPerBlock) {
      d.blockCounter = 0;
      if (held != nullptr && held->count > 0) RunHeldFrames(*core, *held, nullptr, simd);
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
