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

// Copies of every shipped clip at five rates, mono and stereo, made with
// libsoxr through ffmpeg, as 16-bit WAV files.
struct RateCopies {
  cli::TempDir dir;
  std::vector<std::string> clips = {"electronic-dance-12s", "orchestral-theme-20s", "piano-greensleeves-12s",
                                    "speech-synthetic-12s"};
  std::vector<int> rates = {8000, 22050, 44100, 48000, 96000};
  std::string Path(const std::string& clip, int rate, int channels) const {
    return dir / (clip + "-" + std::to_string(rate) + "-" + std::to_string(channels) + ".wav");
  }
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
  std::vector<double> scores(pairs.size());
  std::vector<std::thread> workers;
  std::atomic<size_t> next{0};
  for (int t = 0; t < 4; ++t)
    workers.emplace_back([&] {
      for (size_t k = next++; k < pairs.size(); k = next++) scores[k] = Similarity(pairs[k].a, pairs[k].b);
    });
  for (std::thread& w : workers) w.join();
  for (size_t k = 0; k < pairs.size(); ++k) {
    // Both sides go to 22050 Hz; an 8000 Hz copy lacks the band above 4 kHz
    // that the others hold, and scores lower (0.69-0.70 on these clips).
    const bool telephone = pairs[k].a.find("-8000-") != std::string::npos;
    if (pairs[k].same)
      EXPECT_GE(scores[k], telephone ? 0.65 : 0.95) << pairs[k].a << " vs " << pairs[k].b;
    else
      EXPECT_LT(scores[k], 0.6) << pairs[k].a << " vs " << pairs[k].b;
  }
}

TEST(Inputs, FfmpegIsLoadedOnlyForTheFilesThatNeedIt) {
  // The program itself does not link FFmpeg's libraries (the dynamic
  // linker lists what it would load, and exits).
  setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
  const cli::RunResult listed = cli::Run({"--help"});
  unsetenv("LD_TRACE_LOADED_OBJECTS");
  EXPECT_NE(listed.out.find("libsndfile"), std::string::npos) << listed.out;
  for (const char* lib : {"libavformat", "libavcodec", "libavutil"})
    EXPECT_EQ(listed.out.find(lib), std::string::npos) << lib << "\n" << listed.out;
  // A file only FFmpeg reads is read through its decoder library, to the
  // same samples as the WAV file it was made from, in a batch with both.
  cli::TempDir dir;
  ASSERT_TRUE(cli::WritePcm16(dir / "a.wav", Tone(44100, 2, 7.0), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  ASSERT_TRUE(Ffmpeg("-i " + dir / "a.wav" + " -c:a alac " + dir / "a.m4a"));
  for (const char* jobs : {"1", "2"}) {
    const cli::RunResult r = cli::Run({"fingerprint", "-q", "-j", jobs, dir / "a.wav", dir / "a.m4a"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> docs = cli::SplitDocuments(r.out);
    ASSERT_EQ(docs.size(), 2u);
    EXPECT_EQ(cli::WithoutTimes(docs[0]), cli::WithoutTimes(docs[1]));
  }
  const cli::RunResult version = cli::Run({"--version"});
  EXPECT_NE(version.out.find("FFmpeg decoder: "), std::string::npos) << version.out;
  EXPECT_NE(version.out.find("libbrenn_ffmpeg.so"), std::string::npos) << version.out;
}

// libsndfile refuses a file name of about a kilobyte or more, and the
// library stores absolute paths: such a file must still be read by both
// readers, from fingerprint and from index.
TEST(Inputs, PathsOfOverAKilobyteAreReadByBothReaders) {
  cli::TempDir dir;
  fs::path deep = dir.path;
  while (deep.string().size() < 1200) deep /= std::string(200, 'd');
  fs::create_directories(deep);
  const std::string ogg = (deep / "clip.ogg").string();
  const std::string m4a = (deep / "clip.m4a").string();
  fs::copy_file(cli::SamplePath("piano-greensleeves-12s.ogg"), ogg);
  ASSERT_TRUE(Ffmpeg("-t 8 -i " + ogg + " -c:a aac " + m4a));
  for (const std::string& file : {ogg, m4a}) {
    const cli::RunResult r = cli::Run({"fingerprint", file});
    EXPECT_EQ(r.status, 0) << file.size() << " bytes: " << r.err;
    EXPECT_NE(r.out.find("<DATA"), std::string::npos);
  }
  const cli::RunResult r = cli::Run({"index", "--db", dir / "library.sqlite", ogg, m4a});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("2 added"), std::string::npos) << r.err;
}

TEST(Inputs, UnreadableFilesGetTheirOwnReasonAtAnyJobs) {
  cli::TempDir dir;
  ASSERT_TRUE(Ffmpeg("-t 8 -i " + cli::SamplePath("piano-greensleeves-12s.ogg") + " -c:a aac " + (dir / "whole.m4a")));
  ASSERT_TRUE(Ffmpeg("-f lavfi -t 2 -i color=c=red:s=32x32:r=5 " + (dir / "picture.mkv")));
  ASSERT_TRUE(cli::WritePcm16(dir / "whole.wav", Tone(44100, 2, 6.0), 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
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
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919 + copy) % 251);
    cli::WriteFile(dir / ("noise" + n + ".ogg"), noise);
    cli::WriteFile(dir / ("broken" + n + ".flac"), std::string("fLaC\x00\x00\x00\x22", 8) + noise.substr(0, 40));
    files.insert(files.end(), {dir / ("text" + n + ".wav"), dir / ("empty" + n + ".flac"), dir / ("cut" + n + ".wav"),
                               dir / ("cut" + n + ".m4a"), dir / ("header" + n + ".aiff"), dir / ("noise" + n + ".ogg"),
                               dir / ("broken" + n + ".flac"), dir / ("missing" + n + ".mp3")});
  }
  files.push_back(dir / "picture.mkv");
  std::vector<std::string> args = {"fingerprint", "-j", "8", "--retry-failed", "-o", dir / "out"};
  args.insert(args.end(), files.begin(), files.end());
  std::string first;
  for (int run = 0; run < 50; ++run) {
    const cli::RunResult r = cli::Run(args);
    ASSERT_EQ(r.status, 1);
    // The per-file lines come in input order whatever the jobs.
    std::string errors;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind("brenn fingerprint: " + dir.path.string(), 0) == 0) errors += line + "\n";
    if (run == 0) {
      first = errors;
      EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), long(files.size())) << first;
      EXPECT_EQ(first.find("No Error"), std::string::npos) << first;
      for (const char* reason : {"not an audio file this program can read\n", "empty file (0 bytes)", "truncated",
                                 "no such file", "no audio track in the file (1 video track)"})
        EXPECT_NE(first.find(reason), std::string::npos) << reason << "\n" << first;
    } else {
      ASSERT_EQ(errors, first) << "run " << run;
    }
  }
}

// The per-file lines ("[k/N] PATH: ...") in the order they were printed.
std::vector<std::string> FileLines(const std::string& err) {
  std::vector<std::string> paths;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("] ");
    if (line.rfind("brenn fingerprint: [", 0) != 0 || at == std::string::npos) continue;
    paths.push_back(line.substr(at + 2, line.find(": ", at + 2) - at - 2));
  }
  return paths;
}

std::string SummaryLine(const std::string& err) {
  const size_t at = err.rfind("brenn fingerprint: ");
  return at == std::string::npos ? "" : err.substr(at, err.find('\n', at) - at);
}

TEST(Inputs, ALibraryTreeOfManyFormatsLinksAndOtherFiles) {
  cli::TempDir dir;
  const std::string clip = "-t 6 -i " + cli::SamplePath("electronic-dance-12s.ogg") + " ";
  fs::create_directories(dir / "lib/album");
  fs::create_directories(dir / "lib/.cache");
  fs::create_directories(dir / "elsewhere/live");
  const struct {
    const char* name;
    const char* options;
  } formats[] = {
      {"lib/album/01 aac.m4a", "-c:a aac"},       {"lib/album/02 alac.m4a", "-c:a alac"},
      {"lib/album/03 wavpack.wv", "-c:a wavpack"}, {"lib/album/04 wma.wma", "-c:a wmav2"},
      {"lib/album/05 vorbis.mka", "-c:a libvorbis"}, {"lib/album/06 opus.webm", "-c:a libopus"},
      {"elsewhere/live/07 take.flac", "-c:a flac"},
  };
  for (const auto& f : formats)
    ASSERT_TRUE(Ffmpeg(clip + f.options + " \"" + dir / f.name + "\"")) << f.name;
  ASSERT_TRUE(Ffmpeg("-f lavfi -i color=c=blue:s=32x32:r=5 " + clip +
                     "-map 0:v -map 1:a -shortest -c:v mpeg4 -c:a aac \"" + dir / "lib/album/08 video.mp4\""));
  cli::WriteFile(dir / "lib/album/cover.jpg", "not audio");
  cli::WriteFile(dir / "lib/album/notes.txt", "not audio");
  cli::WriteFile(dir / "lib/.cache/hidden.flac", "hidden");
  fs::create_directory_symlink(dir / "elsewhere/live", dir / "lib/live");    // a linked directory
  fs::create_directory_symlink(dir / "lib", dir / "lib/album/back");         // a loop
  fs::create_symlink(dir / "lib/album/02 alac.m4a", dir / "lib/00 linked.m4a");  // a linked file

  const cli::RunResult r = cli::Run({"fingerprint", "-j", "4", "-o", dir / "out", dir / "lib"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SummaryLine(r.err), "brenn fingerprint: 9 fingerprinted, 0 failed, 1 skipped: hidden, 2 skipped: not audio")
      << r.err;
  EXPECT_NE(r.err.find("lib/album/back: a link back to a directory above it, not followed"), std::string::npos)
      << r.err;
  const std::vector<std::string> order = FileLines(r.err);
  std::vector<std::string> expected;
  for (const char* rel : {"00 linked.m4a", "album/01 aac.m4a", "album/02 alac.m4a", "album/03 wavpack.wv",
                          "album/04 wma.wma", "album/05 vorbis.mka", "album/06 opus.webm", "album/08 video.mp4",
                          "live/07 take.flac"})
    expected.push_back(dir / ("lib/" + std::string(rel)));
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(fs::exists(dir / "out/live/07 take.xml"));
  EXPECT_TRUE(fs::exists(dir / "out/album/08 video.xml"));
  EXPECT_TRUE(fs::exists(dir / "out/00 linked.xml"));

  // A folder of files libsndfile does not read is no longer "empty"; its
  // link back up leads to the rest of the tree, each directory once.
  const cli::RunResult only = cli::Run({"fingerprint", "-q", dir / "lib/album"});
  EXPECT_EQ(only.status, 0) << only.err;
  EXPECT_EQ(cli::SplitDocuments(only.out).size(), 9u);
  const cli::RunResult help = cli::Run({"fingerprint", "--help"});
  for (const char* ext : {".m4a", ".wv", ".wma", ".ape", ".mka", ".webm", ".mp4", ".flac"})
    EXPECT_NE(help.out.find(std::string(" ") + ext + " "), std::string::npos) << ext;
}

TEST(Inputs, SeveralDirectoriesAndListsOfFiles) {
  cli::TempDir dir;
  for (const char* d : {"disc1", "disc2", "sub/disc3"}) fs::create_directories(dir / d);
  for (const char* f : {"disc1/track.wav", "disc2/track.wav", "sub/disc3/track.wav"})
    ASSERT_TRUE(cli::WritePcm16(dir / f, Tone(22050, 1, 6.0), 22050, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  // Several directory arguments: each keeps its own name as the first folder.
  cli::RunResult r = cli::Run({"fingerprint", "-q", "-o", dir / "out", dir / "disc1", dir / "disc2/"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "out/disc1/track.xml"));
  EXPECT_TRUE(fs::exists(dir / "out/disc2/track.xml"));

  // --files-from, lines from a file and NUL-separated from standard input;
  // relative paths keep their folders under -o.
  cli::WriteFile(dir / "list.txt", "disc1/track.wav\n\nsub/disc3/track.wav\r\n");
  const std::string cwd = fs::current_path().string();
  fs::current_path(dir.path);
  r = cli::Run({"fingerprint", "-o", "listed", "--files-from", "list.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(FileLines(r.err), (std::vector<std::string>{"disc1/track.wav", "sub/disc3/track.wav"}));
  EXPECT_TRUE(fs::exists("listed/sub/disc3/track.xml"));
  r = cli::Run({"fingerprint", "-q", "--files-from", "-", "-0"},
               std::string("disc2/track.wav\0sub/disc3/track.wav\0", 36));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cli::SplitDocuments(r.out).size(), 2u);
  r = cli::Run({"fingerprint", "--files-from", "missing.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.txt: cannot read the list"), std::string::npos) << r.err;
  EXPECT_EQ(cli::Run({"fingerprint", "--files-from", "list.txt", "disc1"}).status, 2);
  EXPECT_EQ(cli::Run({"fingerprint", "--skip-existing", "disc1"}).status, 2);
  // A line holding a NUL byte ends, as a C string, before the NUL and would
  // name another file: the list is refused whole, by both commands.
  const std::string withNul("disc1/track.wav\0.bak\ndisc2/track.wav\n", 36);
  for (const std::string command : {"fingerprint", "index"}) {
    std::vector<std::string> args = {command, "--files-from", "-"};
    if (command == "index") args.insert(args.end(), {"--db", "nul.sqlite"});
    r = cli::Run(args, withNul);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("line 1 holds a NUL byte"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << command;
  }
  EXPECT_FALSE(fs::exists("nul.sqlite"));
  fs::current_path(cwd);
}

TEST(Inputs, SkipExistingResumesAndConcurrentRunsNeverMixDocuments) {
  cli::TempDir dir;
  fs::create_directories(dir / "in");
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back("t" + std::to_string(i));
    ASSERT_TRUE(cli::WritePcm16(dir / ("in/" + names.back() + ".wav"), Tone(11025 + 1000 * i, 1, 5.0 + i * 0.3),
                                11025 + 1000 * i, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  }
  cli::RunResult r = cli::Run({"fingerprint", "-q", "-o", dir / "out", dir / "in"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> expected;
  for (const std::string& n : names) expected[n] = cli::WithoutTimes(cli::ReadFile(dir / ("out/" + n + ".xml")));

  // A rerun leaves out what is done: one output removed, one input newer.
  fs::remove(dir / "out/t3.xml");
  const auto before = fs::last_write_time(dir / "out/t5.xml");
  fs::last_write_time(dir / "in/t6.wav", fs::last_write_time(dir / "out/t6.xml") + std::chrono::seconds(5));
  r = cli::Run({"fingerprint", "--skip-existing", "-o", dir / "out", dir / "in"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(SummaryLine(r.err), "brenn fingerprint: 2 fingerprinted, 0 failed, 6 skipped: output up to date") << r.err;
  EXPECT_EQ(FileLines(r.err), (std::vector<std::string>{dir / "in/t3.wav", dir / "in/t6.wav"}));
  EXPECT_EQ(fs::last_write_time(dir / "out/t5.xml"), before);
  EXPECT_EQ(cli::WithoutTimes(cli::ReadFile(dir / "out/t3.xml")), expected["t3"]);

  // Two runs at once into one directory: every document whole and right,
  // no temporary file left.
  for (int round = 0; round < 3; ++round) {
    fs::remove_all(dir / "both");
    const pid_t a = cli::Start({"fingerprint", "-q", "-j", "4", "-o", dir / "both", dir / "in"});
    const pid_t b = cli::Start({"fingerprint", "-q", "-j", "3", "--skip-existing", "-o", dir / "both", dir / "in"});
    int sa = -1, sb = -1;
    waitpid(a, &sa, 0);
    waitpid(b, &sb, 0);
    EXPECT_TRUE(WIFEXITED(sa) && WEXITSTATUS(sa) == 0);
    EXPECT_TRUE(WIFEXITED(sb) && WEXITSTATUS(sb) == 0);
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir / "both")) {
      ++files;
      const std::string name = e.path().stem().string();
      ASSERT_TRUE(expected.count(name)) << e.path();
      EXPECT_EQ(cli::WithoutTimes(cli::ReadFile(e.path().string())), expected[name]) << e.path();
    }
    EXPECT_EQ(files, names.size());
  }
}

}  // namespace
