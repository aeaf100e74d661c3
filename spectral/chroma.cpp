#include "spectral/chroma.h"

#include <cmath>

#include "spectral/chroma_internal.h"

namespace {

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr double kRatioGuard = 2.220446049250313e-16;  // 2^-52, keeps A = 0 finite
constexpr float kAuditoryScale = 0.1079f;
constexpr float kSemitoneLog = 0.0577622652053833f;  // ln 2 / 12
// Half-unit bins of the auditory scale; E stays below 30 up to the top bin,
// so n is at most 60. Bins beyond n are read as zero.
constexpr uint32_t kHistogramBins = 128;

float ToFloat(double x) { return static_cast<float>(x); }

// Round half away from zero.
int32_t RoundHalfAway(double x) {
  return static_cast<int32_t>(x < 0.0 ? x - 0.5 : x + 0.5);
}

}  // namespace

float DifferenceGain(uint32_t k) {
  const float omega = ToFloat(kTwoPi * static_cast<double>(k) / 256.0);
  const float c = ToFloat(std::cos(static_cast<double>(omega)));
  const float s = ToFloat(std::sin(static_cast<double>(omega)));
  const float d = 1.0f - c;
  const float squares = d * d + s * s;
  const float root = ToFloat(std::sqrt(static_cast<double>(squares)));
  return omega / root;
}

void PeakRatio(const float* a, const float* b, float* ratio) {
  for (uint32_t k = 0; k < kSpectrumBins; ++k) {
    ratio[k] = ToFloat(static_cast<double>(b[k]) / (static_cast<double>(a[k]) + kRatioGuard));
  }
}

void FindSpectralPeaks(const float* a, const float* b, float* frequencies, uint32_t* bins,
                       uint32_t* count) {
  float ratio[kSpectrumBins];
  PeakRatio(a, b, ratio);
  uint32_t n = 0;
  for (uint32_t k = 1; k + 1 < kSpectrumBins; ++k) {
    if (!(a[k - 1] < a[k] && a[k + 1] < a[k])) continue;
    // c - 1 is the frequency in bins that the difference filter's gain implies.
    const float c = ToFloat(static_cast<double>(DifferenceGain(k)) * 256.0 *
                                static_cast<double>(ratio[k]) / kTwoPi +
                            1.0);
    if (!(std::fabs(c - static_cast<float>(k + 1)) < 1.0f)) continue;
    frequencies[n] = (c - 1.0f) * 11025.0f * (1.0f / 256.0f);
    bins[n] = k;
    ++n;
  }
  *count = n;
}

void SelectSalientPeaks(const float* a, const float* candidateFrequencies,
                        const uint32_t* candidateBins, uint32_t candidateCount,
                        float* frequencies, float* amplitudes, uint32_t* count) {
  float scale[kMaxPeaks];
  float top = 0.0f;
  for (uint32_t i = 0; i < candidateCount; ++i) {
    scale[i] = ToFloat(std::log(1.0 + 0.00437 * static_cast<double>(candidateFrequencies[i])) /
                       static_cast<double>(kAuditoryScale));
    if (scale[i] > top) top = scale[i];
  }
  uint32_t n = static_cast<uint32_t>(std::ceil(static_cast<double>(top) * 2.0));
  if (n > kHistogramBins - 1) n = kHistogramBins - 1;

  float histogram[kHistogramBins] = {};
  const uint32_t lower = (candidateCount + 1) / 2;
  for (uint32_t i = 0; i < lower; ++i) {
    int32_t j = RoundHalfAway(2.0 * static_cast<double>(scale[i]));
    if (j > static_cast<int32_t>(n)) j = static_cast<int32_t>(n);
    if (j < 1) j = 1;
    const float amp = a[candidateBins[i]];
    histogram[j - 1] += amp * amp;
  }
  for (uint32_t j = 0; j + 1 < n; ++j) histogram[j] = (histogram[j] + histogram[j + 1]) * 0.5f;

  uint32_t selected = 0;
  for (uint32_t i = 0; i < lower; ++i) {
    int32_t j = RoundHalfAway(2.0 * static_cast<double>(scale[i]) - 2.0);
    if (j < 1) j = 1;
    const float amp = a[candidateBins[i]];
    const float power = amp * amp;
    // With a single candidate low enough that n = 1, bin 1 was never written;
    // an empty bin lets the candidate pass.
    const float floor = histogram[j];
    if (!(floor == 0.0f || power / floor >= 1.0f)) continue;
    const float level = 20.0f * ToFloat(std::log10(static_cast<double>(amp)));
    frequencies[selected] = candidateFrequencies[i];
    amplitudes[selected] = level > 0.0f ? level : 0.0f;
    ++selected;
  }
  *count = selected;
}

void MapPeaksToChroma(float* tuningCosSum, float* tuningSinSum, const float* frequencies,
                      const float* amplitudes, uint32_t count, float* frameChroma) {
  for (uint32_t k = 0; k < kPitchClasses; ++k) frameChroma[k] = 1.0f;
  if (count == 0) return;

  float semitones[kMaxPeaks];
  for (uint32_t i = 0; i < count; ++i) {
    const float s = ToFloat(std::log(static_cast<double>(frequencies[i]) / 440.0) /
                            static_cast<double>(kSemitoneLog));
    semitones[i] = s;
    double fraction = std::fmod(static_cast<double>(s), 1.0);
    if (fraction < 0.0) fraction += 1.0;
    const float phi = ToFloat(fraction);
    const float theta = ToFloat(static_cast<double>(phi) * kTwoPi);
    *tuningCosSum += ToFloat(std::cos(static_cast<double>(theta)));
    *tuningSinSum += ToFloat(std::sin(static_cast<double>(theta)));
  }
  const float tau = ToFloat(
      std::atan2(static_cast<double>(*tuningSinSum), static_cast<double>(*tuningCosSum)) / kTwoPi);

  for (uint32_t i = 0; i < count; ++i) {
    const int32_t p = RoundHalfAway(static_cast<double>(semitones[i]) - static_cast<double>(tau));
    int32_t pitchClass = p % 12;
    if (pitchClass < 0) pitchClass += 12;
    frameChroma[pitchClass] += amplitudes[i];
  }
}

void AnalyseChroma(const float* frameSpectrum, const float* diffSpectrum, ChromaState* state,
                   SimdLevel simd) {
  (void)simd;
  float a[kSpectrumBins];
  float b[kSpectrumBins];
  for (uint32_t k = 0; k < kSpectrumBins; ++k) {
    a[k] = ToFloat(std::sqrt(static_cast<double>(frameSpectrum[k])));
    b[k] = ToFloat(std::sqrt(static_cast<double>(diffSpectrum[k])));
  }

  float candidateFrequencies[kMaxPeaks];
  uint32_t candidateBins[kMaxPeaks];
  uint32_t candidateCount = 0;
  FindSpectralPeaks(a, b, candidateFrequencies, candidateBins, &candidateCount);

  float frequencies[kMaxPeaks];
  float amplitudes[kMaxPeaks];
  uint32_t count = 0;
  SelectSalientPeaks(a, candidateFrequencies, candidateBins, candidateCount, frequencies,
                     amplitudes, &count);

  float frameChroma[kPitchClasses];
  MapPeaksToChroma(&state->tuningCosSum, &state->tuningSinSum, frequencies, amplitudes, count,
                   frameChroma);
  UpdateChromaFeatures(state, frameChroma);
}
