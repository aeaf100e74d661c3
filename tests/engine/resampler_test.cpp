#include "engine/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/session.h"
#include "engine_test_util.h"

namespace {

using enginetest::Make;

TEST(ResamplerTaps, EachRateUsesItsOwnSymmetricUnitGainRow) {
  struct Case {
    uint32_t rate;
    float tap0;
    float tap7;
  };
  const Case cases[] = {
      {11025, 0.0019678785f, 0.6221596f},   {16000, 0.0028132363f, 0.5221795f},
      {22050, -0.003243005f, 0.41313526f},  {24000, -0.0012995704f, 0.3837257f},
      {32000, 0.0029786862f, 0.2955256f},   {44100, -0.0027547646f, 0.22073704f},
      {48000, -0.0033806607f, 0.20565556f}, {96000, 0.0029717484f, 0.14163679f},
  };
  for (const Case& c : cases) {
    const float* taps = SelectResamplerTaps(c.rate);
    EXPECT_EQ(taps[0], c.tap0) << c.rate;
    EXPECT_EQ(taps[7], c.tap7) << c.rate;
    double sum = 0.0;
    for (uint32_t k = 0; k < kResamplerTaps; ++k) {
      EXPECT_EQ(taps[k], taps[kResamplerTaps - 1 - k]) << c.rate << " tap " << k;
      sum += taps[k];
    }
    EXPECT_NEAR(sum, 1.0, 2e-6) << c.rate;
  }
  // Between the listed rates the next higher row serves; above 48000 the last.
  EXPECT_EQ(SelectResamplerTaps(12000), SelectResamplerTaps(16000));
  EXPECT_EQ(SelectResamplerTaps(48001), SelectResamplerTaps(96000));
}

TEST(Resample, ConstantInputAt11025RampsUpThroughTheTapsAndSettles) {
  float state[kResamplerStateSize] = {};
  std::vector<float> input(128, 1000.0f);
  float out[128];
  Resample(input.data(), out, 128, 11025, 1, state);
  const float* taps = SelectResamplerTaps(11025);
  // While the zero history is in the window only the first j + 1 taps see input.
  for (uint32_t j = 0; j < 15; ++j) {
    float expected = 0.0f;
    for (uint32_t k = 0; k <= j; ++k) expected += taps[k] * 1000.0f;
    EXPECT_EQ(out[j], expected) << j;
  }
  for (uint32_t j = 15; j < 128; ++j) EXPECT_NEAR(out[j], 1000.0f, 2e-3f) << j;
  // The history carries over: the next call is settled from its first sample.
  Resample(input.data(), out, 128, 11025, 1, state);
  EXPECT_NEAR(out[0], 1000.0f, 2e-3f);
  EXPECT_EQ(out[0], out[127]);
}

TEST(Resample, MixesChannelsInOrderAndDividesByTheirCount) {
  float state[kResamplerStateSize] = {};
  // 11025 Hz: 16 outputs consume 16 frames, which become the whole history.
  std::vector<float> stereo, three;
  for (int f = 0; f < 16; ++f) {
    stereo.insert(stereo.end(), {3.0f, 4.0f + f});
    three.insert(three.end(), {1.0f, 2.0f, 4.0f + f});
  }
  float out[16];
  Resample(stereo.data(), out, 16, 11025, 2, state);
  for (int f = 0; f < 16; ++f) EXPECT_EQ(state[f], (3.0f + (4.0f + f)) / 2.0f) << f;
  Resample(three.data(), out, 16, 11025, 3, state);
  for (int f = 0; f < 16; ++f) EXPECT_EQ(state[f], ((1.0f + 2.0f) + (4.0f + f)) / 3.0f) << f;
}

TEST(Resample, At96000OneSliceConsumes1114FramesAndNoMore) {
  float state[kResamplerStateSize] = {};
  std::vector<float> input(1115);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i);
  input[1114] = std::numeric_limits<float>::quiet_NaN();  // the first frame it must not read
  float out[128];
  Resample(input.data(), out, 128, 96000, 1, state);
  for (float v : out) EXPECT_TRUE(std::isfinite(v));
  for (int k = 0; k < 16; ++k) EXPECT_EQ(state[k], static_cast<float>(1098 + k));
  EXPECT_EQ(ResamplerInputFrames(128, 96000), 1114u);
}

TEST(Resample, ShortCallKeepsTheOlderHistoryBehindItsFrames) {
  float state[kResamplerStateSize] = {};
  for (int k = 0; k < 16; ++k) state[k] = static_cast<float>(100 + k);
  const float input[3] = {1.0f, 2.0f, 3.0f};
  float out[3];
  Resample(input, out, 3, 11025, 1, state);
  for (int k = 0; k < 13; ++k) EXPECT_EQ(state[k], static_cast<float>(103 + k));
  EXPECT_EQ(state[13], 1.0f);
  EXPECT_EQ(state[15], 3.0f);
}

// Channel counts of the mixes: the vector forms' own cases (mono, stereo,
// counts with exact reciprocals, others) and the most a host file can carry.
const uint32_t kChannelCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 255};

// Every vector level against the plain form: random frames (int16 values,
// arbitrary finite floats and subnormals), every rate, every channel count
// above, slices of 128 and short calls, the history carried from call to
// call. Bits must match.
TEST(Resample, VectorPathsMatchThePlainFormBitForBit) {
  std::vector<SimdLevel> levels = {kSimdSse2};
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (__builtin_cpu_supports("avx2")) levels.push_back(kSimdAvx2);
#endif
  std::mt19937 random(20261222);
  auto value = [&random](uint32_t kind) {
    if (kind == 0) return static_cast<float>(static_cast<int16_t>(random()));
    uint32_t bits = static_cast<uint32_t>(random());
    if (kind == 2) bits &= 0x807FFFFFu;  // subnormal or zero
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return std::isfinite(v) ? v : 1.0f;
  };
  const uint32_t rates[] = {11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
  const uint32_t counts[] = {128, 1, 3, 7, 8, 9, 15, 16, 17, 100, 127, 128};
  for (uint32_t rate : rates) {
    for (uint32_t channels : kChannelCounts) {
      for (uint32_t kind = 0; kind < 3; ++kind) {
        std::vector<float> reference(kResamplerStateSize, 0.0f);
        std::vector<std::vector<float>> states(levels.size(), reference);
        for (uint32_t n : counts) {
          std::vector<float> input(ResamplerInputFrames(n, rate) * channels);
          for (float& v : input) v = value(kind);
          float expected[128], actual[128];
          Resample(input.data(), expected, n, rate, channels, reference.data(), kSimdScalar);
          for (size_t l = 0; l < levels.size(); ++l) {
            Resample(input.data(), actual, n, rate, channels, states[l].data(), levels[l]);
            ASSERT_EQ(std::memcmp(expected, actual, n * sizeof(float)), 0)
                << "level " << levels[l] << " rate " << rate << " channels " << channels
                << " kind " << kind << " n " << n;
            ASSERT_EQ(std::memcmp(reference.data(), states[l].data(),
                                  kResamplerHistory * sizeof(float)),
                      0)
                << "history, level " << levels[l] << " rate " << rate << " n " << n;
          }
        }
      }
    }
  }
}

// The mix of host buffers: 16-bit samples and floats at an odd byte offset,
// from frames inside the buffer, every channel count above, counts that leave
// tails, the buffer ending with the last frame mixed;
// every vector level against the plain form, bit for bit.
TEST(MixFrames, VectorPathsMatchThePlainFormOnSamplesAndFloats) {
  std::vector<SimdLevel> levels = {kSimdSse2};
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (__builtin_cpu_supports("avx2")) levels.push_back(kSimdAvx2);
#endif
  std::mt19937 random(7);
  const uint32_t counts[] = {1, 3, 4, 7, 8, 9, 16, 23, 512, 1114};
  for (uint32_t bytesPerValue : {2u, 4u}) {
    for (uint32_t channels : kChannelCounts) {
      for (uint32_t count : counts) {
        const uint64_t first = random() % 5;
        std::vector<uint8_t> buffer(1 + (first + count) * channels * bytesPerValue);
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(random());
        if (bytesPerValue == 4) {  // finite floats of every magnitude, subnormals included
          for (size_t i = 1; i + 4 <= buffer.size(); i += 4) {
            if ((buffer[i + 3] & 0x7F) == 0x7F) buffer[i + 3] ^= 0x01;
          }
        }
        const uint8_t* bytes = buffer.data() + 1;  // no alignment
        std::vector<float> expected(count), actual(count);
        MixFrames(bytes, bytesPerValue, first, count, channels, expected.data(), kSimdScalar);
        for (SimdLevel level : levels) {
          MixFrames(bytes, bytesPerValue, first, count, channels, actual.data(), level);
          ASSERT_EQ(std::memcmp(expected.data(), actual.data(), count * sizeof(float)), 0)
              << "level " << level << " bytes " << bytesPerValue << " channels " << channels
              << " count " << count;
        }
      }
    }
  }
  // Each frame: channels added in order, then divided; silence is +0.
  const int16_t stereo[4] = {3, -8, 32767, 32767};
  float mono[2];
  MixFrames(reinterpret_cast<const uint8_t*>(stereo), 2, 0, 2, 2, mono, kSimdScalar);
  EXPECT_EQ(mono[0], -2.5f);
  EXPECT_EQ(mono[1], 32767.0f);
  for (SimdLevel level : {kSimdScalar, kSimdSse2}) {
    float silence[9];
    std::memset(silence, 0xFF, sizeof silence);
    MixFrames(nullptr, 2, 0, 9, 3, silence, level);
    for (float v : silence) EXPECT_TRUE(v == 0.0f && !std::signbit(v));
  }
}

// Resampling straight from host buffers as a session does: 16-bit samples
// and floats at an odd byte offset, from frames inside the buffer, silence,
// every rate, mono, stereo and three channels, slices of 128 and short calls,
// the history carried from call to call; every level against the plain form.
TEST(ResampleFrames, VectorPathsMatchThePlainFormOnHostBuffers) {
  std::vector<SimdLevel> levels = {kSimdSse2};
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (__builtin_cpu_supports("avx2")) levels.push_back(kSimdAvx2);
#endif
  std::mt19937 random(11);
  const uint32_t rates[] = {11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
  const uint32_t counts[] = {128, 4, 8, 12, 1, 16, 20, 100, 128, 64, 127, 128};
  for (uint32_t rate : rates) {
    for (uint32_t channels : {1u, 2u, 3u}) {
      for (uint32_t bytesPerValue : {2u, 4u, 0u}) {  // 0: silence
        std::vector<float> reference(kResamplerStateSize, 0.0f);
        std::vector<std::vector<float>> states(levels.size(), reference);
        for (uint32_t n : counts) {
          const uint32_t size = bytesPerValue == 0 ? 2 : bytesPerValue;
          const uint64_t first = random() % 5;
          const uint64_t frames = first + ResamplerInputFrames(n, rate);
          std::vector<uint8_t> buffer(1 + frames * channels * size);
          for (uint8_t& b : buffer) b = static_cast<uint8_t>(random());
          if (bytesPerValue == 4) {  // finite floats
            for (size_t i = 1; i + 4 <= buffer.size(); i += 4) {
              if ((buffer[i + 3] & 0x7F) == 0x7F) buffer[i + 3] ^= 0x01;
            }
          } else if (bytesPerValue == 2) {
            // Half the values at a limit, so that stereo sums reach -65536 and 65534.
            const int16_t limits[] = {-32768, 32767, 0, -1};
            for (size_t i = 1; i + 2 <= buffer.size(); i += 2) {
              if (random() % 2 == 0) std::memcpy(&buffer[i], &limits[random() % 4], sizeof(int16_t));
            }
          }
          const uint8_t* bytes = bytesPerValue == 0 ? nullptr : buffer.data() + 1;
          float expected[128], actual[128];
          ResampleFrames(bytes, size, first, channels, reference.data(), expected, n, rate,
                         kSimdScalar);
          for (size_t l = 0; l < levels.size(); ++l) {
            ResampleFrames(bytes, size, first, channels, states[l].data(), actual, n, rate,
                           levels[l]);
            ASSERT_EQ(std::memcmp(expected, actual, n * sizeof(float)), 0)
                << "level " << levels[l] << " rate " << rate << " channels " << channels
                << " bytes " << bytesPerValue << " n " << n;
            ASSERT_EQ(std::memcmp(reference.data(), states[l].data(),
                                  kResamplerHistory * sizeof(float)),
                      0)
                << "history, level " << levels[l] << " rate " << rate << " channels "
                << channels << " bytes " << bytesPerValue << " n " << n;
          }
        }
      }
    }
  }
}

// Sessions at every vector level fed the same buffers, of awkward sizes
// (1 byte, an odd count, one sample frame, a frame and a byte short of two,
// 4096 bytes, one slice's frames and a byte, then the whole rest at once),
// 16-bit samples and floats, every rate, one to three channels: after every
// write the resampled samples, the history and the frame driver's state match
// the plain form's.
TEST(Ingest, EveryLevelMatchesThePlainFormWhateverTheWriteSizes) {
  std::vector<SimdLevel> levels = {kSimdScalar, kSimdSse2};
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (__builtin_cpu_supports("avx2")) levels.push_back(kSimdAvx2);
#endif
  std::mt19937 random(23);
  const uint32_t rates[] = {11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
  for (uint32_t rate : rates) {
    for (uint32_t channels : {1u, 2u, 3u}) {
      for (int32_t kind : {kInputInt16, kInputFloat32}) {
        const uint32_t valueBytes = kind == kInputInt16 ? 2 : 4;
        const uint32_t frameBytes = valueBytes * channels;
        // 0.4 s of noise. The odd-sized writes leave later values at any byte
        // offset, so every byte of the floats is one of 0x38 .. 0x47 and
        // 0xB8 .. 0xC7: any four bytes in a row are then a float of either
        // sign between 2^-15 and 2^17.
        std::vector<uint8_t> pcm(static_cast<size_t>(rate) * 2 / 5 * frameBytes);
        for (uint8_t& b : pcm) {
          const auto v = static_cast<uint8_t>(random());
          b = kind == kInputInt16 ? v : static_cast<uint8_t>(0x38 + (v & 0x0F) + (v & 0x80));
        }
        const uint32_t sliceFrames = ResamplerInputFrames(kHop, rate);
        const uint32_t sizes[] = {1, 3, frameBytes, 2 * frameBytes - 1, 4096, 7,
                                  sliceFrames * frameBytes + 1};
        std::vector<enginetest::ExtractorPtr> sessions;
        for (SimdLevel level : levels) {
          sessions.push_back(Make(rate, channels, kind));
          ASSERT_TRUE(sessions.back());
          sessions.back()->session->simd = level;
        }
        size_t offset = 0;
        for (size_t w = 0; offset < pcm.size(); ++w) {
          const size_t size =
              w < std::size(sizes) ? std::min<size_t>(sizes[w], pcm.size() - offset)
                                   : pcm.size() - offset;
          for (auto& e : sessions) {
            ASSERT_EQ(WriteAudio(e.get(), pcm.data() + offset, static_cast<uint32_t>(size)),
                      kEngineOk);
          }
          const ExtractorSession* plain = sessions[0]->session;
          for (size_t l = 1; l < sessions.size(); ++l) {
            const ExtractorSession* s = sessions[l]->session;
            const std::string where = "level " + std::to_string(levels[l]) + " rate " +
                                      std::to_string(rate) + " channels " +
                                      std::to_string(channels) + " kind " +
                                      std::to_string(kind) + " write " + std::to_string(w);
            ASSERT_EQ(s->sliceFill, plain->sliceFill) << where;
            // The frame driver's state: the frames analysed and the newest
            // level-normalised samples, which the last slices were turned into.
            ASSERT_EQ(std::memcmp(&s->core->driver, &plain->core->driver,
                                  sizeof(FrameDriverState)),
                      0)
                << where;
            ASSERT_EQ(std::memcmp(s->sliceBuffer, plain->sliceBuffer, sizeof s->sliceBuffer), 0)
                << where;
            ASSERT_EQ(std::memcmp(s->resamplerState, plain->resamplerState,
                                  kResamplerHistory * sizeof(float)),
                      0)
                << where;
          }
          offset += size;
        }
      }
    }
  }
}

// Resampled samples of one written buffer, seen as slice fill and frames.
TEST(Ingest, OutputCountsPerBuffer) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint32_t channels;
    std::vector<uint32_t> writes;  // bytes per WriteAudio call
    uint32_t frames;
    uint32_t sliceFill;
    int32_t kind = kInputInt16;
  };
  const Case cases[] = {
      // 4096 bytes are 1024 stereo frames of 16-bit values but 512 of floats.
      {"44100 stereo 4096 bytes 16-bit: two slices", 44100, 2, {4096}, 2, 0},
      {"44100 stereo 4096 bytes float: one slice", 44100, 2, {4096}, 1, 0, kInputFloat32},
      {"48000 mono 557 frames", 48000, 1, {1114}, 0, 127},
      {"48000 mono 558 frames", 48000, 1, {1116}, 1, 0},
      // Left-over frames of each buffer are dropped: two halves give one less.
      {"48000 mono 557 + 557 frames", 48000, 1, {1114, 1114}, 1, 126},
      {"48000 mono 1114 frames", 48000, 1, {2228}, 1, 127},
      {"1 byte", 11025, 1, {1}, 0, 0},
      {"3 bytes: one value", 11025, 1, {3}, 0, 1},
      {"stereo odd value ignored", 11025, 2, {6}, 0, 1},
      {"1 s at 11025", 11025, 1, {22050}, 86, 17},
      {"1 s at 16000", 16000, 1, {32000}, 86, 17},
      {"1 s at 22050 stereo", 22050, 2, {88200}, 86, 17},
      {"1 s at 24000", 24000, 1, {48000}, 86, 17},
      {"1 s at 32000", 32000, 1, {64000}, 86, 17},
      {"1 s at 44100 6 channels", 44100, 6, {529200}, 86, 17},
      {"1 s at 96000", 96000, 1, {192000}, 86, 17},
  };
  for (const Case& c : cases) {
    auto e = Make(c.rate, c.channels, c.kind);
    ASSERT_TRUE(e) << c.name;
    uint32_t total = 0;
    for (uint32_t bytes : c.writes) total += bytes;
    std::vector<uint8_t> pcm(total, 0);
    uint32_t offset = 0;
    for (uint32_t bytes : c.writes) {
      EXPECT_EQ(WriteAudio(e.get(), pcm.data() + offset, bytes), kEngineOk) << c.name;
      offset += bytes;
    }
    EXPECT_EQ(e->session->core->driver.frameCount, c.frames) << c.name;
    EXPECT_EQ(e->session->sliceFill, c.sliceFill) << c.name;
    EXPECT_EQ(e->session->inputValueCount, total / (c.kind == kInputInt16 ? 2 : 4)) << c.name;
  }
}

}  // namespace
