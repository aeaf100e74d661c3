// FFmpeg decoding: every container and codec the host hands to FFmpeg,
// made from a shipped clip with the ffmpeg program, decodes to the clip's
// length and level; files cut short or damaged fail with a reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/audio/ffmpeg_reader.h"

namespace {

namespace fs = std::filesystem;
using brenn::FfmpegReader;

// Encodes a three-second clip with the ffmpeg program into many containers and codecs, then
// decodes the results through FfmpegReader and checks length, level, sample values, clipping and
// error texts. The suite's set-up writes the shared files into g_dir once, with the 16-bit
// references first because the coded files are made from them. Tests read those files and add
// their own damaged or special ones beside them. DecodeAll is the usual route through the reader,
// gathering its properties, samples and outcome in a Decoded.
constexpr double kSeconds = 3.0;

// Shared by all tests of the suite: set before the first one runs and deleted with its contents
// after the last.
fs::path g_dir;

// True only if the command exits with status 0. The arguments go to the shell as they stand, so
// the caller does any quoting. -y lets a rerun overwrite its output, and -nostdin keeps ffmpeg
// from waiting for input.
bool Ffmpeg(const std::string& args) {
  const std::string command = "ffmpeg -nostdin -loglevel error -y " + args;
  return std::system(command.c_str()) == 0;
}

std::string Sample() { return std::string(BRENN_SAMPLES_DIR) + "/piano-greensleeves-12s.ogg"; }

// The clip's first seconds as ffmpeg input arguments.
std::string Source() { return "-t " + std::to_string(kSeconds) + " -i " + Sample(); }

std::string Bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void Write(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

// The CRC the APE decoder checks: CRC-32 of the output bytes, shifted right once.
uint32_t ApeCrc(size_t zeroBytes) {
  // The register starts at all ones, so the result depends on the number of zero bytes even though
  // their content never changes.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < zeroBytes; ++i) {
    crc ^= 0;
    // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return (~crc) >> 1;
}

// Low byte first, and Put32 puts the low half first, so both write little-endian on any host: 52
// becomes the bytes 52, 0, 0, 0.
void Put16(std::string* s, uint32_t v) {
  s->push_back(char(v & 0xFF));
  s->push_back(char(v >> 8 & 0xFF));
}
void Put32(std::string* s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// No encoder for APE is packaged, so the test writes one by hand: mono
// 16-bit frames flagged as silence, which the decoder fills with zeros.
std::string SilentApe(int rate, uint32_t frames, uint32_t blocksPerFrame, uint32_t finalBlocks) {
  std::string s = "MAC ";
  Put16(&s, 3990);
  Put16(&s, 0);
  // These sizes must match what is appended: the descriptor runs from the magic to the 16 zero
  // bytes, 52 in all, and the header after it takes 24.
  Put32(&s, 52);          // descriptor
  Put32(&s, 24);          // header
  Put32(&s, 4 * frames);  // seek table
  Put32(&s, 0);           // WAV header
  // Size of the audio data: each frame written below is four 32-bit words.
  Put32(&s, 16 * frames);
  Put32(&s, 0);
  Put32(&s, 0);  // WAV tail
  s.append(16, '\0');
  Put16(&s, 2000);  // compression level
  Put16(&s, 32);    // no WAV header stored
  Put32(&s, blocksPerFrame);
  Put32(&s, finalBlocks);
  Put32(&s, frames);
  Put16(&s, 16);
  Put16(&s, 1);
  Put32(&s, uint32_t(rate));
  // The first frame follows the descriptor, header and seek table. With 3 frames that is offset
  // 88, and the table lists 88, 104 and 120.
  const uint32_t first = 52 + 24 + 4 * frames;
  for (uint32_t i = 0; i < frames; ++i) Put32(&s, first + 16 * i);
  for (uint32_t i = 0; i < frames; ++i) {
    // Only the last frame may be shorter, and its check sum has to cover its own length.
    const uint32_t blocks = i + 1 == frames ? finalBlocks : blocksPerFrame;
    // A mono 16-bit block is 2 bytes. ApeCrc's final shift leaves bit 31 clear, so the bit can be
    // set here without losing any of the check sum.
    Put32(&s, 0x80000000u | ApeCrc(size_t(blocks) * 2));
    Put32(&s, 1);  // mono silence
    Put32(&s, 0);
    Put32(&s, 0);
  }
  return s;
}

struct Case {
  const char* name;       // file name; its extension picks the container
  const char* arguments;  // ffmpeg output options
  int channels;
  bool lossless;          // decodes to the 16-bit reference exactly
  bool integer;
};

const Case kCases[] = {
    {"aac.m4a", "-c:a aac -b:a 128k", 2, false, false},
    {"aac-faststart.mp4", "-c:a aac -b:a 128k -movflags +faststart", 2, false, false},
    {"alac.m4a", "-c:a alac -sample_fmt s16p", 2, true, true},
    {"alac24.m4a", "-c:a alac -sample_fmt s32p", 2, false, true},
    {"wavpack.wv", "-c:a wavpack -sample_fmt s16p", 2, true, true},
    {"wavpack-float.wv", "-c:a wavpack -sample_fmt fltp", 2, false, false},
    {"wma.wma", "-c:a wmav2 -b:a 128k", 2, false, false},
    {"vorbis.mka", "-c:a libvorbis -q:a 5", 2, false, false},
    {"flac-6ch.mka", "-c:a flac", 6, true, true},
    {"opus.webm", "-c:a libopus -b:a 128k", 2, false, false},
    {"tta.tta", "-c:a tta", 2, true, true},
    {"ac3.ac3", "-c:a ac3 -b:a 192k", 2, false, false},
};

// Outcome of one decoding. ok turns true only when the end of the file is reached without an
// error; after a failure, error holds the reason and samples keeps what was decoded before it.
struct Decoded {
  bool ok = false;
  std::string error;
  int rate = 0, channels = 0;
  int64_t declared = 0;
  std::vector<int16_t> samples;
  uint64_t clipped = 0;
  bool integer = false;
  std::string format;
};

Decoded DecodeAll(const fs::path& path, int64_t chunkFrames = 1000) {
  Decoded d;
  FfmpegReader reader;
  // A failed open leaves rate, channels and samples at their empty defaults.
  if (!reader.Open(path.string(), &d.error)) return d;
  d.rate = reader.SampleRate();
  d.channels = reader.Channels();
  d.declared = reader.DeclaredFrames();
  d.integer = reader.IntegerSamples();
  d.format = reader.Format();
  // Can only be sized after the open, since the channel count comes from the file.
  std::vector<int16_t> chunk(size_t(chunkFrames) * size_t(d.channels));
  for (;;) {
    const int64_t n = reader.Read(chunk.data(), chunkFrames, &d.error);
    // A negative count is an error and zero is the end of the file. Returning here leaves ok false
    // and clipped unset.
    if (n < 0) return d;
    if (n == 0) break;
    d.samples.insert(d.samples.end(), chunk.begin(), chunk.begin() + n * d.channels);
  }
  d.clipped = reader.ClippedSamples();
  d.ok = true;
  return d;
}

// Root mean square in 16-bit steps. Empty input gives 0, the same as silence, so a check for
// silence needs a length check beside it.
double Rms(const std::vector<int16_t>& s) {
  double sum = 0;
  for (int16_t v : s) sum += double(v) * v;
  return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

class FfmpegReaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's files.
    g_dir = fs::temp_directory_path() / ("brenn-ffmpeg-" + std::to_string(getpid()));
    fs::create_directories(g_dir);
    ASSERT_TRUE(Ffmpeg(Source() + " -c:a pcm_s16le " + (g_dir / "reference.wav").string()));
    ASSERT_TRUE(Ffmpeg(Source() + " -ac 6 -c:a pcm_s16le " + (g_dir / "reference-6ch.wav").string()));
    // Every format from the 16-bit reference, so the lossless ones decode to it exactly.
    for (const Case& c : kCases)
      ASSERT_TRUE(Ffmpeg("-i " + (g_dir / (c.channels == 6 ? "reference-6ch.wav" : "reference.wav")).string() +
                         " " + c.arguments + " " + (g_dir / c.name).string()))
          << c.name;
    // A video file: a small picture track first, the audio second.
    ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=blue:s=64x64:r=10 " + Source() +
                       " -map 0:v -map 1:a -shortest -c:v mpeg4 -c:a aac " + (g_dir / "video.mp4").string()));
    ASSERT_TRUE(Ffmpeg("-f lavfi -t 3 -i color=c=red:s=64x64:r=10 " + (g_dir / "picture-only.mkv").string()));
    // Loud float audio: clipped in the conversion to 16 bits.
    ASSERT_TRUE(Ffmpeg(Source() + " -af volume=12dB -c:a wavpack -sample_fmt fltp " +
                       (g_dir / "loud-float.wv").string()));
    // Two full frames of 73728 blocks and a last one of 10000, 157456 samples in all.
    Write(g_dir / "silence.ape", SilentApe(44100, 3, 73728, 10000));
  }
  static void TearDownTestSuite() {
    // With an error code, a failed removal is ignored instead of throwing out of the tear-down.
    std::error_code ec;
    fs::remove_all(g_dir, ec);
  }
};

TEST_F(FfmpegReaderTest, DecodesEveryFormatToTheClipsLengthAndLevel) {
  const Decoded reference = DecodeAll(g_dir / "reference.wav");
  const Decoded reference6 = DecodeAll(g_dir / "reference-6ch.wav");
  ASSERT_TRUE(reference.ok) << reference.error;
  ASSERT_TRUE(reference6.ok) << reference6.error;
  EXPECT_TRUE(reference.integer);
  // 3 s at 44100 Hz is 132300 frames, or 264600 stereo samples; the assertion also confirms that
  // the clip is long enough.
  const int64_t frames = int64_t(kSeconds * 44100);
  ASSERT_EQ(reference.samples.size(), size_t(frames) * 2);
  std::vector<std::string> names;
  for (const Case& c : kCases) names.push_back(c.name);
  names.push_back("video.mp4");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Stays null for video.mp4, which has no table entry; it is then taken as stereo and checked
    // for level only.
    const Case* c = nullptr;
    for (const Case& k : kCases)
      if (name == k.name) c = &k;
    const Decoded d = DecodeAll(g_dir / name);
    ASSERT_TRUE(d.ok) << d.error;
    const int channels = c ? c->channels : 2;
    EXPECT_EQ(d.channels, channels);
    // Opus decodes at 48 kHz whatever rate went in, so this file alone differs from the clip.
    EXPECT_EQ(d.rate, name == "opus.webm" ? 48000 : 44100);
    EXPECT_FALSE(d.format.empty());
    if (c) {
      EXPECT_EQ(d.integer, c->integer) << d.format;
    }
    // Within an encoder's delay of the clip's length, and of what it declares.
    const double seconds = double(d.samples.size()) / channels / d.rate;
    // 0.05 s is 2205 frames at 44100 Hz.
    EXPECT_NEAR(seconds, kSeconds, 0.05) << d.format;
    // The declared length is compared only when the reader gives a positive one.
    if (d.declared > 0) {
      EXPECT_NEAR(double(d.declared) / d.rate, seconds, 0.05) << d.format;
    }
    const Decoded& ref = channels == 6 ? reference6 : reference;
    if (c && c->lossless) {
      EXPECT_EQ(d.samples, ref.samples) << d.format;
    } else {
      // Lossy codecs and 24-bit sources: the same level within 1 dB.
      EXPECT_NEAR(20 * std::log10(Rms(d.samples) / Rms(ref.samples)), 0.0, 1.0) << d.format;
    }
    EXPECT_EQ(d.clipped, 0u);
  }
}

TEST_F(FfmpegReaderTest, HandWrittenApeDecodesToItsDeclaredLength) {
  const Decoded d = DecodeAll(g_dir / "silence.ape", 4096);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.channels, 1);
  EXPECT_EQ(d.rate, 44100);
  EXPECT_EQ(d.declared, 2 * 73728 + 10000);
  EXPECT_EQ(int64_t(d.samples.size()), d.declared);
  EXPECT_EQ(Rms(d.samples), 0.0);
  // A frame whose check sum does not match its audio is an error.
  std::string bad = Bytes(g_dir / "silence.ape");
  // Skips the descriptor, header, 12-byte seek table and 16-byte first frame to offset 104, the
  // low byte of the second frame's check sum. Flipping one bit there leaves the headers and the
  // first frame intact.
  const size_t secondFrame = 52 + 24 + 12 + 16;
  bad[secondFrame] ^= 0x10;
  Write(g_dir / "bad-crc.ape", bad);
  const Decoded broken = DecodeAll(g_dir / "bad-crc.ape");
  EXPECT_FALSE(broken.ok);
  EXPECT_FALSE(broken.error.empty());
}

TEST_F(FfmpegReaderTest, FloatSamplesAreClippedAndCounted) {
  const Decoded d = DecodeAll(g_dir / "loud-float.wv");
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_FALSE(d.integer);
  EXPECT_GT(d.clipped, 100u);
  size_t atLimits = 0;
  // Counts samples at either limit. There may be more of them than clipped ones, because a value
  // such as 32766.5 rounds to 32767 without being clipped.
  for (int16_t v : d.samples) atLimits += v == 32767 || v == -32768;
  EXPECT_GE(atLimits, d.clipped);
}

TEST_F(FfmpegReaderTest, FloatEdgesRoundAndClipAsEverySource) {
  // Float samples at the rounding and clipping edges, in a lossless float
  // WavPack file: the same 16-bit values as the libsndfile reader gives.
  const struct {
    float sample;
    int16_t expected;
    bool clipped;
  } cases[] = {
      {0.5f / 32768, 1, false},          {-0.5f / 32768, -1, false},       {1.5f / 32768, 2, false},
      {-2.5f / 32768, -3, false},        {32766.5f / 32768, 32767, false}, {-32767.5f / 32768, -32768, false},
      {32767.5f / 32768, 32767, true},   {-32768.5f / 32768, -32768, true}, {1.0f, 32767, true},
      {-1.0f, -32768, false},            {4.0f, 32767, true},             {-4.0f, -32768, true},
      {0.0f, 0, false},                  {-0.0f, 0, false},
  };
  std::string raw;
  for (int repeat = 0; repeat < 64; ++repeat)  // whole vector lanes and a few left over
    for (const auto& c : cases) raw.append(reinterpret_cast<const char*>(&c.sample), sizeof c.sample);
  Write(g_dir / "edges.f32", raw);
  ASSERT_TRUE(Ffmpeg("-f f32le -ar 44100 -ac 1 -i " + (g_dir / "edges.f32").string() + " -c:a wavpack " +
                     (g_dir / "edges.wv").string()));
  // The 14 cases repeated 64 times give 896 samples, read as 333, 333 and 230, so the blocks end
  // in the middle of the pattern.
  const Decoded d = DecodeAll(g_dir / "edges.wv", 333);
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_FALSE(d.integer);
  const size_t n = sizeof cases / sizeof cases[0];
  ASSERT_EQ(d.samples.size(), 64 * n);
  uint64_t clipped = 0;
  for (size_t i = 0; i < d.samples.size(); ++i) {
    EXPECT_EQ(d.samples[i], cases[i % n].expected) << "sample " << i << " = " << cases[i % n].sample;
    // Five of the 14 cases clip, which makes 320 over the whole file.
    clipped += cases[i % n].clipped;
  }
  EXPECT_EQ(d.clipped, clipped);
}

TEST_F(FfmpegReaderTest, ReadDoubleMatchesReadBeforeRounding) {
  // Each read moves its reader forward, so two readers go through the same file in step, one for
  // each sample type.
  FfmpegReader a, b;
  std::string error;
  ASSERT_TRUE(a.Open((g_dir / "alac.m4a").string(), &error)) << error;
  ASSERT_TRUE(b.Open((g_dir / "alac.m4a").string(), &error)) << error;
  std::vector<int16_t> ints(2 * 777);
  std::vector<double> doubles(2 * 777);
  for (;;) {
    const int64_t n = a.Read(ints.data(), 777, &error);
    // Both forms must return the same frame count at every step, including the last one.
    ASSERT_EQ(b.ReadDouble(doubles.data(), 777, &error), n) << error;
    if (n <= 0) break;
    // Exact equality is possible because the source is lossless 16-bit audio: each double is a
    // whole number of steps divided by 32768, with nothing left to round.
    for (int64_t i = 0; i < 2 * n; ++i) ASSERT_EQ(doubles[size_t(i)] * 32768.0, double(ints[size_t(i)]));
  }
}

TEST_F(FfmpegReaderTest, TruncatedAndDamagedFilesFail) {
  // Every format cut in half, and cut a little short at the end.
  std::vector<std::string> names;
  for (const Case& c : kCases) names.push_back(c.name);
  names.push_back("video.mp4");
  names.push_back("silence.ape");
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string whole = Bytes(g_dir / name);
    for (double part : {0.5, 0.9}) {
      // The prefix goes in front, so the extension stays as it was, and the two cuts of a file get
      // separate names, cut-50 and cut-90.
      const fs::path cut = g_dir / ("cut-" + std::to_string(int(part * 100)) + "-" + name);
      Write(cut, whole.substr(0, size_t(double(whole.size()) * part)));
      // The failure may come from the open or from a later read. An MP4 with its index at the
      // front, as +faststart makes it, can still open when cut, so the loss has to be noticed
      // while reading.
      const Decoded d = DecodeAll(cut);
      EXPECT_FALSE(d.ok) << "cut to " << part << ": " << d.samples.size() << " samples, " << d.format;
      EXPECT_FALSE(d.error.empty());
    }
  }
}

TEST_F(FfmpegReaderTest, ReasonsForFilesWithoutAudio) {
  struct Expect {
    std::string file;
    std::string reason;
  };
  // An audio extension on plain text: the reason has to come from the content and not from the
  // name.
  Write(g_dir / "text.m4a", "this is not audio at all, only some words in a file\n");
  Write(g_dir / "empty.wv", "");
  const Expect cases[] = {
      {"picture-only.mkv", "no audio track in the file (1 video track)"},
      {"text.m4a", "not an audio file this program can read (FFmpeg: Invalid data found when processing input"},
      {"empty.wv", "not an audio file this program can read (FFmpeg: "},
      {"missing.m4a", "no such file"},
  };
  for (const Expect& e : cases) {
    const Decoded d = DecodeAll(g_dir / e.file);
    EXPECT_FALSE(d.ok) << e.file;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The reasons that end inside the bracket leave the rest of FFmpeg's own wording open.
    EXPECT_EQ(d.error.rfind(e.reason, 0), 0u) << e.file << ": " << d.error;
  }
}

}  // namespace
