// What careless or hostile input does to the host: audio files declaring
// impossible formats, FIFOs and links inside input directories, documents
// that are not well-formed XML, and fingerprints long enough to make a
// naive offset search take minutes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/cli/fingerprint_fixture.h"

namespace {

namespace fs = std::filesystem;

// Appends the low 16 bits of v, low byte first, which is the byte order of every number in a RIFF
// file. Higher bits are dropped: 0x12345 gives 45 23.
void Put16(std::string* s, uint32_t v) {
  s->push_back(char(v & 0xFF));
  s->push_back(char(v >> 8 & 0xFF));
}
// Low half first, so the four bytes come out little-endian as well: 44100 (0xAC44) becomes 44 AC
// 00 00.
void Put32(std::string* s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// A 16-bit PCM WAV file declaring any rate and channel count, with dataBytes
// bytes of a quiet ramp.
std::string WavBytes(uint32_t rate, uint32_t channels, uint32_t dataBytes) {
  std::string s = "RIFF";
  // The RIFF size counts what follows this field: 4 bytes of "WAVE", 24 of the format chunk with
  // its header and 8 of the data header make 36, then the samples.
  Put32(&s, 36 + dataBytes);
  s += "WAVEfmt ";
  // The format chunk's body is 16 bytes, the six fields up to the bits per sample. Format tag 1 is
  // plain PCM.
  Put32(&s, 16);
  Put16(&s, 1);
  Put16(&s, channels);
  Put32(&s, rate);
  // Bytes per second, kept to 32 bits. The largest rate used here, 2147483647 with one channel,
  // gives 4294967294 and just fits.
  Put32(&s, uint32_t(uint64_t(rate) * channels * 2));
  Put16(&s, channels * 2);
  Put16(&s, 16);
  s += "data";
  Put32(&s, dataBytes);
  // Bytes run 0 to 6 and repeat, so no 16-bit sample exceeds 0x0605 (1541): quiet, but not
  // silence.
  for (uint32_t i = 0; i < dataBytes; ++i) s.push_back(char(i % 7));
  return s;
}

// A 12 s stereo excerpt of a shipped clip as a 16-bit WAV file.
std::string WriteSampleWav(const cli::TempDir& dir, const std::string& name) {
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value; after
  // a failure the caller still gets the path. A folder in name must exist before the call.
  cli::Audio audio;
  EXPECT_TRUE(cli::ReadAudio(cli::SamplePath("piano-greensleeves-12s.ogg"), &audio, 12.0));
  const std::string path = dir / name;
  EXPECT_TRUE(cli::WritePcm16(path, cli::ToPcm16(audio), audio.rate, audio.channels,
                              SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  return path;
}

TEST(HostileAudio, RatesAndChannelCountsNoAudioFileHasAreRefused) {
  cli::TempDir dir;
  const struct {
    const char* name;
    uint32_t rate, channels, bytes;
    const char* reason;
  } kCases[] = {
      {"one-hertz-1024ch.wav", 1, 1024, 20480, "not an audio rate"},
      {"max-rate.wav", 2147483647u, 1, 200, "not an audio rate"},
      {"below-1000.wav", 999, 1, 4000, "not an audio rate"},
      {"above-768000.wav", 768001, 2, 4000, "not an audio rate"},
      {"256ch.wav", 44100, 256, 20480, "256 channels"},
  };
  // 999 and 768001 lie one step outside the accepted rates, and 256 is one channel too many. The
  // headers agree with their data, so only the format can be at fault: 20480 bytes in 1024
  // channels are 10 whole frames.
  for (const auto& c : kCases) {
    cli::WriteFile(dir / c.name, WavBytes(c.rate, c.channels, c.bytes));
    const cli::RunResult r = cli::Run({"fingerprint", "-q", dir / c.name}, "", 60);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    // A refusal is an ordinary exit with status 1; a crash on an extreme rate or channel count
    // would show as a signal instead.
    EXPECT_EQ(r.signal, 0) << c.name;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.name << ": " << r.err;
  }
  // The limits themselves are read: 1000 Hz is converted up to 11025 Hz.
  std::vector<int16_t> pcm(12000);
  // The subtraction is done in size_t and wraps for small values; the cast to int16_t brings the
  // sign back. For i = 1, 977 - 10000 ends as -9023. The 12000 samples last 12 s at 1000 Hz.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t((i * 977) % 20000 - 10000);
  ASSERT_TRUE(cli::WritePcm16(dir / "1000.wav", pcm, 1000, 1, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  // Run without -q, since the resampling notice is looked for in the error output.
  const cli::RunResult ok = cli::Run({"fingerprint", dir / "1000.wav"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.err.find("1000 Hz resampled to 11025 Hz"), std::string::npos) << ok.err;

  const cli::RunResult help = cli::Run({"fingerprint", "--help"});
  EXPECT_NE(help.out.find("1000 to 768000 Hz"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("255 channels"), std::string::npos) << help.out;
}

TEST(HostileAudio, ManyChannelsAtAnUpsampledRateAreReadInBoundedPieces) {
  // 255 channels at 8000 Hz, converted to 11025 Hz: every frame must come
  // through the bounded refills whole and in order.
  cli::TempDir dir;
  const int channels = 255, rate = 8000, frames = 8000 * 6;
  std::vector<int16_t> pcm(size_t(frames) * channels);
  // Neighbouring channels differ by 17 and successive frames by 131, modulo 4000, so a shifted
  // sample does not pass for its neighbour. Values stay within -2000 to 1999.
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c) pcm[size_t(f) * channels + size_t(c)] = int16_t(((f * 131 + c * 17) % 4000) - 2000);
  ASSERT_TRUE(cli::WritePcm16(dir / "wide.wav", pcm, rate, channels, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const cli::RunResult r = cli::Run({"fingerprint", "--format", "jsonl", dir / "wide.wav"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"channels\":255,\"duration_s\":6.0,"), std::string::npos) << r.out.substr(0, 200);
  EXPECT_NE(r.out.find("<CHANNELS>255</CHANNELS>"), std::string::npos);
}

TEST(HostileFiles, DirectoryWalksTakeRegularFilesAndFifosNamedAreStreams) {
  cli::TempDir dir;
  fs::create_directories(dir.path / "music");
  const std::string wav = WriteSampleWav(dir, "music/a.wav");
  // The FIFO has an audio extension, so its name alone gives the walk no reason to leave it out.
  ASSERT_EQ(mkfifo((dir / "music/x.wav").c_str(), 0600), 0);
  // Nobody writes to the FIFO: a walk that opened it would wait forever.
  const cli::RunResult walk = cli::Run({"fingerprint", "-q", dir / "music"}, "", 60);
  EXPECT_FALSE(walk.timedOut);
  EXPECT_EQ(walk.status, 0) << walk.err;
  EXPECT_EQ(cli::SplitDocuments(walk.out).size(), 1u);

  // A FIFO named on the command line is read as a stream.
  const std::string bytes = cli::ReadFile(wav);
  // Opening a FIFO for writing blocks until a reader opens it, so this needs its own thread,
  // started before the host. It uses bytes by reference and must be joined before that string goes
  // away.
  std::thread writer([&] {
    FILE* f = std::fopen((dir / "music/x.wav").c_str(), "wb");
    if (f) {
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
  });
  const cli::RunResult fifo = cli::Run({"fingerprint", "-q", dir / "music/x.wav"}, "", 60);
  writer.join();
  EXPECT_EQ(fifo.status, 0) << fifo.err;
  const cli::RunResult file = cli::Run({"fingerprint", "-q", wav});
  // The same bytes must give the same document by either route, apart from the times.
  EXPECT_EQ(cli::WithoutTimes(fifo.out), cli::WithoutTimes(file.out));
}

TEST(HostileFiles, LinksCannotSendOutputsOutsideTheOutputDirectory) {
  cli::TempDir dir;
  fs::create_directories(dir.path / "music");
  fs::create_directories(dir.path / "elsewhere");
  WriteSampleWav(dir, "elsewhere/victim.wav");
  // A relative target is resolved from the link's own directory, music, and so reaches
  // elsewhere/victim.wav.
  fs::create_symlink("../elsewhere/victim.wav", dir.path / "music/link.wav");
  const cli::RunResult r = cli::Run({"fingerprint", "-q", "-o", dir / "out", dir / "music"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The output takes the link's name, not its target's.
  EXPECT_TRUE(fs::exists(dir.path / "out/link.xml"));
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere/victim.xml"));
  // Searches the whole tree, so a document written beside the link in music fails too.
  for (const auto& e : fs::recursive_directory_iterator(dir.path))
    if (e.path().extension() == ".xml") {
      EXPECT_EQ(e.path().parent_path(), dir.path / "out") << e.path();
    }
}

// Blocks of independent pseudo-random values: no two offsets look alike.
std::vector<FeatureBlock> RandomBlocks(size_t count, uint32_t seed) {
  // A fixed seed repeats the same blocks on every run.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  std::vector<FeatureBlock> blocks(count);
  for (FeatureBlock& b : blocks)
    for (float& v : b.values) v = value(rng);
  return blocks;
}

TEST(HostileDocuments, LongFingerprintsAreComparedInBoundedTime) {
  // Two 6-hour fingerprints, B starting 2000 blocks into A. A search of
  // every pair at every offset takes minutes here; the bounded one finds
  // the offset at once.
  cli::TempDir dir;
  // A block advances 64 frames of 128 samples at 11025 Hz, about 0.743 s, so 29070 blocks last 6
  // hours. Against the 26000 of B that makes some 756 million block pairs.
  const std::vector<FeatureBlock> a = RandomBlocks(29070, 7);
  const std::vector<FeatureBlock> b(a.begin() + 2000, a.begin() + 28000);
  cli::WriteFile(dir / "a.xml", fixture::Document(a));
  cli::WriteFile(dir / "b.xml", fixture::Document(b));
  const cli::RunResult r = cli::Run({"compare", dir / "a.xml", dir / "b.xml"}, "", 120);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  // B is an exact slice of A, so at offset 2000 each of its blocks meets its equal and the score
  // is 1.000.
  EXPECT_NE(r.out.find("similarity: 1.000\noffset_blocks: 2000\n"), std::string::npos) << r.out;
}

std::string WithBuild(const std::string& build) {
  std::string doc = fixture::Document(fixture::VaryingBlocks(6));
  // The fixture must write BUILD="1.1" exactly. The value starts 7 characters after the match,
  // past BUILD=", and its 3 characters are replaced by build as it stands, unescaped.
  const size_t at = doc.find("BUILD=\"1.1\"");
  return doc.replace(at + 7, 3, build);
}

// The id is inserted without escaping, so markup, stray bytes and NULs reach the reader as given.
std::string WithWorkOrder(const std::string& id) {
  return fixture::Document(fixture::VaryingBlocks(6), "<WORKORDER_ID>" + id + "</WORKORDER_ID>\n");
}

TEST(HostileDocuments, OnlyWellFormedXmlTextIsRead) {
  cli::TempDir dir;
  const struct {
    std::string document;
    bool accepted;
    const char* what;
  } kCases[] = {
      {WithWorkOrder("job 7 > 6 &amp; &lt;x&gt;"), true, "raw > and the entities"},
      {WithWorkOrder("line&#10;feed&#13;&#x9;tab&#X41;"), false, "&#X is not a reference"},
      {WithWorkOrder("line&#10;feed&#13;&#x9;&#xe9;&#233;"), true, "character references"},
      {WithWorkOrder("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5\ttab"), true, "UTF-8 and a tab"},
      {WithWorkOrder(std::string("nul\0x", 5)), false, "NUL"},
      {WithWorkOrder("bell\x07"), false, "a control byte"},
      {WithWorkOrder("cr\rx"), false, "a raw carriage return"},
      {WithWorkOrder("bad\xC3("), false, "invalid UTF-8"},
      {WithWorkOrder("overlong\xC0\xAF"), false, "an overlong form"},
      {WithWorkOrder("surrogate\xED\xA0\x80"), false, "a surrogate"},
      {WithWorkOrder("&#0;"), false, "a reference to NUL"},
      {WithWorkOrder("&#x1F;"), false, "a reference to a control character"},
      {WithWorkOrder("&#xD800;"), false, "a reference to a surrogate"},
      {WithWorkOrder("&#1114112;"), false, "a reference beyond Unicode"},
      {WithWorkOrder("&#;"), false, "an empty reference"},
      {WithWorkOrder("a & b"), false, "a bare &"},
      {WithWorkOrder("a<b"), false, "a raw <"},
      {WithBuild("1.1-\xC3\xA9"), true, "UTF-8 in BUILD"},
      {WithBuild("1<2"), false, "< in BUILD"},
      {WithBuild("1&amp;2"), false, "& in BUILD"},
      {WithBuild(std::string("1\0", 2)), false, "NUL in BUILD"},
      {WithBuild("1\t2"), false, "a tab in BUILD"},
      {WithBuild("1\xFF"), false, "invalid UTF-8 in BUILD"},
  };
  // Cases holding a NUL give std::string an explicit length, or the literal would end there.
  // 1114112 is 0x110000, one past the last Unicode code point. BUILD is stricter than element
  // text: a tab and &amp; pass in the work order but not there.
  for (const auto& c : kCases) {
    cli::WriteFile(dir / "doc.xml", c.document);
    const cli::RunResult r = cli::Run({"decode", dir / "doc.xml"});
    EXPECT_EQ(r.status, c.accepted ? 0 : 1) << c.what << ": " << r.err;
    if (!c.accepted) {
      // A refusal must also name the document it concerns.
      EXPECT_NE(r.err.find("doc.xml:"), std::string::npos) << c.what << ": " << r.err;
    }
  }
}

}  // namespace
