// The track analysis of the audio itself: tempo of click tracks at several
// rates and layouts, the key of a piano-like chord, and no key or beat for
// silence and noise.
#include "host/document/track_analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/test_signals.h"

namespace {

using brenn::TrackAnalysis;
using brenn::TrackAnalysisResult;

// Feeds 16-bit frames in chunks of `chunk` frames.
TrackAnalysisResult Analyse(const std::vector<int16_t>& pcm, int rate, int channels, size_t chunk) {
  TrackAnalysis analysis(rate, channels);
  EXPECT_TRUE(analysis.Valid());
  const size_t frames = pcm.size() / size_t(channels);
  for (size_t f = 0; f < frames; f += chunk) {
    analysis.Feed(pcm.data() + f * size_t(channels), std::min(chunk, frames - f));
  }
  return analysis.Finish();
}

TrackAnalysisResult AnalyseFloat(const std::vector<float>& mono, int rate) {
  TrackAnalysis analysis(rate, 1);
  analysis.Feed(mono.data(), mono.size());
  return analysis.Finish();
}

std::vector<int16_t> Stereo(const std::vector<int16_t>& mono) {
  std::vector<int16_t> out(mono.size() * 2);
  for (size_t i = 0; i < mono.size(); ++i) out[2 * i] = out[2 * i + 1] = mono[i];
  return out;
}

// Clicks (short noise bursts, no pitch) off the round tempi, at the edges of
// the range and at rates that need converting or not: the tempo to 0.5 BPM,
// the beat steady, the beats a period apart, no key; and the same answer
// whether the audio comes in one chunk or in chunks of 997 frames.
TEST(TrackAnalysis, ClickTracksReadTheirTempoToHalfABpm) {
  struct Case {
    double bpm;
    int rate;
    int channels;
  };
  const Case cases[] = {{123.4, 44100, 2}, {60.0, 48000, 1}, {71.3, 22050, 1}, {187.5, 44100, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bpm) + " BPM at " + std::to_string(c.rate) + " Hz");
    std::vector<int16_t> pcm = testsignals::ClickTrain(uint32_t(c.rate), c.bpm, 30.0);
    if (c.channels == 2) pcm = Stereo(pcm);
    const TrackAnalysisResult r = Analyse(pcm, c.rate, c.channels, pcm.size());
    EXPECT_NEAR(r.tempoBpm, c.bpm, 0.5);
    EXPECT_TRUE(r.steadyBeat);
    EXPECT_GT(r.tempoConfidence, TrackAnalysis::kSteadyConfidence);
    EXPECT_NEAR(r.durationSeconds, 30.0, 0.01);
    ASSERT_GT(r.beatSeconds.size(), 2u);
    const double span = r.beatSeconds.back() - r.beatSeconds.front();
    EXPECT_NEAR(span / double(r.beatSeconds.size() - 1), 60.0 / c.bpm, 0.02);
    EXPECT_TRUE(r.key.empty()) << r.key;
    EXPECT_EQ(r.keyMode, KeyMode::kUnknown);

    const TrackAnalysisResult chunked = Analyse(pcm, c.rate, c.channels, 997);
    EXPECT_EQ(chunked.tempoBpm, r.tempoBpm);
    EXPECT_EQ(chunked.beatSeconds.size(), r.beatSeconds.size());
  }
}

// A piano-like tone: harmonics falling as 1/h, each decaying faster than the
// one below, struck again every 2 s.
void AddNote(std::vector<float>* out, int rate, double hz, double gain) {
  const double pi = 3.14159265358979323846;
  for (size_t i = 0; i < out->size(); ++i) {
    const double t = std::fmod(double(i) / rate, 2.0);
    double v = 0.0;
    for (int h = 1; h <= 8 && h * hz < rate / 2.0; ++h) {
      v += std::sin(2.0 * pi * h * hz * t) * std::exp(-t * (1.0 + 0.6 * h)) / h;
    }
    (*out)[i] += static_cast<float>(gain * v);
  }
}

TEST(TrackAnalysis, SustainedPianoChordsNameTheirKey) {
  const int rate = 44100;
  struct Case {
    std::vector<double> hz;
    const char* key;
    const char* camelot;
    const char* openKey;
  };
  const Case cases[] = {
      {{130.81, 261.63, 329.63, 392.00}, "C major", "8B", "1d"},  // C3 C4 E4 G4
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<float> mono(size_t(rate) * 20, 0.0f);
    for (double hz : c.hz) AddNote(&mono, rate, hz, 0.2);
    const TrackAnalysisResult r = AnalyseFloat(mono, rate);
    EXPECT_EQ(r.key, c.key) << r.tuningCoherence << " " << r.keyCorrelation << " " << r.pitchSpread;
    EXPECT_EQ(r.camelot, c.camelot);
    EXPECT_EQ(r.openKey, c.openKey);
    EXPECT_GT(r.keyConfidence, 0.5);
    EXPECT_NEAR(r.tuningCents, 0.0, 10.0);
  }
}

// Silence (digital and a -100 dB dither) and white noise at two levels have
// no key and no steady beat; silence has no tempo at all.
TEST(TrackAnalysis, SilenceAndNoiseHaveNoKeyAndNoSteadyBeat) {
  const int rate = 44100;
  struct Case {
    const char* name;
    int32_t amplitude;  // of the noise in 16-bit steps, 0 for digital silence
  };
  const Case cases[] = {{"silence", 0}, {"dither", 1}, {"quiet noise", 300}, {"loud noise", 12000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int16_t> pcm(size_t(rate) * 20);
    testsignals::Noise noise{99};
    for (int16_t& s : pcm) s = static_cast<int16_t>(noise.Next() * c.amplitude / 4096);
    const TrackAnalysisResult r = Analyse(pcm, rate, 1, 4096);
    EXPECT_TRUE(r.key.empty()) << r.key;
    EXPECT_TRUE(r.camelot.empty());
    EXPECT_EQ(r.keyTonic, -1);
    EXPECT_FALSE(r.steadyBeat);
    EXPECT_TRUE(r.beatSeconds.empty());
    if (c.amplitude <= 1) {
      EXPECT_EQ(r.tempoBpm, 0.0);
    }
  }
}

// Names as a key signature spells them, with their Camelot and Open Key codes.
TEST(TrackAnalysis, KeyNamesFollowTheKeySignature) {
  struct Case {
    int tonic;
    KeyMode mode;
    const char* name;
    const char* camelot;
    const char* openKey;
  };
  const Case cases[] = {
      {9, KeyMode::kMinor, "A minor", "8A", "1m"},     {6, KeyMode::kMajor, "F♯ major", "2B", "7d"},
      {1, KeyMode::kMajor, "D♭ major", "3B", "8d"},    {10, KeyMode::kMinor, "B♭ minor", "3A", "8m"},
      {5, KeyMode::kMajor, "F major", "7B", "12d"},    {3, KeyMode::kMinor, "D♯ minor", "2A", "7m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(brenn::KeyName(c.tonic, c.mode), c.name);
    EXPECT_EQ(brenn::CamelotCode(c.tonic, c.mode), c.camelot) << c.name;
    EXPECT_EQ(brenn::OpenKeyCode(c.tonic, c.mode), c.openKey) << c.name;
  }
  EXPECT_EQ(brenn::KeyName(12, KeyMode::kMajor), "");
  EXPECT_EQ(brenn::KeyName(0, KeyMode::kUnknown), "");
}

// Rates and layouts the host does not read are refused, and Finish says nothing.
TEST(TrackAnalysis, RefusesImpossibleFormats) {
  for (const auto& [rate, channels] : std::vector<std::pair<int, int>>{{0, 1}, {999, 1}, {44100, 0}, {44100, 256}}) {
    TrackAnalysis analysis(rate, channels);
    EXPECT_FALSE(analysis.Valid());
    const int16_t frame[2] = {1000, -1000};
    analysis.Feed(frame, 1);
    EXPECT_EQ(analysis.Finish().durationSeconds, 0.0);
  }
}

}  // namespace
