// Step functions of the pitch-class analysis and key estimation, exposed for
// the stage's tests. The frame driver needs only AnalyseChroma (chroma.h).
#pragma once

#include <cmath>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "spectral/chroma.h"

constexpr uint32_t kMaxPeaks = 64;  // strict maxima among bins 1..126: at most 63
constexpr uint32_t kPitchClasses = 12;
constexpr uint32_t kKeys = 24;

// Interval-class weights of the frame profile: dissonant, imperfect, perfect.
extern const float kIntervalWeights[3][kPitchClasses];
// Key profiles over the interval from the tonic: major rows 0, 2, 4; minor rows 1, 3, 5.
extern const float kKeyProfiles[6][kPitchClasses];
// Place of each key (0..11 major, 12..23 minor) on the circle of fifths, C major = 1.
extern const int32_t kKeySignaturePosition[kKeys];
// Pitch classes on the circle of fifths: [0] = x_k, [1] = y_k.
extern const float kFifthsCoordinates[2][kPitchClasses];

// Frequency over first-difference gain at the centre of bin k.
float DifferenceGain(uint32_t k);
// ratio[k] = b[k] / (a[k] + 2^-52) for the 128 bins.
void PeakRatio(const float* a, const float* b, float* ratio);
// Strict local maxima of a whose difference-filter frequency estimate lies
// within one bin of the maximum; frequencies in Hz, in increasing bin order.
void FindSpectralPeaks(const float* a, const float* b, float* frequencies, uint32_t* bins,
                       uint32_t* count);
// The lower half of the candidates that stand out on the auditory scale;
// amplitudes in dB, never below 0.
// The vector levels form the scale only for the lower half and the last
// candidate (the largest scale).
void SelectSalientPeaks(const float* a, const float* candidateFrequencies,
                        const uint32_t* candidateBins, uint32_t candidateCount,
                        float* frequencies, float* amplitudes, uint32_t* count,
                        SimdLevel simd = kSimdScalar);
// Position of a frequency on the auditory scale: ln(1 + 0.00437 f) / 0.1079.
float AuditoryScale(float f);
// The three logarithms of the peak search, as the plain form computes them:
// AuditoryScale(x); ln(x / 440) / (ln 2 / 12), the semitones from 440 Hz; and
// log10(x); each in double on the float and rounded to float.
enum ChromaLogKind : uint32_t { kLogAuditoryScale, kLogSemitones, kLogDecimal };
float ChromaLog(ChromaLogKind kind, float x);
// out[i] = ChromaLog(kind, in[i]) for n values, the same bits at every level
// (the decimal kind through ExactLog10s; the other two in double lanes at
// the AVX2 level). Taking each kind over all peaks in
// one loop lets the library calls overlap.
void ChromaLogs(ChromaLogKind kind, const float* in, uint32_t n, float* out, SimdLevel simd);
// RoundHalfAway(2 AuditoryScale(f)), the half-unit bin of the auditory scale
// at f before the selection clamps it: from a table of steps for f in
// [0, kHalfStepTop), the plain form's computation elsewhere (the same values;
// make mathcheck: for all 2^32 inputs, 64- and 32-bit builds).
constexpr float kHalfStepTop = 5600.0f;
int32_t AuditoryHalfStep(float f);
// Updates the two tuning sums with the selected peaks and folds their
// amplitudes into the twelve pitch classes (every class starts at 1).
void MapPeaksToChroma(float* tuningCosSum, float* tuningSinSum, const float* frequencies,
                      const float* amplitudes, uint32_t count, float* frameChroma,
                      SimdLevel simd = kSimdScalar);

void NormalizeToMax(const float* in, float* out);
float ChromaCorrelation(const float* x, const float* y);
// key1 from the three accumulators together, key2 from ChromaSum alone.
void EstimateKeys(const ChromaState& state, uint32_t* key1, uint32_t* key2,
                  SimdLevel simd = kSimdScalar);
void UpdateChromaFeatures(ChromaState* state, const float* frameChroma,
                          SimdLevel simd = kSimdScalar);

// Exact replacements of library calls on a float, for the vector levels: each
// returns the bits of the call it replaces for every float input.
// ExactSqrt(x) == float(sqrt(double(x))); ExactSqrtArray does it for n values
// (the plain call at kSimdScalar, sqrtps at the vector levels).
// sqrtss rounds the exact root to single precision once; the root in double
// rounded to single precision is the same value (double carries more than
// twice the bits), NaNs, infinities and signed zeros included.
// make mathcheck: identical to float(sqrt(double(x))) for all 2^32 inputs,
// here and in ExactSqrtArray at every level (64- and 32-bit builds).
inline float ExactSqrt(float x) {
#if defined(__x86_64__) || defined(__i386__)
  return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(x)));
#else
  return static_cast<float>(std::sqrt(static_cast<double>(x)));
#endif
}
void ExactSqrtArray(const float* in, float* out, uint32_t n, SimdLevel simd);
// theta[i]: the angle 2 pi phi of semitones[i] within its semitone, phi =
// fmod(s, 1) made non-negative and rounded to float (UnitFraction for fmod at
// the vector levels, four lanes at AVX2), the same bits at every level.
void PeakAngles(const float* semitones, uint32_t n, float* theta, SimdLevel simd);
// cosOut[i] = float(cos(double(theta[i]))), sinOut[i] the same for sin, the
// same bits at every level (the call at the scalar and SSE2 levels).
void PeakAngleCosSin(const float* theta, uint32_t n, float* cosOut, float* sinOut,
                     SimdLevel simd);
// UnitFraction(s) == fmod(double(s), 1.0).
double UnitFraction(float s);
// DifferenceGain(k) for k = 0..127, computed once by DifferenceGain itself.
const float* DifferenceGainTable();
