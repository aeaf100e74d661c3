// Decoding ahead on a second thread hands out exactly the audio the reader
// gives, at any slab size, with the reader's reason when a file fails; and
// a file fingerprinted with and without it gives the same document.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "host/audio/audio_input.h"
#include "host/module_host.h"
#include "host/audio/read_ahead.h"
#include "tests/cli/cli_util.h"

namespace {

// Decodes the same file in two ways and compares the results: Direct calls the reader itself and
// Ahead goes through brenn::ReadAhead, and both gather samples, a failure flag and the error text
// in an Audio. Tone makes the PCM that the tests write to a temporary folder as WAV or FLAC, whole
// or cut short. Other tests leave the reading early, run it in a child process held to a limit of
// one process, or compare whole documents from FingerprintAudioFile with their times taken out.
struct Audio {
  std::vector<int16_t> samples;
  bool failed = false;
  std::string error;
};

// The whole file through Read in buffers of 1000 frames.
Audio Direct(const std::string& path) {
  Audio a;
  brenn::AudioReader reader;
  EXPECT_TRUE(reader.Open(path, true, &a.error)) << a.error;
  const size_t channels = size_t(reader.Channels());
  std::vector<int16_t> buffer(1000 * channels);
  // Read gives the number of frames, 0 at the end and a negative number on failure, so the samples
  // read before a failure are kept.
  for (int64_t n; (n = reader.Read(buffer.data(), 1000, &a.error)) != 0;) {
    if (n < 0) {
      a.failed = true;
      break;
    }
    // n counts frames while the buffer holds interleaved samples: 1000 stereo frames are 2000
    // values. A short last read copies only the part it filled.
    a.samples.insert(a.samples.end(), buffer.begin(), buffer.begin() + n * long(channels));
  }
  return a;
}

Audio Ahead(const std::string& path, int64_t slabFrames, int slabs) {
  Audio a;
  brenn::AudioReader reader;
  EXPECT_TRUE(reader.Open(path, true, &a.error)) << a.error;
  const size_t channels = size_t(reader.Channels());
  // Declared after the reader, so it is destroyed first, while the reader it was given still
  // exists.
  brenn::ReadAhead ahead(&reader, slabFrames, slabs);
  const int16_t* samples = nullptr;
  int64_t input = 0, lastInput = 0;
  for (int64_t n; (n = ahead.Next(&samples, &input, &a.error)) != 0;) {
    if (n < 0) {
      a.failed = true;
      // The failure stays: every later call reports it again.
      std::string again;
      EXPECT_EQ(ahead.Next(&samples, &input, &again), -1);
      EXPECT_EQ(again, a.error);
      break;
    }
    EXPECT_TRUE(n == slabFrames || a.samples.empty() || n < slabFrames);
    // The input position may stand still between two slabs but may not go back.
    EXPECT_GE(input, lastInput);
    lastInput = input;
    a.samples.insert(a.samples.end(), samples, samples + n * long(channels));
  }
  // After a failure the loop has already checked that the result repeats, so only a clean end is
  // asked again here.
  if (!a.failed) {
    EXPECT_EQ(ahead.Next(&samples, &input, &a.error), 0);  // the end stays the end
  }
  return a;
}

std::vector<int16_t> Tone(int rate, int channels, double seconds) {
  std::vector<int16_t> pcm(size_t(rate * seconds) * size_t(channels));
  // Channel c runs at c + 1 times the base frequency, so swapped or shifted channels would change
  // the samples. In stereo, i = 5 is frame 2 of channel 1 and takes the sine of 2 * 0.031 * 2.
  for (size_t i = 0; i < pcm.size(); ++i)
    pcm[i] = int16_t(9000 * std::sin(double(i / size_t(channels)) * 0.031 * double(1 + i % size_t(channels))));
  return pcm;
}

TEST(ReadAhead, HandsOutTheReadersAudioAtAnySlabSize) {
  cli::TempDir dir;
  struct File {
    std::string name;
    int rate, channels, format;
  } files[] = {
      {"s16.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16},  // read straight into the slabs
      {"s24.flac", 48000, 3, SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
      {"f32.wav", 22050, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"s16-37k.wav", 37000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16},  // resampled to 44100
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.name);
    ASSERT_TRUE(cli::WritePcm16(dir / f.name, Tone(f.rate, f.channels, 0.6), f.rate, f.channels, f.format));
    const Audio direct = Direct(dir / f.name);
    ASSERT_FALSE(direct.failed) << direct.error;
    // Without this, two empty results would count as equal below.
    ASSERT_FALSE(direct.samples.empty());
    // A slab of one frame, a few slabs of odd sizes, and one larger than the file.
    for (const auto& [frames, slabs] : {std::pair<int64_t, int>{1, 2}, {997, 3}, {4096, 2}, {1 << 20, 4}}) {
      const Audio ahead = Ahead(dir / f.name, frames, slabs);
      EXPECT_FALSE(ahead.failed) << ahead.error;
      EXPECT_EQ(ahead.samples, direct.samples) << frames << " frames a slab";
    }
  }
}

TEST(ReadAhead, AFileThatFailsFailsWithTheReadersReason) {
  cli::TempDir dir;
  ASSERT_TRUE(cli::WritePcm16(dir / "whole.flac", Tone(44100, 2, 6.0), 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
  const std::string whole = cli::ReadFile(dir / "whole.flac");
  // The first half of the bytes keeps the header, so the file still opens and the failure comes
  // from reading.
  cli::WriteFile(dir / "cut.flac", whole.substr(0, whole.size() / 2));
  const Audio direct = Direct(dir / "cut.flac");
  ASSERT_TRUE(direct.failed);
  EXPECT_FALSE(direct.error.empty());
  for (int64_t frames : {1000, 4096, 65536}) {
    const Audio ahead = Ahead(dir / "cut.flac", frames, 3);
    EXPECT_TRUE(ahead.failed);
    EXPECT_EQ(ahead.error, direct.error);
    // What came before the failure is the file's audio.
    const size_t common = std::min(ahead.samples.size(), direct.samples.size());
    // The two ways may stop at different lengths, as they read in pieces of different sizes, so
    // only the shared beginning is compared. It must not be empty, or the comparison below would
    // pass on nothing.
    EXPECT_GT(common, 0u);
    EXPECT_TRUE(std::equal(ahead.samples.begin(), ahead.samples.begin() + long(common), direct.samples.begin()));
  }
}

TEST(ReadAhead, LeftEarlyTheReadingThreadStops) {
  cli::TempDir dir;
  ASSERT_TRUE(cli::WritePcm16(dir / "long.wav", Tone(44100, 2, 30.0), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  // With 0 the object goes away without a single call to Next. With 5, only 5000 of the 1323000
  // frames have been taken.
  for (int taken : {0, 1, 5}) {
    brenn::AudioReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(dir / "long.wav", true, &error)) << error;
    brenn::ReadAhead ahead(&reader, 1000, 3);
    const int16_t* samples = nullptr;
    int64_t input = 0;
    for (int k = 0; k < taken; ++k) ASSERT_EQ(ahead.Next(&samples, &input, &error), 1000);
  }  // each destructor returns with the file far from read
}

TEST(ReadAhead, WithoutAThreadToBeHadTheCallerReadsTheSameAudio) {
  cli::TempDir dir;
  ASSERT_TRUE(cli::WritePcm16(dir / "tone.wav", Tone(44100, 2, 3.0), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  ASSERT_TRUE(cli::WritePcm16(dir / "whole.flac", Tone(44100, 2, 6.0), 44100, 2, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
  const std::string whole = cli::ReadFile(dir / "whole.flac");
  cli::WriteFile(dir / "cut.flac", whole.substr(0, whole.size() / 2));
  // Decoded before the fork, so the child finds the expected audio in its copy of the memory.
  const Audio tone = Direct(dir / "tone.wav"), cut = Direct(dir / "cut.flac");
  // The empty name stands for the folder itself, which needs the execute permission before another
  // user can open the files inside.
  for (const char* name : {"", "tone.wav", "cut.flac"})
    std::filesystem::permissions(dir / name, std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
  // A child that may start no thread (root, not held to the limit, first
  // becomes nobody); its status: 0 the same audio, 1 other audio, 77 no
  // limit to be had.
  const pid_t pid = fork();
  if (pid == 0) {
    // The group changes first, because after setuid the process would no longer have the right to
    // change it.
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(77);
    // The limit counts the threads of the user, and the child itself already makes one, so a
    // further thread is refused.
    const rlimit none{1, 1};
    if (setrlimit(RLIMIT_NPROC, &none) != 0) _exit(77);
    bool same = true;
    try {
      for (int64_t frames : {1, 997, 1 << 20}) {
        const Audio a = Ahead(dir / "tone.wav", frames, 3), b = Ahead(dir / "cut.flac", frames, 3);
        // The cut file is held to the reader's error text only; its samples are not compared here.
        same = same && !a.failed && a.samples == tone.samples && b.failed && b.error == cut.error;
      }
    } catch (...) {
      // An exception must not leave this block, or the child would go on running the rest of the
      // tests as a second copy of the parent.
      _exit(1);
    }
    // Failed expectations inside Ahead are recorded only in the child's memory, so they have to be
    // carried out in the status. _exit skips the exit handlers and buffered output inherited from
    // the parent.
    _exit(same && !::testing::Test::HasFailure() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal becomes 128 plus its number, such as 139 for signal 11, which cannot be
  // taken for 0 or 77.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (code == 77) GTEST_SKIP() << "no process limit can be set here";
  EXPECT_EQ(code, 0);
}

TEST(ReadAhead, DocumentsAreTheSameWithAndWithoutIt) {
  brenn::ModuleHost host;
  std::string error;
  ASSERT_TRUE(brenn::LoadModule(BRENN_MODULE_PATH, &host, &error)) << error;
  cli::TempDir dir;
  ASSERT_TRUE(cli::WritePcm16(dir / "tone.wav", Tone(48000, 2, 9.0), 48000, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  for (const std::string& path : {cli::SamplePath("orchestral-theme-20s.ogg"), dir / "tone.wav"}) {
    // For 16-bit stereo these are 1024 and 25000 frames.
    for (uint32_t chunk : {4096u, 100000u}) {
      brenn::FingerprintOptions options;
      options.chunkBytes = chunk;
      brenn::FingerprintOutcome with, without;
      options.readAhead = true;
      ASSERT_TRUE(brenn::FingerprintAudioFile(host, path, options, &with, &error)) << error;
      // The same options are used again with this one switch changed, so a difference can come
      // only from reading ahead.
      options.readAhead = false;
      ASSERT_TRUE(brenn::FingerprintAudioFile(host, path, options, &without, &error)) << error;
      EXPECT_EQ(cli::WithoutTimes(with.document), cli::WithoutTimes(without.document)) << path;
      EXPECT_EQ(with.inputFrames, without.inputFrames);
      EXPECT_EQ(with.blocks, without.blocks);
    }
  }
  brenn::UnloadModule(&host);
}

// The module analyses what it is given, whatever the size of the writes:
// the default write size may follow the measurements without moving a
// document.
TEST(ReadAhead, DocumentsDoNotDependOnTheWriteSize) {
  brenn::ModuleHost host;
  std::string error;
  ASSERT_TRUE(brenn::LoadModule(BRENN_MODULE_PATH, &host, &error)) << error;
  cli::TempDir dir;
  ASSERT_TRUE(cli::WritePcm16(dir / "tone.wav", Tone(44100, 2, 9.0), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  for (const std::string& path : {cli::SamplePath("orchestral-theme-20s.ogg"), dir / "tone.wav"}) {
    std::string first;
    for (uint32_t chunk : {4096u, 1000u, 65536u, 1u << 20}) {
      brenn::FingerprintOptions options;
      options.chunkBytes = chunk;
      brenn::FingerprintOutcome outcome;
      ASSERT_TRUE(brenn::FingerprintAudioFile(host, path, options, &outcome, &error)) << error;
      // The document from writes of 4096 bytes becomes the measure for the three other sizes; in
      // that first round it is compared with itself.
      if (first.empty()) first = cli::WithoutTimes(outcome.document);
      EXPECT_EQ(cli::WithoutTimes(outcome.document), first) << path << " in writes of " << chunk << " bytes";
    }
  }
  brenn::UnloadModule(&host);
}

}  // namespace
