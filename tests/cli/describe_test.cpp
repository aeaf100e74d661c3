// brenn describe as a user sees it: one line per track, and CSV and JSON that
// python's json and pandas load as they are.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_util.h"

namespace {

// JsonAndCsvLoadInOneLine runs its checks with this interpreter. It must be able to import pandas,
// or the CSV half exits nonzero and the test fails.
const char kPython[] = "/usr/bin/python3";
constexpr double kPi = 3.14159265358979323846;
// The generators use this rate both to size the buffer and to turn a sample index into seconds, so
// pitches and tempos come out right only if both keep using it.
constexpr int kRate = 44100;

// The one track of `brenn describe --format json FILE`.
nlohmann::json DescribeJson(const std::string& path) {
  const cli::RunResult r = cli::Run({"describe", "--format", "json", path});
  EXPECT_EQ(r.status, 0) << r.err;
  // With exceptions turned off, malformed output parses to a discarded value, which is not an
  // array. The function then returns null, as it does for zero or several tracks, so callers
  // assert is_object() before reading fields.
  const nlohmann::json all = nlohmann::json::parse(r.out, nullptr, false);
  return all.is_array() && all.size() == 1 ? all[0] : nlohmann::json();
}

cli::Audio Mono(double seconds) {
  cli::Audio a;
  a.rate = kRate;
  a.channels = 1;
  // The buffer starts silent because Clicks and PianoChord add into it with +=.
  a.samples.assign(size_t(seconds * kRate), 0.0f);
  return a;
}

// Metronome clicks: a 1 kHz blip decaying in a few milliseconds, the first
// of every four accented.
cli::Audio Clicks(double bpm, double seconds) {
  cli::Audio a = Mono(seconds);
  for (int k = 0;; ++k) {
    // Each position is computed from k instead of by adding up rounded periods, so rounding never
    // accumulates. At 123.4 BPM the period is about 21442.46 samples: click 0 lands on sample
    // 11025 and click 1 on 32467.
    const size_t at = size_t(std::lround((0.25 + k * 60.0 / bpm) * kRate));
    if (at >= a.samples.size()) break;
    // A blip lasts about 30 ms, by which time exp(-150 * t) has fallen to about 0.011, so the cut
    // is faint. The second condition clips a blip that would run past the buffer's end.
    for (size_t i = 0; i < size_t(0.03 * kRate) && at + i < a.samples.size(); ++i) {
      const double t = double(i) / kRate;
      a.samples[at + i] += float((k % 4 == 0 ? 0.9 : 0.6) * std::sin(2 * kPi * 1000 * t) * std::exp(-150 * t));
    }
  }
  return a;
}

// A C major chord (C3 C4 E4 G4) struck once and left to ring, in a piano's
// timbre: each note's partials slightly stretched (the string's stiffness),
// the higher ones weaker and dying sooner.
cli::Audio PianoChord(double seconds) {
  cli::Audio a = Mono(seconds);
  for (const int midi : {48, 60, 64, 67}) {
    // Equal temperament counted from note 69 at 440 Hz: note 60 gives about 261.6 Hz, and note 48,
    // an octave lower, about 130.8 Hz.
    const double f0 = 440.0 * std::pow(2.0, (midi - 69) / 12.0);
    for (int n = 1; n <= 10; ++n) {
      // The stretch grows with n: partial 1 is nearly unmoved, while partial 10 is multiplied by
      // sqrt(1.04), about 2% sharp.
      const double f = n * f0 * std::sqrt(1.0 + 0.0004 * n * n);
      // Decay rate per second: 0.65 for the first partial, 2.9 for the tenth.
      const double decay = 0.4 + 0.25 * n;
      for (size_t i = 0; i < a.samples.size(); ++i) {
        const double t = double(i) / kRate;
        a.samples[i] += float(0.12 / n * std::exp(-decay * t) * std::sin(2 * kPi * f * t));
      }
    }
  }
  return a;
}

cli::Audio WhiteNoise(double seconds) {
  cli::Audio a = Mono(seconds);
  // The fixed seed repeats the same noise on every run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 0.1f);
  for (float& v : a.samples) v = normal(random);
  return a;
}

TEST(Describe, OneLinePerTrackAndFailuresNamed) {
  const std::string speech = cli::SamplePath("speech-synthetic-12s.ogg");
  const std::string dance = cli::SamplePath("electronic-dance-12s.ogg");
  const cli::RunResult doc = cli::Run({"fingerprint", "-q", dance});
  ASSERT_EQ(doc.status, 0) << doc.err;

  // Two documents on standard input (read off the blocks), an audio file
  // (measured from the audio) and a missing file.
  const cli::RunResult r = cli::Run({"describe", "-", speech, "missing.flac"}, doc.out + doc.out);
  // One unreadable input makes the whole run return 1, yet the checks below still expect the lines
  // of the other inputs.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.flac"), std::string::npos) << r.err;
  const std::string fromBlocks =
      ": 12 s, 140.0 BPM, steady beat, major, no sharps or flats: C major (from the fingerprint)\n";
  const std::string documents =
      "(standard input) (document 1)" + fromBlocks + "(standard input) (document 2)" + fromBlocks;
  // This must stop the test on a mismatch: the substr below throws if the output is shorter than
  // the expected prefix.
  ASSERT_EQ(r.out.substr(0, documents.size()), documents) << r.out;
  const std::string audio = r.out.substr(documents.size());
  EXPECT_EQ(audio.rfind(speech + ": 12 s, ", 0), 0u) << audio;
  EXPECT_NE(audio.find(", weak beat, no key\n"), std::string::npos) << audio;

  // Bad usage, here an unknown format or no input, returns 2, distinct from the 1 of a failed
  // input.
  EXPECT_EQ(cli::Run({"describe", "--format", "xml", speech}).status, 2);
  EXPECT_EQ(cli::Run({"describe"}).status, 2);
  const cli::RunResult help = cli::Run({"describe", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Camelot"), std::string::npos);
}

TEST(Describe, JsonAndCsvLoadInOneLine) {
  const std::vector<std::string> inputs = {cli::SamplePath("speech-synthetic-12s.ogg"),
                                           cli::SamplePath("electronic-dance-12s.ogg")};
  std::vector<std::string> args = {"describe", "--format", "json"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  const cli::RunResult json = cli::Run(args);
  ASSERT_EQ(json.status, 0) << json.err;
  // In the script, the chained == on the three None tests requires key, camelot and key_mode to be
  // all null or all set. The float check also needs a tempo printed with a decimal point or
  // exponent, since Python loads a bare 140 as an int.
  const cli::RunResult checkJson = cli::Run(
      {"-c",
       "import json, sys\n"
       "t = json.load(sys.stdin)\n"
       "for x in t:\n"
       "    assert x['source'] == 'audio' and isinstance(x['tempo_bpm'], float), x\n"
       "    assert 0 <= x['tempo_confidence'] <= 1 and x['steady_beat'] in (True, False), x\n"
       "    assert (x['key'] is None) == (x['camelot'] is None) == (x['key_mode'] is None), x\n"
       "    assert abs(x['duration_s'] - 12) < 0.1 and x['file'].endswith('.ogg'), x\n"
       "assert t[0]['key'] is None and t[0]['key_confidence'] is None, t\n"},
      json.out, 60.0, kPython);
  EXPECT_EQ(checkJson.status, 0) << checkJson.err;

  // Index 2 is the value after --format, so the same inputs are run again as CSV.
  args[2] = "csv";
  const cli::RunResult csv = cli::Run(args);
  ASSERT_EQ(csv.status, 0) << csv.err;
  // A dtype kind of 'f' proves the whole column loaded as numbers: one stray word would make it a
  // non-numeric column, while an empty cell becomes NaN and keeps it float.
  const cli::RunResult checkCsv = cli::Run(
      {"-c",
       "import sys, pandas\n"
       "t = pandas.read_csv(sys.stdin)\n"
       "assert len(t) == 2 and t['tempo_bpm'].dtype.kind == 'f', t.dtypes\n"
       "assert t['source'].tolist() == ['audio', 'audio'], t\n"
       "assert t['tempo_confidence'].dtype.kind == 'f', t.dtypes\n"},
      csv.out, 60.0, kPython);
  EXPECT_EQ(checkCsv.status, 0) << checkCsv.err;
}

TEST(Describe, ClickTrackTempoToHalfABpm) {
  cli::TempDir dir;
  const std::string path = dir / "click-123.4.wav";
  ASSERT_TRUE(cli::WriteAudio(path, Clicks(123.4, 30.0), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const nlohmann::json d = DescribeJson(path);
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["source"], "audio");
  EXPECT_NEAR(d["tempo_bpm"].get<double>(), 123.4, 0.5) << d;
  EXPECT_EQ(d["steady_beat"], true) << d;
  EXPECT_TRUE(d["key"].is_null()) << d;  // clicks have no key

  // --beats: the beats a beat period apart, from the first click on.
  const cli::RunResult r = cli::Run({"describe", "--beats", "--format", "json", path});
  const nlohmann::json beats = nlohmann::json::parse(r.out)[0]["beats_s"];
  // The 30 s track holds 62 clicks, so more than 50 leaves room for a few missed at the ends. It
  // also keeps the loop below from passing on an empty list.
  ASSERT_GT(beats.size(), 50u) << r.out;
  // Neighbours must be about 0.486 s apart. A skipped beat would give about 0.972 s and a doubled
  // one about 0, both far outside the tolerance.
  for (size_t i = 1; i < beats.size(); ++i)
    EXPECT_NEAR(beats[i].get<double>() - beats[i - 1].get<double>(), 60.0 / 123.4, 0.02) << i;
}

// The shipped dance loop is 140 BPM (its fingerprint says so too); its kick
// and off-beats make three beats the best-repeating span, which must not be
// read as a 46.7 BPM beat.
TEST(Describe, DanceSampleReadsItsTempo) {
  const nlohmann::json d = DescribeJson(cli::SamplePath("electronic-dance-12s.ogg"));
  ASSERT_TRUE(d.is_object());
  // The 4% margin accepts 134.4 to 145.6 BPM, which also rules out half and double tempo.
  EXPECT_NEAR(d["tempo_bpm"].get<double>(), 140.0, 0.04 * 140.0) << d;
}

TEST(Describe, SustainedPianoChordIsItsKey) {
  cli::TempDir dir;
  const std::string path = dir / "c-major-chord.wav";
  ASSERT_TRUE(cli::WriteAudio(path, PianoChord(12.0), SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  const nlohmann::json d = DescribeJson(path);
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["key"], "C major") << d;
  // Camelot 8B and Open Key 1d are the two notations' names for C major, so all three fields must
  // agree.
  EXPECT_EQ(d["camelot"], "8B") << d;
  EXPECT_EQ(d["open_key"], "1d") << d;
  EXPECT_GT(d["key_confidence"].get<double>(), 0.0) << d;
}

TEST(Describe, SilenceAndNoiseHaveNoKeyAndNoSteadyBeat) {
  cli::TempDir dir;
  const struct {
    const char* name;
    cli::Audio audio;
  } cases[] = {{"silence.wav", Mono(15.0)}, {"white-noise.wav", WhiteNoise(15.0)}};
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    ASSERT_TRUE(cli::WriteAudio(path, c.audio, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    const nlohmann::json d = DescribeJson(path);
    ASSERT_TRUE(d.is_object()) << c.name;
    EXPECT_TRUE(d["key"].is_null()) << c.name << ": " << d;
    EXPECT_EQ(d["steady_beat"], false) << c.name << ": " << d;
    const cli::RunResult text = cli::Run({"describe", path});
    EXPECT_NE(text.out.find("weak beat, no key"), std::string::npos) << text.out;
  }
}

TEST(Describe, Mp3GivesTheWavsAnswer) {
  const int mp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;
  if (!cli::CanWrite(mp3, 2, kRate)) GTEST_SKIP() << "this libsndfile writes no MP3";
  cli::Audio piece;
  ASSERT_TRUE(cli::ReadAudio(cli::SamplePath("orchestral-theme-20s.ogg"), &piece));
  cli::TempDir dir;
  ASSERT_TRUE(cli::WriteAudio(dir / "piece.wav", piece, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
  ASSERT_TRUE(cli::WriteAudio(dir / "piece.mp3", piece, mp3));
  // Both files are written from the same samples, so the WAV serves as the reference for what MP3
  // coding changes.
  const nlohmann::json wav = DescribeJson(dir / "piece.wav"), coded = DescribeJson(dir / "piece.mp3");
  ASSERT_TRUE(wav.is_object() && coded.is_object());
  EXPECT_NEAR(coded["tempo_bpm"].get<double>(), wav["tempo_bpm"].get<double>(),
              0.01 * wav["tempo_bpm"].get<double>());
  // Two null keys would compare equal, so the next check requires the WAV to have a key.
  EXPECT_EQ(coded["key"], wav["key"]);
  EXPECT_FALSE(wav["key"].is_null()) << wav;
}

}  // namespace
