#include "engine/resampler.h"

#include <cstring>

#include "engine/frame_constants.h"
#include "engine/session.h"  // kResamplerHistory

namespace {

// Taps 0..7 of each row; taps 8..15 mirror them.
constexpr float kHalfTaps[kResamplerRates][kResamplerTaps / 2] = {
    {0.0019678785f, -0.0018836792f, 0.00047752482f, 0.0071229367f, -0.027827753f, 0.07288571f,
     -0.17490222f, 0.6221596f},
    {0.0028132363f, 0.0011402451f, -0.013134224f, 0.015580425f, 0.029610157f, -0.09581991f,
     0.03763057f, 0.5221795f},
    {-0.003243005f, 0.00095948763f, 0.013475481f, 0.003609242f, -0.05163465f, -0.040120367f,
     0.16381855f, 0.41313526f},
    {-0.0012995704f, 0.004654033f, 0.010663443f, -0.010771602f, -0.053035986f, -0.012799111f,
     0.1788631f, 0.3837257f},
    {0.0029786862f, 0.00057187304f, -0.010333584f, -0.026789235f, -0.015444042f, 0.061869346f,
     0.19162135f, 0.2955256f},
    {-0.0027547646f, -0.0058714636f, -0.009459244f, -0.0018110875f, 0.03243702f, 0.09630819f,
     0.17041431f, 0.22073704f},
    {-0.0033806607f, -0.0053402446f, -0.0060339835f, 0.005573704f, 0.04082206f, 0.099315904f,
     0.16338767f, 0.20565556f},
    {0.0029717484f, 0.0068717482f, 0.018056277f, 0.03864005f, 0.06721231f, 0.09872279f,
     0.12588827f, 0.14163679f},
};

// ResamplerTaps: the printed rows mirrored into 16 symmetric taps.
struct TapTable {
  float rows[kResamplerRates][kResamplerTaps];
};

constexpr TapTable MirrorTaps() {
  TapTable t{};
  for (uint32_t r = 0; r < kResamplerRates; ++r) {
    for (uint32_t k = 0; k < kResamplerTaps / 2; ++k) {
      t.rows[r][k] = kHalfTaps[r][k];
      t.rows[r][kResamplerTaps - 1 - k] = kHalfTaps[r][k];
    }
  }
  return t;
}

constexpr TapTable ResamplerTaps = MirrorTaps();

// Input rates of the rows, searched in order; the last row serves every rate
// above 48000.
constexpr uint32_t kRowRates[kResamplerRates - 1] = {11025, 16000, 22050, 24000,
                                                      32000, 44100, 48000};

}  // namespace

const float* SelectResamplerTaps(uint32_t rate) {
  uint32_t row = kResamplerRates - 1;
  for (uint32_t r = 0; r < kResamplerRates - 1; ++r) {
    if (kRowRates[r] >= rate) {
      row = r;
      break;
    }
  }
  return ResamplerTaps.rows[row];
}

uint32_t ResamplerInputFrames(uint32_t n, uint32_t rate) {
  return static_cast<uint32_t>(static_cast<uint64_t>(n) * rate / kAnalysisRate);
}

void Resample(const float* input, float* output, uint32_t n, uint32_t rate, uint32_t channels,
              float* state) {
  const uint32_t c = ResamplerInputFrames(n, rate);
  float* x = state + kResamplerHistory;  // x[-1] .. x[-16] is the history
  const float divisor = static_cast<float>(channels);
  for (uint32_t f = 0; f < c; ++f) {
    const float* frame = input + static_cast<size_t>(f) * channels;
    float sum = frame[0];
    for (uint32_t ch = 1; ch < channels; ++ch) sum += frame[ch];
    x[f] = sum / divisor;
  }
  const float* taps = SelectResamplerTaps(rate);
  for (uint32_t j = 0; j < n; ++j) {
    const int32_t p = static_cast<int32_t>(ResamplerInputFrames(j, rate));
    float acc = 0.0f;
    for (int32_t k = 0; k < static_cast<int32_t>(kResamplerTaps); ++k) acc += taps[k] * x[p - k];
    output[j] = acc;
  }
  // The new history is x[c - 16] .. x[c - 1], reaching into the old one when c < 16.
  std::memmove(state, state + c, kResamplerHistory * sizeof(float));
}
