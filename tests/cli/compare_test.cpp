// brenn compare: identical and shifted fingerprints, and the ranking of a
// clip's altered copies above every other clip on the shipped samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/cli/fingerprint_fixture.h"

namespace {

// Drives the built program's compare command and judges it by the text it prints. CompareFiles
// runs the command on two files and parses the printed lines into a Score, which the tests then
// check. The first tests use small documents built by the fixture, so the right offsets and
// overlaps can be counted by hand. The last test writes real audio files, fingerprints them in one
// batch and scores the resulting documents pair by pair. Each test keeps its inputs in its own
// scratch directory, which must live until its last run.
struct Score {
  double similarity = -1;
  long offsetBlocks = 0;
  long overlap = 0;
};

// Runs brenn compare and reads its text output.
Score CompareFiles(const std::string& a, const std::string& b) {
  const cli::RunResult r = cli::Run({"compare", a, b});
  // A failed run is recorded without stopping the caller, which then gets the defaults for
  // whatever could not be parsed.
  EXPECT_EQ(r.status, 0) << a << " vs " << b << ": " << r.err;
  Score s;
  // These two lines must open the output in this order. On a mismatch the fields keep their
  // defaults, and a similarity of -1 tells "not parsed" from a real 0.
  std::sscanf(r.out.c_str(), "similarity: %lf\noffset_blocks: %ld\n", &s.similarity, &s.offsetBlocks);
  const size_t at = r.out.find("overlap_blocks: ");
  // 16 is the length of "overlap_blocks: ", so atol starts at the digits. The line is searched
  // for, so others may stand before it.
  if (at != std::string::npos) s.overlap = std::atol(r.out.c_str() + at + 16);
  return s;
}

TEST(Compare, IdenticalAndShiftedFingerprints) {
  cli::TempDir dir;
  std::vector<FeatureBlock> blocks = fixture::VaryingBlocks(12);
  cli::WriteFile(dir / "a.xml", fixture::Document(blocks));
  Score same = CompareFiles(dir / "a.xml", dir / "a.xml");
  EXPECT_EQ(same.similarity, 1.0);
  EXPECT_EQ(same.offsetBlocks, 0);
  EXPECT_EQ(same.overlap, 8);  // the 4 warm-up blocks are left out

  const cli::RunResult details = cli::Run({"compare", "--details", dir / "a.xml", dir / "a.xml"});
  EXPECT_NE(details.out.find("section_tempo_and_onset_regularity: 1.000\n"), std::string::npos)
      << details.out;
  const cli::RunResult json = cli::Run({"compare", "--format", "json", dir / "a.xml", dir / "a.xml"});
  EXPECT_NE(json.out.find("\"similarity\":1,\"offset_blocks\":0,"), std::string::npos) << json.out;

  // B is A without its first three blocks: B's audio starts 3 blocks into A.
  std::vector<FeatureBlock> tail(blocks.begin() + 3, blocks.end());
  cli::WriteFile(dir / "tail.xml", fixture::Document(tail));
  Score shifted = CompareFiles(dir / "a.xml", dir / "tail.xml");
  EXPECT_EQ(shifted.similarity, 1.0);
  EXPECT_EQ(shifted.offsetBlocks, 3);
  // Each side drops its own first 4 blocks. The tail has 9, which leaves its blocks 4 to 8; these
  // are blocks 7 to 11 of A, so 5 are shared.
  EXPECT_EQ(shifted.overlap, 5);
  Score reversed = CompareFiles(dir / "tail.xml", dir / "a.xml");
  // The offset is counted in the first argument's blocks, so swapping the arguments flips its
  // sign.
  EXPECT_EQ(reversed.offsetBlocks, -3);

  // Fewer blocks than the minimum overlap: the warm-up blocks count, and the
  // shorter one must lie inside the longer.
  std::vector<FeatureBlock> two(blocks.begin() + 5, blocks.begin() + 7);
  cli::WriteFile(dir / "two.xml", fixture::Document(two));
  Score few = CompareFiles(dir / "a.xml", dir / "two.xml");
  EXPECT_EQ(few.similarity, 1.0);
  EXPECT_EQ(few.offsetBlocks, 5);
  EXPECT_EQ(few.overlap, 2);
}

TEST(Compare, RefusesBadInputs) {
  cli::TempDir dir;
  cli::WriteFile(dir / "a.xml", fixture::Document(fixture::VaryingBlocks(6)));
  cli::WriteFile(dir / "bad.xml", "<FINGERPRINT ALG=\"Brenn\" VERSION=\"3.1\" BUILD=\"1.1\">\n");
  cli::RunResult r = cli::Run({"compare", dir / "a.xml", dir / "bad.xml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bad.xml:2:"), std::string::npos) << r.err;
  r = cli::Run({"compare", dir / "a.xml", dir / "missing.xml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.xml"), std::string::npos) << r.err;
  // A missing argument is a usage error with status 2, unlike the status 1 of unreadable inputs.
  EXPECT_EQ(cli::Run({"compare", dir / "a.xml"}).status, 2);
}

// Each shipped clip against its own altered copies and against the other clips.
TEST(Compare, AlteredCopiesRankAboveOtherClips) {
  const std::vector<std::string> clips = {"piano-greensleeves-12s.ogg", "electronic-dance-12s.ogg",
                                          "speech-synthetic-12s.ogg", "orchestral-theme-20s.ogg"};
  cli::TempDir dir;
  std::vector<std::string> audio;  // the files to fingerprint
  std::map<std::string, std::vector<std::string>> copies;
  const bool canOgg = cli::CanWrite(SF_FORMAT_OGG | SF_FORMAT_VORBIS);
  for (const std::string& clip : clips) {
    cli::Audio a;
    ASSERT_TRUE(cli::ReadAudio(cli::SamplePath(clip), &a)) << clip;
    // Decoded Vorbis overshoots 1.0 a little; the FLAC writer refuses that.
    for (float& s : a.samples) s = std::max(-1.0f, std::min(s, 32767.0f / 32768.0f));
    const std::string base = clip.substr(0, clip.find('.'));
    const std::string original = dir / (base + ".flac");
    ASSERT_TRUE(cli::WriteAudio(original, a, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));
    audio.push_back(original);

    cli::Audio quieter = a;  // -6 dB
    for (float& s : quieter.samples) s *= 0.5f;
    const std::string gain = dir / (base + "-gain.flac");
    ASSERT_TRUE(cli::WriteAudio(gain, quieter, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));

    cli::Audio trimmed = a;  // the first 2 s cut
    // Samples are interleaved, so 2 s are 2 * rate frames times the channels: 176400 floats for
    // 44100 Hz stereo. Cutting whole frames keeps the channels in their places.
    trimmed.samples.erase(trimmed.samples.begin(),
                          trimmed.samples.begin() + 2 * a.rate * a.channels);
    const std::string trim = dir / (base + "-trim.flac");
    ASSERT_TRUE(cli::WriteAudio(trim, trimmed, SF_FORMAT_FLAC | SF_FORMAT_PCM_16));

    copies[original] = {gain, trim};
    if (canOgg) {
      const std::string reencoded = dir / (base + "-reencoded.ogg");
      ASSERT_TRUE(cli::WriteAudio(reencoded, a, SF_FORMAT_OGG | SF_FORMAT_VORBIS));
      copies[original].push_back(reencoded);
    }
    for (const std::string& c : copies[original]) audio.push_back(c);
  }
  // At the rate compare fingerprints audio at.
  std::vector<std::string> args = {"fingerprint", "-q", "--rate", "22050", "-o", dir / "prints"};
  args.insert(args.end(), audio.begin(), audio.end());
  const cli::RunResult made = cli::Run(args, "", 600);
  // Every score below reads a document from this run, so the test stops here when it fails.
  ASSERT_EQ(made.status, 0) << made.err;
  auto print = [&](const std::string& path) {
    // Maps an audio path to its document: "x/piano-gain.flac" gives "prints/piano-gain.xml". The
    // extension is lost, so the files in the batch need names that differ before it.
    const std::string name = path.substr(path.rfind('/') + 1);
    return dir / ("prints/" + name.substr(0, name.rfind('.')) + ".xml");
  };

  // Audio is fingerprinted through the module: the same blocks as its document.
  const Score direct = CompareFiles(audio[0], print(audio[0]));
  EXPECT_EQ(direct.similarity, 1.0);
  EXPECT_EQ(direct.offsetBlocks, 0);

  for (const auto& [original, altered] : copies) {
    // Both start outside the range of real scores, so the first comparison replaces them. A copy
    // whose output can't be parsed scores -1 and fails the final check.
    double worstCopy = 2, bestOther = -1;
    std::string report = original.substr(original.rfind('/') + 1) + ":";
    for (const std::string& copy : altered) {
      const Score s = CompareFiles(print(original), print(copy));
      worstCopy = std::min(worstCopy, s.similarity);
      report += " " + copy.substr(copy.rfind('/') + 1) + "=" + std::to_string(s.similarity) +
                "@" + std::to_string(s.offsetBlocks);
      // Cutting the start moves the copy's audio later into the original, so its offset is
      // positive; offsets are whole blocks, so 2.69 may land on either neighbour.
      if (copy.find("-trim") != std::string::npos) {
        // 2 s is 2.69 blocks.
        EXPECT_GE(s.offsetBlocks, 2) << copy;
        EXPECT_LE(s.offsetBlocks, 3) << copy;
      } else {
        EXPECT_EQ(s.offsetBlocks, 0) << copy;
      }
    }
    for (const auto& [other, unused] : copies) {
      if (other == original) continue;
      const Score s = CompareFiles(print(original), print(other));
      bestOther = std::max(bestOther, s.similarity);
      report += " " + other.substr(other.rfind('/') + 1) + "=" + std::to_string(s.similarity);
    }
    std::printf("%s\n", report.c_str());
    // The weakest copy must beat the strongest other clip by more than 0.1, so a near tie fails as
    // well.
    EXPECT_GT(worstCopy, bestOther + 0.1) << report;
  }
}

}  // namespace
