// Generated test inputs that use integer arithmetic only, so they are
// identical on every build of the tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testsignals {

struct Noise {
  uint32_t state;
  int32_t Next() {  // -4096..4095
    state = state * 1664525u + 1013904223u;
    return static_cast<int32_t>(state >> 19) - 4096;
  }
};

// sin(2*pi*phase/65536) * 16384 by Bhaskara's rational approximation.
inline int32_t IntSine(uint32_t phase) {
  const int64_t h = 32768;
  const int64_t p = phase & 0xFFFF;
  const int64_t x = p < h ? p : p - h;
  const int64_t q = x * (h - x);
  const int64_t s = 16 * q * 16384 / (5 * h * h - 4 * q);
  return static_cast<int32_t>(p < h ? s : -s);
}

// A few seconds of three sines, a click train and noise; the channels differ.
inline std::vector<int16_t> MakeInput(uint32_t rate, uint32_t channels, uint32_t seconds, uint32_t seed) {
  const uint32_t frames = rate * seconds;
  std::vector<int16_t> pcm(static_cast<size_t>(frames) * channels);
  Noise noise{seed};
  const uint32_t freqs[3] = {196, 523, 1760};
  const int32_t amps[3] = {9000, 5000, 2000};
  for (uint32_t f = 0; f < frames; ++f) {
    int32_t v = 0;
    for (int k = 0; k < 3; ++k) {
      const uint32_t phase =
          static_cast<uint32_t>(static_cast<uint64_t>(f) * freqs[k] * 65536 / rate);
      v += IntSine(phase) * amps[k] / 16384;
    }
    // A loudness swell every 2 s and a click every 0.3 s.
    const uint32_t swell = (f % (2 * rate)) * 256 / (2 * rate);
    v = v * static_cast<int32_t>(128 + swell) / 384;
    if (f % (rate * 3 / 10) < rate / 2000 + 1) v += 20000;
    for (uint32_t c = 0; c < channels; ++c) {
      int32_t s = v + noise.Next() - static_cast<int32_t>(c) * v / 3;
      if (s > 32767) s = 32767;
      if (s < -32768) s = -32768;
      pcm[static_cast<size_t>(f) * channels + c] = static_cast<int16_t>(s);
    }
  }
  return pcm;
}

// Short decaying noise bursts (about 3 ms) at a fixed tempo, 16-bit mono:
// they make onsets in every band group.
inline std::vector<int16_t> ClickTrain(uint32_t rate, double bpm, double seconds,
                                       uint32_t seed = 12345) {
  std::vector<int16_t> pcm(static_cast<size_t>(rate * seconds), 0);
  const double spacing = rate * 60.0 / bpm;
  const uint32_t burst = rate * 3 / 1000;
  uint32_t noise = seed;
  for (double start = 0.25 * rate; start + burst < pcm.size(); start += spacing) {
    const size_t s0 = static_cast<size_t>(std::lround(start));
    for (uint32_t i = 0; i < burst; ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double white = static_cast<double>(noise >> 8) / (1u << 24) * 2.0 - 1.0;
      pcm[s0 + i] = static_cast<int16_t>(28000.0 * white * std::exp(-3.0 * i / burst));
    }
  }
  return pcm;
}

}  // namespace testsignals
