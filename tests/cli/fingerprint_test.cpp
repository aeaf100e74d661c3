// The fingerprint and blocks commands, run as a user runs them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include "tests/cli/cli_util.h"
#include "tests/support/module_host.h"

namespace {

// Starts the command-line program as a child process and checks its exit status, stdout, stderr
// and the files it leaves. Inputs are mostly written to a temporary directory by WriteSource from
// the samples SourcePcm reads once, and the expected document comes from ModuleDocument, which
// runs the module on those samples inside the test process. Documents are compared with their wall
// times removed, since those differ from run to run. Tests that need a signal, a redirected stderr
// or a terminal handle the child process themselves. The statuses expected are 0 for success, 1
// for a failure, 2 for a usage error and 130 for an interrupted run.
constexpr int kRate = 44100;
constexpr int kChannels = 2;

// Eight seconds of the piano excerpt as 16-bit stereo: every lossless file
// made from it carries exactly these samples.
const std::vector<int16_t>& SourcePcm() {
  // Decoded on the first call and kept for the whole process, so the returned reference stays
  // valid. A failed read leaves the vector empty for the later tests as well; the first test
  // asserts that it is not.
  static const std::vector<int16_t> pcm = [] {
    cli::Audio audio;
    if (!cli::ReadAudio(cli::SamplePath("piano-greensleeves-12s.ogg"), &audio, 8.0)) return std::vector<int16_t>();
    return cli::ToPcm16(audio);
  }();
  return pcm;
}

// The samples passed are the same whatever the rate, so the rate only relabels them: eight seconds
// at 44100 Hz become 7.35 seconds at 48000 Hz. A failed write is an EXPECT, because ASSERT cannot
// be used in a function that returns a value.
std::string WriteSource(const cli::TempDir& dir, const std::string& name, int format,
                        int rate = kRate) {
  const std::string path = dir / name;
  EXPECT_TRUE(cli::WritePcm16(path, SourcePcm(), rate, kChannels, format)) << path;
  return path;
}

// What the module itself makes of the same samples, without the two wall times.
std::string ModuleDocument(const std::vector<int16_t>& pcm, int rate, int channels,
                           uint32_t chunk = 4096) {
  // Loaded at the first call and shared by the later ones. The default chunk of 4096 has to match
  // what the program uses without --chunk, as most tests compare such runs with this document.
  static const testhost::Module module;
  return cli::WithoutTimes(testhost::Run(module, pcm, rate, channels, chunk).document);
}

// The text from the first "<tag" to the end of that line, or an empty string when the tag is
// absent. The tag is matched as a prefix, so a longer tag that begins the same way and comes
// earlier would be found instead.
std::string Line(const std::string& document, const std::string& tag) {
  const size_t at = document.find("<" + tag);
  return at == std::string::npos ? "" : document.substr(at, document.find('\n', at) - at);
}

bool EndsWith(const std::string& s, const std::string& end) {
  // The length is compared first because the subtraction is unsigned and would wrap for a string
  // shorter than the ending.
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

TEST(Fingerprint, LosslessFormatsGiveTheModulesOwnDocument) {
  ASSERT_FALSE(SourcePcm().empty());
  cli::TempDir dir;
  const std::string expected = ModuleDocument(SourcePcm(), kRate, kChannels);
  // Guards the comparisons below: without it, a module run that gave no data could agree with a
  // program that gave none either.
  ASSERT_NE(expected.find("<DATA"), std::string::npos);
  const struct {
    const char* name;
    int format;
  } cases[] = {
      {"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},   {"s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
      {"s32.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_32},   {"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
      {"f64.wav", SF_FORMAT_WAV | SF_FORMAT_DOUBLE},   {"s16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16},
      {"s24.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24}, {"s16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"s24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
  };
  // Sixteen-bit samples fit in each of these formats without loss, so decoding has to give back
  // the same numbers and with them the same document. The empty stderr shows that -q silences a
  // successful run.
  for (const auto& c : cases) {
    const cli::RunResult r = cli::Run({"fingerprint", "-q", WriteSource(dir, c.name, c.format)});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(cli::WithoutTimes(r.out), expected) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST(Fingerprint, ChunkSizeIsTheBufferWrittenToTheModule) {
  cli::TempDir dir;
  const std::string wav = WriteSource(dir, "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const std::string at1008 = ModuleDocument(SourcePcm(), kRate, kChannels, 1008);
  // The test means something only if the buffer size changes the document. 1000 bytes are 250
  // stereo frames, not a multiple of 4, while 1008 bytes are 252 frames, which is one.
  ASSERT_NE(at1008, ModuleDocument(SourcePcm(), kRate, kChannels, 1000));
  // At 44100 Hz a buffer holds a whole number of 11025 Hz samples when its
  // frames are a multiple of 4 (16 bytes in stereo): 1010 and 1002 bytes
  // are written as the nearest such size, 1008.
  for (const char* chunk : {"1008", "1010", "1002"}) {
    const cli::RunResult r = cli::Run({"fingerprint", "-q", "--chunk", chunk, wav});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cli::WithoutTimes(r.out), at1008) << chunk;
  }
}

TEST(Fingerprint, LossyAndEightBitFormatsAreRead) {
  cli::TempDir dir;
  const struct {
    const char* name;
    int format;
  } cases[] = {
      {"u8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8},   {"s8.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_S8},
      {"a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},    {"a.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
      {"a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III},
  };
  for (const auto& c : cases) {
    // Opus does not take 44100 Hz, so that file is written at 48000 Hz. The mask drops the
    // container bits and leaves the encoding to compare.
    const int rate = (c.format & SF_FORMAT_SUBMASK) == SF_FORMAT_OPUS ? 48000 : kRate;
    // Which encoders exist depends on how libsndfile was built, so a format it cannot write is
    // passed over with a note instead of failing the test.
    if (!cli::CanWrite(c.format, kChannels, rate)) {
      std::printf("note: the installed libsndfile cannot write %s; skipped\n", c.name);
      continue;
    }
    const cli::RunResult r = cli::Run({"fingerprint", "-q", WriteSource(dir, c.name, c.format, rate)});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    // These formats change the samples, so the result cannot be compared with ModuleDocument; one
    // document with the right rate and channel count is what is checked.
    EXPECT_EQ(cli::SplitDocuments(r.out).size(), 1u) << c.name;
    EXPECT_EQ(Line(r.out, "SAMPLE_RATE"), "<SAMPLE_RATE>" + std::to_string(rate) + "</SAMPLE_RATE>");
    EXPECT_EQ(Line(r.out, "CHANNELS"), "<CHANNELS>2</CHANNELS>");
  }
}

TEST(Fingerprint, RatesTheModuleRefusesAreConverted) {
  cli::TempDir dir;
  const struct {
    int rate;
    int converted;
  } cases[] = {{8000, 11025}, {12000, 16000}, {88200, 96000}, {192000, 96000}, {22050, 22050}};
  for (const auto& c : cases) {
    // Repeated so that every file lasts at least the eight seconds of the source.
    std::vector<int16_t> pcm;
    // The number of copies is the rate divided by 44100, rounded up: 88200 Hz takes 2 copies and
    // lasts 8 seconds, 192000 Hz takes 5 and lasts about 9.2. Lower rates need one copy, which
    // plays longer than the source.
    for (int i = 0; i < (c.rate + kRate - 1) / kRate; ++i)
      pcm.insert(pcm.end(), SourcePcm().begin(), SourcePcm().end());
    const std::string path = dir / (std::to_string(c.rate) + ".wav");
    ASSERT_TRUE(cli::WritePcm16(path, pcm, c.rate, kChannels, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    const cli::RunResult r = cli::Run({"fingerprint", path});
    EXPECT_EQ(r.status, 0) << c.rate << ": " << r.err;
    EXPECT_EQ(Line(r.out, "SAMPLE_RATE"),
              "<SAMPLE_RATE>" + std::to_string(c.converted) + "</SAMPLE_RATE>");
    const bool said = r.err.find(std::to_string(c.rate) + " Hz resampled to " +
                                 std::to_string(c.converted) + " Hz") != std::string::npos;
    // The note has to appear when the rate changed and stay away when it did not; 22050 Hz is the
    // row that checks the second half.
    EXPECT_EQ(said, c.rate != c.converted) << r.err;
  }
  // Uses the 8000 Hz file the loop left in the directory. With conversion switched off the file
  // fails, and the message has to name it and list the rates that would do.
  const cli::RunResult refused = cli::Run({"fingerprint", "--no-resample", dir / "8000.wav"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("8000.wav"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("11025, 16000, 22050, 24000, 32000, 44100, 48000 and 96000 Hz"),
            std::string::npos)
      << refused.err;
}

TEST(Fingerprint, ClippedSamplesAreCounted) {
  cli::TempDir dir;
  cli::Audio audio;
  audio.rate = kRate;
  audio.channels = kChannels;
  // Dividing by 65536 rather than 32768 halves the level, so the source stays within 0.5 of zero
  // and cannot clip. The samples set by hand below are then the only ones that can be counted.
  for (int16_t s : SourcePcm()) audio.samples.push_back(float(s) / 65536.0f);
  // 37 samples beyond full scale, +1.0 (one step beyond 32767) among them;
  // -1.0 is exactly -32768 and not clipped.
  for (int i = 0; i < 36; ++i) audio.samples[size_t(1000 + 977 * i)] = i % 2 ? 1.5f : -2.0f;
  // The 36 samples set above end at index 1000 + 977 * 35 = 35195, so this one overlaps none of
  // them and the total is 37.
  audio.samples[90000] = 1.0f;
  audio.samples[90001] = -1.0f;
  // A float file is needed here, since an integer format could not hold values beyond full scale.
  const std::string path = dir / "loud.wav";
  ASSERT_TRUE(cli::WriteAudio(path, audio, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
  // Clipping is no fault: a count in the JSON line, one summary line with
  // --verbose, nothing otherwise.
  const cli::RunResult plain = cli::Run({"fingerprint", path});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("clipped"), std::string::npos) << plain.err;
  // The same path given twice counts as two files in the summary. The newline at the start of the
  // expected text makes sure the summary begins a line of its own.
  const cli::RunResult verbose = cli::Run({"fingerprint", "-v", path, path});
  EXPECT_NE(verbose.err.find("\nbrenn fingerprint: 2 files had samples clipped in the conversion to 16 bits\n"),
            std::string::npos)
      << verbose.err;
  const cli::RunResult json = cli::Run({"fingerprint", "--format", "jsonl", path});
  EXPECT_NE(json.out.find("\"blocks\":"), std::string::npos) << json.out.substr(0, 200);
  EXPECT_NE(json.out.find(",\"clipped_samples\":37,\"document\":"), std::string::npos) << json.out.substr(0, 200);
}

TEST(Fingerprint, BadFilesFailWithTheirReason) {
  cli::TempDir dir;
  const std::string wav = WriteSource(dir, "whole.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  std::string bytes = cli::ReadFile(wav);
  cli::WriteFile(dir / "truncated.wav", bytes.substr(0, bytes.size() / 2));
  const std::string flac = cli::ReadFile(WriteSource(dir, "whole.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
  // Its row below has an empty reason, which find matches at position 0, so for this file the
  // status, the path and the counts are what is tested, not the wording.
  cli::WriteFile(dir / "truncated.flac", flac.substr(0, flac.size() / 2));
  const std::string ogg = cli::ReadFile(cli::SamplePath("speech-synthetic-12s.ogg"));
  cli::WriteFile(dir / "truncated.ogg", ogg.substr(0, ogg.size() / 2));
  cli::WriteFile(dir / "text.wav", "This is not audio, only a file with a .wav name.\n");
  cli::WriteFile(dir / "empty.wav", "");
  cli::WriteFile(dir / "short.wav", "");
  // 44100 * 2 zero samples are one second of stereo silence: a well-formed file that is refused
  // for its length alone.
  ASSERT_TRUE(cli::WritePcm16(dir / "short.wav", std::vector<int16_t>(44100 * 2), kRate, kChannels,
                              SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"truncated.wav", "truncated"},  {"truncated.flac", ""}, {"truncated.ogg", "truncated"},
      {"text.wav", "not an audio file this program can read"}, {"empty.wav", "empty file"},
      {"missing.wav", "no such file"}, {"short.wav", "too short"},
  };
  for (const auto& c : cases) {
    // Run without -q, because the closing count is checked too and -q leaves it out.
    const cli::RunResult r = cli::Run({"fingerprint", dir / c.name});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find(dir / c.name), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("0 fingerprinted, 1 failed"), std::string::npos) << r.err;
  }
}

TEST(Fingerprint, DirectoriesAreWalkedAndFailuresDoNotStopTheBatch) {
  cli::TempDir dir;
  const std::string root = dir / "music";
  cli::fs::create_directories(root + "/b/c");
  cli::fs::create_directories(root + "/.hidden");
  const int wav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  WriteSource(dir, "music/b/c/deep.wav", wav);
  WriteSource(dir, "music/a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  WriteSource(dir, "music/.skipped.wav", wav);
  WriteSource(dir, "music/.hidden/skipped.wav", wav);
  // The content is valid audio, so a walk that judged files by what they hold would produce a
  // third document.
  WriteSource(dir, "music/notes.txt", wav);  // not an audio extension: never looked at
  cli::WriteFile(root + "/b/bad.wav", "garbage");
  cli::WriteFile(root + "/b/empty.ogg", "");

  const cli::RunResult r = cli::Run({"fingerprint", "-j", "2", root});
  // Two files succeed and two fail; one failure is enough for status 1, but the good documents are
  // still written.
  EXPECT_EQ(r.status, 1);
  const std::string doc = ModuleDocument(SourcePcm(), kRate, kChannels);
  const std::vector<std::string> docs = cli::SplitDocuments(r.out);
  ASSERT_EQ(docs.size(), 2u) << r.err;
  for (const std::string& d : docs) EXPECT_EQ(cli::WithoutTimes(d), doc);
  // Sorted order: a.flac, b/bad.wav, b/c/deep.wav, b/empty.ogg.
  const std::string failed = "brenn fingerprint: " + root;
  // An absent text gives npos, the largest size_t, and nothing is greater than that. The chain of
  // comparisons therefore also proves that the first three texts were found, and only the last
  // needs its own check.
  const size_t a = r.err.find("a.flac"), bad = r.err.find(failed + "/b/bad.wav: not an audio file this program can read\n"),
               deep = r.err.find("deep.wav"), empty = r.err.find(failed + "/b/empty.ogg: empty file");
  EXPECT_TRUE(a < bad && bad < deep && deep < empty && empty != std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("skipped.wav"), std::string::npos) << r.err;
  // The two hidden entries are .skipped.wav and the .hidden directory with its one file; the one
  // that is not audio is notes.txt.
  EXPECT_NE(r.err.find("2 skipped: hidden, 1 skipped: not audio"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("2 fingerprinted, 2 failed"), std::string::npos) << r.err;
}

TEST(Fingerprint, OutputDirectoryKeepsTheLayout) {
  cli::TempDir dir;
  const int wav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  cli::fs::create_directories(dir / "in/sub");
  WriteSource(dir, "in/sub/x.wav", wav);
  WriteSource(dir, "in/same.wav", wav);
  WriteSource(dir, "in/same.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  WriteSource(dir, "single.wav", wav);
  // As long as a file name may be: the temporary name must still fit.
  const std::string longName(246, 'l');
  // The input name and the output name, 246 letters and an extension, are both 250 bytes, which
  // leaves 5 below the usual limit of 255 for a name on Linux.
  WriteSource(dir, "in/" + longName + ".wav", wav);
  const cli::RunResult r = cli::Run({"fingerprint", "-q", "-o", dir / "out", dir / "in", dir / "single.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<std::string> names;
  for (const auto& e : cli::fs::recursive_directory_iterator(dir / "out"))
    if (e.is_regular_file()) names.push_back(cli::fs::relative(e.path(), dir / "out").string());
  // Directory iteration has no defined order, so the names are sorted before they are compared
  // with the list.
  std::sort(names.begin(), names.end());
  // An input loses its extension in the output name unless two inputs would then collide: same.wav
  // and same.flac keep theirs. Paths are relative to the directory given as argument, and a file
  // given directly lands at the top.
  EXPECT_EQ(names, (std::vector<std::string>{longName + ".xml", "same.flac.xml", "same.wav.xml",
                                              "single.xml", "sub/x.xml"}));
  const std::string doc = ModuleDocument(SourcePcm(), kRate, kChannels);
  for (const std::string& n : names) EXPECT_EQ(cli::WithoutTimes(cli::ReadFile(dir / ("out/" + n))), doc);

  // The same file name from two arguments: the second fails instead of overwriting.
  const cli::RunResult twice = cli::Run({"fingerprint", "-q", "-o", dir / "out2", dir / "single.wav", dir / "in/same.wav"});
  // Both arguments lead to out3/x.xml, so the second one has to be refused.
  const cli::RunResult again = cli::Run({"fingerprint", "-q", "-o", dir / "out3", dir / "in/sub/x.wav", dir / "in/sub/x.wav"});
  EXPECT_EQ(twice.status, 0) << twice.err;
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("already written for"), std::string::npos) << again.err;

  // An output directory that cannot exist is refused before any file is read.
  const cli::RunResult blocked = cli::Run({"fingerprint", "-o", dir / "single.wav/out", dir / "in"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_NE(blocked.err.find("cannot create the output directory"), std::string::npos) << blocked.err;
  EXPECT_EQ(blocked.err.find("fingerprinted"), std::string::npos) << blocked.err;
}

TEST(Fingerprint, ParallelRunsGiveTheSameDocuments) {
  cli::TempDir dir;
  cli::fs::create_directories(dir / "in");
  // Different audio in every file: each is the source at another gain, and
  // longer than the one before, so that the workers, which take the longest
  // files first, finish them out of order.
  for (int i = 0; i < 6; ++i) {
    std::vector<int16_t> pcm = SourcePcm();
    // The length is divided by the channel count first and multiplied by it last, which keeps
    // whole frames. The factor runs from 25/40, five seconds, to 40/40, the full eight, so resize
    // never adds samples.
    pcm.resize(pcm.size() / kChannels * size_t(25 + 3 * i) / 40 * kChannels);
    // The gain runs from 2/8 to 7/8. The product is computed as int and the result is never larger
    // than the sample, so nothing overflows or clips.
    for (int16_t& s : pcm) s = int16_t(s * (i + 2) / 8);
    ASSERT_TRUE(cli::WritePcm16(dir / ("in/" + std::to_string(i) + ".wav"), pcm, kRate, kChannels,
                                SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  }
  const cli::RunResult one = cli::Run({"fingerprint", "-q", "-j", "1", dir / "in"});
  const cli::RunResult four = cli::Run({"fingerprint", "-q", "-j", "4", dir / "in"});
  ASSERT_EQ(one.status, 0);
  ASSERT_EQ(four.status, 0);
  ASSERT_EQ(cli::SplitDocuments(one.out).size(), 6u);
  // Compares the whole output, so the order of the documents has to agree as well as their
  // content, however the four workers finish.
  EXPECT_EQ(cli::WithoutTimes(one.out), cli::WithoutTimes(four.out));
  ASSERT_EQ(cli::Run({"fingerprint", "-q", "-j1", "-o", dir / "o1", dir / "in"}).status, 0);
  ASSERT_EQ(cli::Run({"fingerprint", "-q", "-j4", "-o", dir / "o4", dir / "in"}).status, 0);
  for (int i = 0; i < 6; ++i) {
    const std::string name = "/" + std::to_string(i) + ".xml";
    EXPECT_EQ(cli::WithoutTimes(cli::ReadFile(dir / ("o1" + name))),
              cli::WithoutTimes(cli::ReadFile(dir / ("o4" + name))));
    // Ties the two kinds of output together: document number i on stdout is the one written to
    // i.xml, which holds only if stdout follows the sorted file names.
    EXPECT_EQ(cli::WithoutTimes(cli::ReadFile(dir / ("o1" + name))),
              cli::WithoutTimes(cli::SplitDocuments(one.out)[size_t(i)]));
  }
}

// A WAV file of two hours of 11025 Hz mono silence, made sparse so it costs
// no disk space: fingerprinting it takes far longer than the test waits.
void WriteLongSilence(const std::string& path) {
  // Hours, seconds, samples and bytes per sample: 2 * 3600 * 11025 * 2 = 158760000, which fits in
  // the 32-bit size fields of a WAV file.
  const uint32_t dataBytes = 2u * 3600u * 11025u * 2u;
  // The question marks hold the place of the RIFF size, which is filled in once the header is
  // complete.
  std::string h = "RIFF????WAVEfmt ";
  auto le32 = [&h](uint32_t v) { for (int i = 0; i < 4; ++i) h += char((v >> (8 * i)) & 0xFF); };
  auto le16 = [&h](uint16_t v) { h += char(v & 0xFF); h += char(v >> 8); };
  // The fmt chunk in its fixed order: length 16, PCM, one channel, the rate, 11025 * 2 = 22050
  // bytes per second, 2 bytes per frame, 16 bits per sample. The module takes 11025 Hz as it is,
  // so no resampling is involved.
  le32(16); le16(1); le16(1); le32(11025); le32(22050); le16(2); le16(16);
  h += "data";
  le32(dataBytes);
  // The RIFF size leaves out the first 8 bytes, the tag and the size itself. The header is 44
  // bytes here, so the value is 36 + 158760000 = 158760036.
  const uint32_t riff = uint32_t(h.size()) - 8 + dataBytes;
  for (int i = 0; i < 4; ++i) h[size_t(4 + i)] = char((riff >> (8 * i)) & 0xFF);
  cli::WriteFile(path, h);
  // Growing the file adds bytes that read as zero, which are the silent samples.
  cli::fs::resize_file(path, h.size() + dataBytes);
}

TEST(Fingerprint, InterruptedRunLeavesOnlyWholeDocuments) {
  for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
    cli::TempDir dir;
    cli::fs::create_directories(dir / "in");
    WriteSource(dir, "in/1.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteSource(dir, "in/2.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    WriteLongSilence(dir / "in/3-long.wav");
    const std::string out = dir / "out";
    // With one worker the test counts on the files being taken in name order: once 2.xml exists,
    // the long file is the one left.
    const pid_t pid = cli::Start({"fingerprint", "-j", "1", "-o", out, dir / "in"});
    // Wait for the two short documents, then interrupt the long file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline keeps a program that never writes 2.xml from holding the test in this loop; the
    // checks after it then fail instead.
    while (!cli::fs::exists(out + "/2.xml") && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Gives the program a moment to get from the finished second document into the long file.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kill(pid, sig);
    int status = 0;
    // The output directory is read only after the process has ended, so no file in it can still
    // change.
    waitpid(pid, &status, 0);
    // SIGKILL ends it at once; SIGTERM and SIGINT let the file being
    // fingerprinted finish and start no other.
    if (sig == SIGKILL) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the signal: make the long file longer";
      EXPECT_EQ(WTERMSIG(status), sig);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      // Both signals give 130, the shell's number for SIGINT (128 + 2); SIGTERM has no status of
      // its own.
      EXPECT_EQ(WEXITSTATUS(status), 130) << "signal " << sig;
    }
    std::vector<std::string> names;
    for (const auto& e : cli::fs::directory_iterator(out)) {
      const std::string name = e.path().filename().string();
      // Names that start with a dot are passed over after SIGKILL alone. After the other two
      // signals a leftover of that kind stays in the list and fails the comparison below.
      if (sig == SIGKILL && name[0] == '.') continue;  // nothing can clean up after SIGKILL
      names.push_back(name);
      EXPECT_TRUE(EndsWith(cli::ReadFile(e.path().string()), "</FINGERPRINT>\n")) << name;
    }
    std::sort(names.begin(), names.end());
    const std::vector<std::string> whole = sig == SIGKILL ? std::vector<std::string>{"1.xml", "2.xml"}
                                                          : std::vector<std::string>{"1.xml", "2.xml", "3-long.xml"};
    EXPECT_EQ(names, whole) << "signal " << sig;
  }
}

// Whether process pid has a handler for sig (its SigCgt mask in /proc).
bool CatchesSignal(pid_t pid, int sig) {
  std::istringstream status(cli::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  // The mask is hexadecimal and signal n is bit n - 1: with 4002, bit 1 (SIGINT, 2) and bit 14
  // (SIGTERM, 15) are set. A status text without this line gives false, so a caller that polls
  // goes on waiting.
  for (std::string line; std::getline(status, line);)
    if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

// An interrupted run says how far it got and how to go on, also with -q, and
// the rerun it names finishes the work.
TEST(Fingerprint, InterruptedRunSaysHowToGoOn) {
  cli::TempDir dir;
  cli::fs::create_directories(dir / "in");
  // The name puts the long file first, with eight short ones behind it that should not be started
  // after the signal.
  WriteLongSilence(dir / "in/1-long.wav");
  for (int i = 2; i <= 9; ++i) WriteSource(dir, "in/" + std::to_string(i) + ".wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const std::string out = dir / "out";
  const std::string err = dir / "err.txt";
  // Forked here rather than through cli::Start so that stderr can go to a file, which the test
  // reads once the process has ended.
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    execl(cli::ProgramPath().c_str(), "brenn", "fingerprint", "-q", "-j", "1", "-o", out.c_str(),
          (dir / "in").c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and the buffers copied from the
    // test process, which would otherwise run and be written a second time.
    _exit(127);
  }
  // The batch catches SIGINT from before it starts the long file, the first,
  // until it has finished it: the signal finds it at work on that file, or
  // (on a busy machine) just before it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Before the handler is installed SIGINT would simply end the process, and WIFEXITED below would
  // be false.
  while (!CatchesSignal(pid, SIGINT) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string said = cli::ReadFile(err);
  // 1 if the signal arrived during the long file, which is then finished, and 0 if it arrived
  // before the file was started. Both are correct, so the later expectations are computed from
  // this value.
  const int done = said.find("interrupted: 1 fingerprinted") != std::string::npos ? 1 : 0;
  // The whole of stderr is compared, so under -q this one line has to appear and nothing else may.
  // With done = 1 it reports 8 files not started, with done = 0 it reports 9.
  EXPECT_EQ(said, "brenn fingerprint: interrupted: " + std::to_string(done) + " fingerprinted, 0 failed, " +
                      std::to_string(9 - done) +
                      " not started; rerun with --skip-existing to go on where it stopped\n");
  const cli::RunResult rest = cli::Run({"fingerprint", "-j", "1", "-o", out, "--skip-existing", dir / "in"});
  EXPECT_EQ(rest.status, 0) << rest.err;
  const std::string summary = done == 1 ? "8 fingerprinted, 0 failed, 1 skipped: output up to date"
                                        : "9 fingerprinted, 0 failed";
  EXPECT_NE(rest.err.find(summary), std::string::npos) << rest.err;
}

// A file that failed leaves a marker beside its output; a rerun passes over it
// while it is unchanged and does not fail for it, --retry-failed tries it
// again, and a change to the file tries it again too.
TEST(Fingerprint, AFileThatFailedBeforeDoesNotFailTheRerun) {
  cli::TempDir dir;
  cli::fs::create_directories(dir / "in");
  WriteSource(dir, "in/good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // Bytes that are no MPEG stream, named .mp3: libsndfile hands them to
  // libmpg123, which would print notes of its own.
  std::string noise(20000, '\0');
  // The remainder is at most 250, so no byte is 0xFF, the value an MPEG audio frame header begins
  // with, and no frame can be found by chance.
  for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919) % 251);
  cli::WriteFile(dir / "in/random.mp3", noise);
  const cli::RunResult quiet = cli::Run({"fingerprint", "-q", dir / "in/random.mp3"});
  EXPECT_EQ(quiet.status, 1);
  // An exact comparison: a note printed by a decoding library would show up here as extra text.
  EXPECT_EQ(quiet.err, "brenn fingerprint: " + dir / "in/random.mp3" + ": not an audio file this program can read\n");
  const std::string out = dir / "out";
  const std::vector<std::string> run = {"fingerprint", "-o", out, dir / "in"};
  const cli::RunResult first = cli::Run(run);
  EXPECT_EQ(first.status, 1);
  EXPECT_NE(first.err.find("random.mp3: not an audio file this program can read\n"), std::string::npos) << first.err;
  EXPECT_TRUE(cli::fs::exists(out + "/random.xml.failed"));

  const cli::RunResult again = cli::Run(run);
  // The failed file no longer counts against the run. good.wav is fingerprinted once more, because
  // --skip-existing was not given.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("random.mp3: skipped: failed before (not an audio file this program can read)\n"),
            std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find("1 fingerprinted, 0 failed, 1 skipped: failed before"), std::string::npos) << again.err;

  std::vector<std::string> retry = run;
  // Inserted after the command name, at index 1, since the first argument has to remain the
  // command.
  retry.insert(retry.begin() + 1, {"--retry-failed", "-v"});
  const cli::RunResult retried = cli::Run(retry);
  EXPECT_EQ(retried.status, 1);
  // With -v the text of the decoding libraries is passed on under the name of the file it
  // concerns, instead of being dropped.
  EXPECT_NE(retried.err.find("random.mp3: the decoders said: libsndfile: "), std::string::npos) << retried.err;

  cli::WriteFile(dir / "in/random.mp3", noise + noise);  // changed: tried again
  EXPECT_EQ(cli::Run(run).status, 1);
  const std::string good = cli::ReadFile(dir / "in/good.wav");
  // The content is now a WAV file under an .mp3 name. The run is expected to succeed, so decoding
  // goes by the content and not by the extension.
  cli::WriteFile(dir / "in/random.mp3", good);  // mended: its marker goes
  EXPECT_EQ(cli::Run(run).status, 0);
  EXPECT_FALSE(cli::fs::exists(out + "/random.xml.failed"));
  EXPECT_EQ(cli::Run({"fingerprint", "--retry-failed", dir / "in"}).status, 2);  // needs -o
}

// Runs a batch with stderr on a pseudo-terminal of the given width and
// returns what the terminal was sent.
std::string TerminalStderr(const std::vector<std::string>& args, unsigned short columns) {
  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test process.
  // The slave side can be opened only after grantpt and unlockpt, and a failure returns an empty
  // string, which the caller's assertion reports.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "";
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  // Held open until the child has it, so that reading the master does not
  // fail before the program starts.
  const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  if (slave < 0 || ioctl(slave, TIOCSWINSZ, &size) != 0) return "";
  const std::string program = cli::ProgramPath();
  // Prepared before the fork, so that the child has nothing to allocate between fork and execv.
  std::vector<char*> argv = cli::detail::Argv(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    // Stdin and stdout go to /dev/null, which leaves stderr as the one standard stream on the
    // terminal.
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(slave, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // The child has its own copy by now. If the parent kept this one open, the read below would
  // never see the end, as the terminal would still have a user.
  close(slave);
  std::string text;
  char buf[4096];
  // The output is drained before waitpid: a child that filled the terminal's buffer would block on
  // its write and never exit.
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);  // EIO once the program is gone
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  waitpid(pid, nullptr, 0);
  close(master);
  return text;
}

TEST(Fingerprint, ProgressBarFitsTheTerminal) {
  cli::TempDir dir;
  cli::fs::create_directories(dir / "in");
  for (const char* name : {"in/1.wav", "in/2.wav", "in/3.wav"})
    WriteSource(dir, name, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // The second width uses the same output directory; without --skip-existing the three files are
  // done again, so the bar is drawn again.
  for (unsigned short columns : {80, 40}) {
    const std::string text =
        TerminalStderr({"fingerprint", "-j", "1", "-o", dir / "out", dir / "in"}, columns);
    ASSERT_NE(text.find("3/3 files"), std::string::npos) << text;
    // A drawn line that reaches the last column wraps, and the next redraw
    // then starts below it instead of over it.
    size_t start = 0;
    // Runs one step past the last character, so that a final piece with no carriage return or
    // newline after it is checked too.
    for (size_t at = 0; at <= text.size(); ++at) {
      if (at < text.size() && text[at] != '\r' && text[at] != '\n') continue;
      std::string line = text.substr(start, at - start);
      // The sequence that erases to the end of the line is three bytes long and takes up no
      // columns, so it is removed before the length is measured.
      if (line.rfind("\033[K", 0) == 0) line.erase(0, 3);
      // Picks out the redraws of the bar; other messages are not held to the width.
      if (line.find(" files, ") != std::string::npos) {
        EXPECT_LT(line.size(), columns) << line;
      }
      start = at + 1;
    }
  }
}

TEST(CommandLine, LostOutputIsAnError) {
  cli::TempDir dir;
  const std::string wav = WriteSource(dir, "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const std::string doc = dir / "a.xml";
  cli::WriteFile(doc, cli::Run({"fingerprint", "-q", wav}).out);
  const std::vector<std::vector<std::string>> commands = {
      {"fingerprint", "-q", wav}, {"blocks", doc},   {"decode", doc},
      {"decode", "--format", "json", doc}, {"compare", doc, doc}, {"plot", doc, "-o", "-"},
      {"--help"}};
  for (const std::vector<std::string>& command : commands) {
    // With sh -c the first argument after the script becomes $0, here the program, and the rest
    // become $@. exec replaces the shell, so the status is the program's own. Each write to
    // /dev/full fails with ENOSPC.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" > /dev/full", cli::ProgramPath()};
    args.insert(args.end(), command.begin(), command.end());
    const cli::RunResult r = cli::Run(args, "", 120.0, "/bin/sh");
    // Short output such as that of --help may stay in a buffer until the end, so the program has
    // to notice a failed flush as well as a failed write.
    EXPECT_EQ(r.status, 1) << command[0] << " " << command.back() << "\n" << r.err;
    EXPECT_NE(r.err.find("cannot write to standard output"), std::string::npos)
        << command[0] << "\n" << r.err;
  }
}

// Undoes the JSON string escapes the output uses.
std::string JsonField(const std::string& line, const std::string& key) {
  const std::string open = "\"" + key + "\":";
  size_t at = line.find(open);
  // A marker instead of an empty string, so that a missing key can be told from an empty value.
  if (at == std::string::npos) return "<absent>";
  at += open.size();
  // A value without quotes, such as a number, ends at the next comma or closing brace: from
  // "channels":2, this returns 2.
  if (line[at] != '"') return line.substr(at, line.find_first_of(",}", at) - at);
  std::string out;
  // Ends at the first quote that is not escaped. An escaped one is never seen by the condition,
  // because the increment below steps over the character after a backslash.
  for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
    if (line[i] != '\\') {
      out += line[i];
      continue;
    }
    const char e = line[++i];
    if (e == 'n') out += '\n';
    else if (e == 't') out += '\t';
    else if (e == 'u') { out += "\\u" + line.substr(i + 1, 4); i += 4; }
    else out += e;
  }
  return out;
}

TEST(Fingerprint, JsonLinesCarryTheDocumentEscaped) {
  cli::TempDir dir;
  // Combines a quote, a tab, a valid two-byte UTF-8 letter and a lone 0xFF, which is valid nowhere
  // in UTF-8. File names on Linux may hold such bytes, but JSON text may not.
  const std::string odd = dir / "a \"quoted\"\tname \xc3\xbc\xff.wav";
  ASSERT_TRUE(cli::WritePcm16(odd, SourcePcm(), kRate, kChannels, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  cli::WriteFile(dir / "bad.wav", "x");
  const cli::RunResult r = cli::Run({"fingerprint", "-q", "--format", "jsonl", odd, dir / "bad.wav"});
  EXPECT_EQ(r.status, 1);
  std::istringstream lines(r.out);
  std::string good, bad, extra;
  // Two inputs, two lines: the newlines inside the document have to be escaped, or the third
  // getline would succeed.
  ASSERT_TRUE(std::getline(lines, good) && std::getline(lines, bad));
  EXPECT_FALSE(std::getline(lines, extra));
  // Invalid UTF-8 becomes U+FFFD; the valid two-byte letter stays as it is.
  EXPECT_EQ(JsonField(good, "path"), (dir / "a \"quoted\"\tname \xc3\xbc") + "\xef\xbf\xbd.wav");
  EXPECT_EQ(JsonField(good, "sample_rate"), "44100");
  EXPECT_EQ(JsonField(good, "channels"), "2");
  EXPECT_EQ(JsonField(good, "duration_s"), "8.0");
  const std::string doc = JsonField(good, "document");
  EXPECT_EQ(cli::WithoutTimes(doc), ModuleDocument(SourcePcm(), kRate, kChannels));
  // A packed block takes 320 bytes, so a payload of 3200 bytes has to be reported as 10 blocks.
  EXPECT_EQ(JsonField(good, "blocks"), std::to_string(testhost::Payload(doc).size() / 320));
  // A file that failed still has a line, in its place among the arguments, with an error field.
  EXPECT_EQ(JsonField(bad, "path"), dir / "bad.wav");
  EXPECT_NE(JsonField(bad, "error"), "<absent>");
}

TEST(Blocks, PrintsTheValuesOfEveryBlock) {
  cli::TempDir dir;
  const std::string wav = WriteSource(dir, "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  const cli::RunResult fp = cli::Run({"fingerprint", "-q", wav});
  cli::WriteFile(dir / "a.xml", fp.out);
  // The reference is decoded by the test support code from the same document, so the module's
  // results play no part in the comparison.
  const std::vector<FeatureBlock> expected = testhost::Blocks(fp.out);
  ASSERT_FALSE(expected.empty());
  const cli::RunResult fromDoc = cli::Run({"blocks", dir / "a.xml"});
  EXPECT_EQ(fromDoc.status, 0) << fromDoc.err;
  std::istringstream lines(fromDoc.out);
  std::string line;
  size_t b = 0;
  for (; std::getline(lines, line); ++b) {
    // An ASSERT, because going on with surplus lines would read past the end of expected.
    ASSERT_LT(b, expected.size());
    std::istringstream values(line);
    std::string text;
    uint32_t v = 0;
    for (; values >> text; ++v) {
      ASSERT_LT(v, kBlockValues);
      const float read = std::strtof(text.c_str(), nullptr);
      // Compares the bits, not the values: the printed text needs enough digits to give back
      // exactly the same float, and -0 does not pass for 0.
      EXPECT_EQ(std::memcmp(&read, &expected[b].values[v], 4), 0) << "block " << b << " value " << v;
    }
    // The loop stops a line that is too long; this catches one that is too short.
    EXPECT_EQ(v, kBlockValues);
  }
  EXPECT_EQ(b, expected.size());
  // The command also takes audio directly, and has to print what it prints for the document made
  // from it.
  EXPECT_EQ(cli::Run({"blocks", wav}).out, fromDoc.out);

  std::string wrongCount = fp.out;
  // 7 is the length of COUNT=" so the extra digit goes in front of the number: 640 would become
  // 1640 and no longer match the payload.
  const size_t at = wrongCount.find("COUNT=\"") + 7;
  wrongCount.insert(at, "1");
  cli::WriteFile(dir / "bad.xml", wrongCount);
  const cli::RunResult bad = cli::Run({"blocks", dir / "bad.xml"});
  EXPECT_EQ(bad.status, 1);
  // The count is checked before anything is printed, so a bad document gives no partial output.
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("COUNT"), std::string::npos) << bad.err;
}

TEST(CommandLine, HelpVersionAndUsageErrors) {
  cli::TempDir dir;
  const std::string wav = WriteSource(dir, "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // The row with -j before the path shows that an option takes the next argument as its value,
  // even a file name. --help wins over an unknown option after it. A close misspelling or a prefix
  // such as dupl gets a suggestion, while de gets none. A module that cannot be loaded is a
  // failure, status 1, and not a usage error.
  const struct {
    std::vector<std::string> args;
    int status;
    const char* inOut;  // expected in stdout (status 0) or stderr
  } cases[] = {
      {{"--help"}, 0, "fingerprint FILE|DIR"},
      {{"fingerprint", "--help"}, 0, "examples:"},
      {{"help", "blocks"}, 0, "brenn blocks song.xml"},
      {{"--version"}, 0, "module: Brenn 3.1"},
      {{}, 2, "usage:"},
      {{"fingerprint"}, 2, "no FILE"},
      {{"fingerprint", "--bogus", wav}, 2, "unknown option '--bogus'"},
      {{"fingerprint", "-j", "0", wav}, 2, "-j needs"},
      {{"fingerprint", "-j", wav}, 2, "-j needs"},
      {{"fingerprint", "--chunk", "1", wav}, 2, "--chunk needs"},
      {{"fingerprint", "--format", "yaml", wav}, 2, "unknown format"},
      {{"fingerprint", "-o"}, 2, "needs a value"},
      {{"blocks"}, 2, "at least one"},
      {{"fingerprint", "--help", "--bogus"}, 0, "examples:"},
      {{"compare", "--help", "--bogus"}, 0, "examples:"},
      {{"decode", "--bogus", "x"}, 2, "unknown option '--bogus'"},
      {{"plot", "--bogus", "x"}, 2, "unknown option '--bogus'"},
      {{"compare", "--chunk", "1", "a", "b"}, 2, "--chunk needs"},
      {{"decode", "--format"}, 2, "needs a value"},
      {{"frobnicate"}, 2, "brenn: 'frobnicate' is not a command (see brenn --help)\n"},
      {{"fingerprnt", wav}, 2, "brenn: 'fingerprnt' is not a command; did you mean 'fingerprint'?\n"},
      {{"dupl"}, 2, "did you mean 'duplicates'?"},
      {{"de"}, 2, "'de' is not a command (see"},
      {{"help", "blcoks"}, 2, "did you mean 'blocks'?"},
      {{"index", "-j", "0"}, 2, "brenn index: -j needs a number from 1 to 256\n(see brenn index --help)"},
      {{"--version", "--module", dir / "nothing.so"}, 1, "cannot load the module"},
      {{"fingerprint", "--module", wav, wav}, 1, "cannot load the module"},
  };
  for (const auto& c : cases) {
    const cli::RunResult r = cli::Run(c.args);
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    EXPECT_EQ(r.status, c.status) << joined << "\n" << r.err;
    // Help and version text belongs on stdout and complaints on stderr, so the text is looked for
    // only in the stream that fits the expected status.
    EXPECT_NE((c.status == 0 ? r.out : r.err).find(c.inOut), std::string::npos) << joined << "\n" << r.out << r.err;
  }
}

}  // namespace
