// Inputs as a music library holds them: formats libsndfile does not read,
// buffers that lose no audio at any rate, the reasons for unreadable files
// at any -j, and fingerprints that compare across sample rates.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_util.h"

namespace {

namespace fs = std::filesystem;

// Eight rates by eight channel counts make the 64 files of the block count test. Keep every rate
// at 11025 or above: ExpectedBlocks divides rate by 11025 in whole numbers, and a lower rate would
// leave it with no padding frames.
constexpr int kRates[8] = {11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000};

// The arguments go through the shell unquoted, so paths in them must hold no spaces or shell
// characters. True only when ffmpeg exits with 0; -y lets it overwrite without asking.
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
    // The inner sine bends the phase, not the pitch directly: the frequency swings by 20 * pi,
    // about 63 Hz, either side of 440 Hz, once every two seconds.
    const int16_t v = int16_t(std::lround(8000 * std::sin(2 * M_PI * (440 * t + 20 * std::sin(2 * M_PI * 0.5 * t)))));
    for (int c = 0; c < channels; ++c) pcm[i * size_t(channels) + size_t(c)] = v;
  }
  return pcm;
}

// "blocks" of every jsonl line, by path.
std::map<std::string, long> BlocksByPath(const std::string& jsonl) {
  // Plain text search, not a JSON parser: 8 and 9 are the lengths of the two keys with their
  // punctuation. Escapes in a path are not undone, lines lacking either key are skipped, and a
  // repeated path keeps its last count.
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
  // For 44100 Hz mono and 352800 frames: 88200 outputs, u = 22, 24032 padding values, 96128
  // padding frames, (88200 + 24032) / 128 = 876 slices, and so (876 - 384) / 64 + 1 = 8 blocks.
  const uint64_t outputs = frames * 11025 / uint64_t(rate);
  const double values = double(frames * uint64_t(channels));
  const double u = std::ceil(std::ceil(values / 128.0) / 128.0);
  const uint64_t padValues = uint64_t(16384 * u - values + 16384);
  // The whole-number division is intended: 96000 / 11025 counts as 8 and 16000 / 11025 as 1. The
  // next line then scales by the exact ratio, so the two do not cancel at such rates.
  const uint64_t padFrames = padValues * uint64_t(rate / 11025);
  const uint64_t slices = (outputs + padFrames * 11025 / uint64_t(rate)) / 128;
  // The test comes first because slices is unsigned and the subtraction would wrap. 384 to 447
  // slices give one block, 448 give two.
  return slices < 384 ? 0 : long((slices - 384) / 64 + 1);
}

TEST(Inputs, BlockCountMatchesTheDurationAtEveryRateAndChannelCount) {
  cli::TempDir dir;
  // Eight seconds is a whole number of frames at each rate and exactly 88200 samples at 11025 Hz,
  // so nothing is rounded away before the padding is added.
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
    // Stops here if a file is missing from the output, before blocks.at below could throw for it.
    ASSERT_EQ(blocks.size(), 64u);
    for (int rate : kRates) {
      for (int channels = 1; channels <= 8; ++channels) {
        const std::string path = dir / (std::to_string(rate) + "-" + std::to_string(channels) + ".flac");
        const long expected = ExpectedBlocks(rate, channels, uint64_t(seconds * rate));
        // Checks the formula itself: 88200 samples without padding make 689 slices and only 5
        // blocks, so 6 shows that the appended silence counts.
        EXPECT_GE(expected, 6);
        EXPECT_EQ(blocks.at(path), expected) << path;
      }
    }
  }
}

// Copies of every shipped clip at five rates, mono and stereo, made with
// libsoxr through ffmpeg, as 16-bit WAV files.
struct RateCopies {
  cli::TempDir dir;
  std::vector<std::string> clips = {"electronic-dance-12s", "orchestral-theme-20s", "piano-greensleeves-12s",
                                    "speech-synthetic-12s"};
  std::vector<int> rates = {8000, 22050, 44100, 48000, 96000};
  // Make writes to these names and the test reads them back, so both must build them here, as in
  // speech-synthetic-12s-8000-2.wav.
  std::string Path(const std::string& clip, int rate, int channels) const {
    return dir / (clip + "-" + std::to_string(rate) + "-" + std::to_string(channels) + ".wav");
  }
  // Makes 4 * 5 * 2 = 40 files and gives up at the first that ffmpeg cannot write.
  bool Make() const {
    for (const std::string& clip : clips)
      for (int rate : rates)
        for (int channels : {1, 2})
          if (!Ffmpeg("-i " + cli::SamplePath(clip + ".ogg") + " -af aresample=resampler=soxr:precision=20 -ar " +
                      std::to_string(rate) + " -ac " + std::to_string(channels) + " -c:a pcm_s16le " +
                      Path(clip, rate, channels)))
            return false;
    return true;
  }
};

double Similarity(const std::string& a, const std::string& b) {
  const cli::RunResult r = cli::Run({"compare", a, b});
  EXPECT_EQ(r.status, 0) << a << " vs " << b << ": " << r.err;
  // Stays -1, outside the range of a wanted match, when the output does not start with the
  // similarity line.
  double s = -1;
  std::sscanf(r.out.c_str(), "similarity: %lf", &s);
  return s;
}

TEST(Inputs, CompareScoresTheSameMusicAlikeAtEveryRate) {
  RateCopies copies;
  ASSERT_TRUE(copies.Make());
  struct Pair {
    std::string a, b;
    bool same;
  };
  // Same-clip pairs always cross two different rates, in each mix of mono and stereo: 4 * 10 * 4 =
  // 160. Different clips add 6 * 3 = 18.
  std::vector<Pair> pairs;
  for (const std::string& clip : copies.clips)
    for (size_t i = 0; i < copies.rates.size(); ++i)
      for (size_t j = i + 1; j < copies.rates.size(); ++j)
        for (int ca : {1, 2})
          for (int cb : {1, 2})
            pairs.push_back({copies.Path(clip, copies.rates[i], ca), copies.Path(clip, copies.rates[j], cb), true});
  for (size_t i = 0; i < copies.clips.size(); ++i)
    for (size_t j = i + 1; j < copies.clips.size(); ++j)
      for (auto [ra, rb] : {std::pair<int, int>{8000, 96000}, {44100, 48000}, {22050, 44100}})
        pairs.push_back({copies.Path(copies.clips[i], ra, 2), copies.Path(copies.clips[j], rb, 1), false});
  // Sized before the threads start, so each worker writes its own element without a lock and
  // nothing is reallocated.
  std::vector<double> scores(pairs.size());
  std::vector<std::thread> workers;
  std::atomic<size_t> next{0};
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      // The atomic increment hands each index to one worker; a worker ends when it draws an index
      // past the last pair.
      for (size_t k = next++; k < pairs.size(); k = next++) scores[k] = Similarity(pairs[k].a, pairs[k].b);
    });
  // The scores may be read only once all workers have finished.
  for (std::thread& w : workers) w.join();
  for (size_t k = 0; k < pairs.size(); ++k) {
    if (pairs[k].same)
      EXPECT_GE(scores[k], 0.95) << pairs[k].a << " vs " << pairs[k].b;
    else
      EXPECT_LT(scores[k], 0.6) << pairs[k].a << " vs " << pairs[k].b;
  }
}

TEST(Inputs, UnreadableFilesGetTheirOwnReasonAtAnyJobs) {
  cli::TempDir dir;
  ASSERT_TRUE(Ffmpeg("-t 8 -i " + cli::SamplePath("piano-greensleeves-12s.ogg") + " -c:a aac " + (dir / "whole.m4a")));
  // A video stream with no sound, for the reason that counts the tracks.
  ASSERT_TRUE(Ffmpeg("-f lavfi -t 2 -i color=c=red:s=32x32:r=5 " + (dir / "picture.mkv")));
  ASSERT_TRUE(cli::WritePcm16(dir / "whole.wav", Tone(44100, 2, 6.0), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  // Both whole files are read once and cut in half below; the halved WAV keeps a header that
  // promises the full length.
  const std::string m4a = cli::ReadFile(dir / "whole.m4a");
  const std::string wav = cli::ReadFile(dir / "whole.wav");
  std::vector<std::string> files;
  for (int copy = 0; copy < 3; ++copy) {
    const std::string n = std::to_string(copy);
    cli::WriteFile(dir / ("text" + n + ".wav"), "plain words, not audio\n");
    cli::WriteFile(dir / ("empty" + n + ".flac"), "");
    cli::WriteFile(dir / ("cut" + n + ".wav"), wav.substr(0, wav.size() / 2));
    cli::WriteFile(dir / ("cut" + n + ".m4a"), m4a.substr(0, m4a.size() / 2));
    cli::WriteFile(dir / ("header" + n + ".aiff"), "FORM\x00\x00\x10\x00AIFFCOMM");
    std::string noise(3000, '\0');
    // A fixed pattern, not random, so every run meets the same bytes: copy 0 starts 0, 138, 25.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919 + copy) % 251);
    cli::WriteFile(dir / ("noise" + n + ".ogg"), noise);
    // The explicit length keeps the zero bytes, which would otherwise end the string.
    cli::WriteFile(dir / ("broken" + n + ".flac"), std::string("fLaC\x00\x00\x00\x22", 8) + noise.substr(0, 40));
    // The missing files are listed but never written. Three copies of eight kinds, and the picture
    // after them, make 25 inputs.
    files.insert(files.end(), {dir / ("text" + n + ".wav"), dir / ("empty" + n + ".flac"), dir / ("cut" + n + ".wav"),
                               dir / ("cut" + n + ".m4a"), dir / ("header" + n + ".aiff"), dir / ("noise" + n + ".ogg"),
                               dir / ("broken" + n + ".flac"), dir / ("missing" + n + ".mp3")});
  }
  files.push_back(dir / "picture.mkv");
  std::vector<std::string> args = {"fingerprint", "-j", "8", "-o", dir / "out"};
  args.insert(args.end(), files.begin(), files.end());
  std::string first;
  // Repeated because a mix-up between threads depends on timing; the first run sets the text that
  // the others must match exactly.
  for (int run = 0; run < 50; ++run) {
    const cli::RunResult r = cli::Run(args);
    ASSERT_EQ(r.status, 1);
    // The per-file lines come in input order whatever the jobs.
    std::string errors;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      if (line.find(": error: ") != std::string::npos) errors += line + "\n";
    if (run == 0) {
      first = errors;
      EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), long(files.size())) << first;
      // This is libsndfile's text for success. It keeps the error of a failed open in one
      // process-wide place, so parallel opens could lose a file's real reason.
      EXPECT_EQ(first.find("No Error"), std::string::npos) << first;
      for (const char* reason : {"not a readable audio file (libsndfile: ", "empty file (0 bytes)", "truncated",
                                 "no such file", "no audio track in the file (1 video track)"})
        EXPECT_NE(first.find(reason), std::string::npos) << reason << "\n" << first;
    } else {
      ASSERT_EQ(errors, first) << "run " << run;
    }
  }
}

}  // namespace
