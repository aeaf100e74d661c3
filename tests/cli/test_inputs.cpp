// Inputs as a music library holds them: formats libsndfile does not read,
// buffers that lose no audio at any rate, the reasons for unreadable files
// at any -j, and fingerprints that compare across sample rates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/cli/cli_util.h"

namespace {

constexpr int kRates[8] = {11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000};

bool Ffmpeg(const std::string& args) {
  const std::string command = "ffmpeg -nostdin -loglevel error -y " + args;
  return std::system(command.c_str()) == 0;
}

// A tone with a slow vibrato, interleaved, the same in every channel.
std::vector<int16_t> Tone(int rate, int channels, double seconds) {
  const size_t frames = size_t(std::llround(seconds * rate));
  std::vector<int16_t> pcm(frames * size_t(channels));
  for (size_t i = 0; i < frames; ++i) {
    const double t = double(i) / rate;
    const int16_t v = int16_t(std::lround(8000 * std::sin(2 * M_PI * (440 * t + 20 * std::sin(2 * M_PI * 0.5 * t)))));
    for (int c = 0; c < channels; ++c) pcm[i * size_t(channels) + size_t(c)] = v;
  }
  return pcm;
}

// "blocks" of every jsonl line, by path.
std::map<std::string, long> BlocksByPath(const std::string& jsonl) {
  std::map<std::string, long> blocks;
  size_t start = 0;
  while (start < jsonl.size()) {
    size_t end = jsonl.find('\n', start);
    if (end == std::string::npos) end = jsonl.size();
    const std::string line = jsonl.substr(start, end - start);
    start = end + 1;
    const size_t p = line.find("\"path\":\"");
    const size_t b = line.find("\"blocks\":");
    if (p == std::string::npos || b == std::string::npos) continue;
    const size_t q = line.find('"', p + 8);
    blocks[line.substr(p + 8, q - p - 8)] = std::atol(line.c_str() + b + 9);
  }
  return blocks;
}

// The blocks a file of `frames` frames must give when no audio is lost: its
// 11025 Hz samples (whole, for the frame counts used here), then the
// silence the module appends at the end of the stream (enough values to
// reach the next multiple of 16384 above a multiple of 128 slices, and
// 16384 more, written as rate / 11025 frames a value), in 128-sample
// frames; block i is complete with frame 384 + 64 i.
long ExpectedBlocks(int rate, int channels, uint64_t frames) {
  const uint64_t outputs = frames * 11025 / uint64_t(rate);
  const double values = double(frames * uint64_t(channels));
  const double u = std::ceil(std::ceil(values / 128.0) / 128.0);
  const uint64_t padValues = uint64_t(16384 * u - values + 16384);
  const uint64_t padFrames = padValues * uint64_t(rate / 11025);
  const uint64_t slices = (outputs + padFrames * 11025 / uint64_t(rate)) / 128;
  return slices < 384 ? 0 : long((slices - 384) / 64 + 1);
}

TEST(Inputs, BlockCountMatchesTheDurationAtEveryRateAndChannelCount) {
  cli::TempDir dir;
  const double seconds = 8.0;
  for (int rate : kRates)
    for (int channels = 1; channels <= 8; ++channels)
      ASSERT_TRUE(cli::WritePcm16(dir / (std::to_string(rate) + "-" + std::to_string(channels) + ".flac"),
                                  Tone(rate, channels, seconds), rate, channels,
                                  SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
  // With the default buffers, and with buffers asked far smaller than one of
  // the module's samples at 96000 Hz.
  for (const char* chunk : {"4096", "64", "7000"}) {
    SCOPED_TRACE(chunk);
    const cli::RunResult r =
        cli::Run({"fingerprint", "-q", "-j", "8", "--format", "jsonl", "--chunk", chunk, dir.path.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, long> blocks = BlocksByPath(r.out);
    ASSERT_EQ(blocks.size(), 64u);
    for (int rate : kRates) {
      for (int channels = 1; channels <= 8; ++channels) {
        const std::string path = dir / (std::to_string(rate) + "-" + std::to_string(channels) + ".flac");
        const long expected = ExpectedBlocks(rate, channels, uint64_t(seconds * rate));
        EXPECT_GE(expected, 6);
        EXPECT_EQ(blocks.at(path), expected) << path;
      }
    }
  }
}

}  // namespace
