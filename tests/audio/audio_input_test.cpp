// The audio reader's conversion to 16 bits: float samples are rounded half
// away from zero (as lround) and clipped, integer samples keep their top 16
// bits, whatever the values, in every refill.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host/audio/audio_input.h"
#include "tests/cli/cli_util.h"

namespace {

// Writes WAV and AIFF files with libsndfile, reads them back through AudioReader and compares each
// 16-bit sample and the clip count with values worked out in the test. ReadAll drains a reader in
// blocks of a chosen number of frames, which lets the integer test move the block boundaries. A
// failed read ends its loop just as the end of the file does, so callers compare the sample count
// before looking at values.
std::vector<int16_t> ReadAll(const std::string& path, brenn::AudioReader* reader, int64_t frames = 1000) {
  std::string error;
  EXPECT_TRUE(reader->Open(path, false, &error)) << error;
  const size_t channels = size_t(reader->Channels());
  std::vector<int16_t> out, buffer(size_t(frames) * channels);
  for (int64_t n; (n = reader->Read(buffer.data(), frames, &error)) > 0;)
    out.insert(out.end(), buffer.begin(), buffer.begin() + n * long(channels));
  return out;
}

TEST(AudioInput, FloatSamplesRoundHalfAwayFromZeroAndClip) {
  std::vector<double> samples;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // The values are in 16-bit steps, at and just beside each rounding and clipping limit.
  // 0.49999999999999994 is the largest double below one half: adding 0.5 and flooring would give
  // 1, while lround gives 0.
  const double kEdges[] = {0.5, -0.5, 0.49999999999999994, -0.49999999999999994, 1.5, -1.5, 2.5,
                           32766.5, -32767.5, 32767.49999999999, 32767.5, -32768.5, -32768.49999999999,
                           1e9, -1e9, 0.0, -0.0, nan, inf, -inf, -32767.50000000001, 3e-320};
  // The edges at the start, in the vector lanes; the last three samples in
  // the plain form, which takes the few that are left over.
  for (double e : kEdges) samples.push_back(e / 32768.0);
  // The sine peaks at 1.2 times full scale, so this stretch holds clipped and unclipped samples on
  // both sides.
  for (int i = 0; i < 20000; ++i) samples.push_back(std::sin(i * 0.37) * 1.2 + (i % 7) * 1e-6);
  while (samples.size() % 4 != 0) samples.push_back(0.25);
  // The 22 edges and 20000 sines are padded by 2 to 20024, a multiple of 4; these three make 20027
  // and leave a remainder of 3.
  for (double e : {nan, -32768.5, 32767.5}) samples.push_back(e / 32768.0);
  cli::TempDir dir;
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE;
  SNDFILE* f = sf_open((dir / "edges.wav").c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(sf_writef_double(f, samples.data(), sf_count_t(samples.size())), sf_count_t(samples.size()));
  sf_close(f);

  brenn::AudioReader reader;
  const std::vector<int16_t> got = ReadAll(dir / "edges.wav", &reader);
  ASSERT_EQ(got.size(), samples.size());
  uint64_t clipped = 0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double v = samples[i] * 32768.0;
    long expected;
    // NaN has to be tested first, because the negated comparison below is true for it and would
    // expect 32767. It reads as 0 and counts as clipped.
    if (std::isnan(v)) {
      expected = 0, ++clipped;
    } else if (!(v < 32767.5)) {
      // From 32767.5 up, rounding would give 32768, which does not fit in 16 bits.
      expected = 32767, ++clipped;
    } else if (v <= -32768.5) {
      // -32768.5 would round to -32769 and is clipped, whereas -32768.49999999999 rounds to -32768
      // and is not counted.
      expected = -32768, ++clipped;
    } else {
      expected = std::lround(v);
    }
    ASSERT_EQ(got[i], expected) << "sample " << i << " = " << v;
  }
  EXPECT_EQ(reader.ClippedSamples(), clipped);
}

TEST(AudioInput, IntegerSamplesKeepTheirTopBits) {
  std::vector<int32_t> samples = {INT32_MIN, INT32_MAX & ~0xFF, -256};
  // The low byte is cleared, so every sample fits in 24 bits and the 24-bit and 32-bit files hold
  // equal values.
  for (int64_t i = 0; i < 30000; ++i) samples.push_back(int32_t((i * 2654435761ll) & 0xFFFFFF00));
  // Keeps whole three-channel frames: 30003 samples make 10001 frames.
  samples.resize(samples.size() / 3 * 3);
  struct Case {
    const char* name;
    int format;
    int bits;  // what the file keeps of each sample
  } cases[] = {
      {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8},   {"s8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8, 8},
      {"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16}, {"s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 24},
      {"s32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32, 32},
  };
  cli::TempDir dir;
  for (const Case& c : cases) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 3;
    info.format = c.format;
    SNDFILE* f = sf_open((dir / c.name).c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << c.name;
    ASSERT_EQ(sf_writef_int(f, samples.data(), sf_count_t(samples.size() / 3)), sf_count_t(samples.size() / 3));
    sf_close(f);
    // Buffers of one frame, of less and more than one refill, and of the whole file.
    for (int64_t frames : {int64_t(1), int64_t(1000), int64_t(5000), int64_t(samples.size())}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(frames) + " frames a read");
      brenn::AudioReader reader;
      const std::vector<int16_t> got = ReadAll(dir / c.name, &reader, frames);
      ASSERT_EQ(got.size(), samples.size());
      // Masks the bits the file format drops. For 8 bits this is 0xFF000000, so -256 (0xFFFFFF00)
      // is expected back as 0xFF00, again -256; a 16-bit file gives 0xFFFF, which is -1. Low bits
      // are cut off, not rounded.
      const uint32_t kept = c.bits == 32 ? ~0u : ~((1u << (32 - c.bits)) - 1);
      for (size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ(got[i], int16_t(int32_t(uint32_t(samples[i]) & kept) >> 16)) << i;
      EXPECT_EQ(reader.ClippedSamples(), 0u);
    }
  }
}

}  // namespace
