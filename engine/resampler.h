// Mono mix and 16-tap resampling of the input to 11025 Hz.
#pragma once

#include <cstdint>

#include "engine/simd.h"

constexpr uint32_t kResamplerTaps = 16;
constexpr uint32_t kResamplerRates = 8;

// The row for a rate: the first listed rate that is at least it; above 48000
// the 96000 row.
const float* SelectResamplerTaps(uint32_t rate);

// Input frames that n output samples consume: floor(n * rate / 11025).
uint32_t ResamplerInputFrames(uint32_t n, uint32_t rate);

// Mixes frames first .. first + count - 1 of an interleaved buffer to mono:
// 16-bit samples when bytesPerValue is 2 (converted exactly, without scaling),
// floats when it is 4. Per frame the channel values are added in channel order
// in single precision and the sum divided by the channel count; a null buffer
// is silence (zeros). `simd` picks the vector path; every level gives the
// same bits. The buffer needs no alignment.
void MixFrames(const uint8_t* bytes, uint32_t bytesPerValue, uint64_t first, uint32_t count,
               uint32_t channels, float* mono, SimdLevel simd = kSimdScalar);

// Where the mono input of a call goes in the resampler's state: behind its
// 16 history values.
inline float* ResamplerInput(float* state) { return state + 16; }

// Filters the ResamplerInputFrames(n, rate) mono samples already placed at
// ResamplerInput(state) into n samples at 11025 Hz, and keeps the last 16
// mono samples as the next history. The phase starts at 0 on every call.
// n <= 128. `simd` picks the filter's vector path; every level gives the
// same bits.
void ResampleMixed(float* state, float* output, uint32_t n, uint32_t rate,
                   SimdLevel simd = kSimdScalar);

// Mixes the frames that n outputs consume (channels values each, interleaved
// floats) to mono into ResamplerInput(state), then ResampleMixed. channels > 0.
void Resample(const float* input, float* output, uint32_t n, uint32_t rate, uint32_t channels,
              float* state, SimdLevel simd = kSimdScalar);

// Asks the processor to fetch the bytes of the frames that n outputs consume,
// from frame `first` of the host's buffer, into its caches ahead of
// ResampleFrames. Only a hint: it reads nothing, changes nothing and does
// nothing for a null buffer.
void PrefetchFrames(const uint8_t* bytes, uint32_t bytesPerValue, uint64_t first, uint32_t channels,
                    uint32_t n, uint32_t rate);

// Resamples the frames that n outputs consume, from frame `first` of the
// host's buffer (as MixFrames reads it): the outputs and the history of
// MixFrames into ResamplerInput(state) followed by ResampleMixed. At 22050 and
// 44100 Hz the vector levels mix 16-bit mono and stereo frames straight into
// the filter's phases in one pass, leaving the input part of the state unused.
void ResampleFrames(const uint8_t* bytes, uint32_t bytesPerValue, uint64_t first, uint32_t channels,
                    float* state, float* output, uint32_t n, uint32_t rate,
                    SimdLevel simd = kSimdScalar);
