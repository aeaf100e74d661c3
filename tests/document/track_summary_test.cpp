// The per-track summary on generated rhythms and the shipped clips,
// fingerprinted through the built module, and on hand-made blocks.
#include "host/document/track_summary.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "format/block_values.h"
#include "tests/support/module_host.h"
#include "tests/support/test_signals.h"

namespace {

constexpr uint32_t kRate = 44100;

// The document's DURATION in seconds.
double DurationOf(const std::string& document) {
  const std::string key = "<DURATION UNITS=\"ms\">";
  const size_t at = document.find(key);
  if (at == std::string::npos) return 0.0;
  return std::strtod(document.c_str() + at + key.size(), nullptr) / 1000.0;
}

TrackSummary Describe(const testhost::Module& module, const std::vector<int16_t>& pcm,
                      uint32_t rate, uint32_t channels) {
  const testhost::Fingerprint fp =
      testhost::Run(module, pcm, static_cast<int32_t>(rate), static_cast<int32_t>(channels));
  EXPECT_FALSE(fp.document.empty());
  return SummariseTrack(testhost::Blocks(fp.document), DurationOf(fp.document));
}

// A kick drum on every beat (a sine falling from 150 to 50 Hz, 0.25 s) and a
// closed hi-hat (a 50 ms burst of differenced noise) on every off-beat.
std::vector<int16_t> KickAndHat(uint32_t rate, double bpm, double seconds) {
  const size_t n = static_cast<size_t>(rate * seconds);
  std::vector<double> mix(n, 0.0);
  const double beat = rate * 60.0 / bpm;
  const double pi = 3.14159265358979323846;
  uint32_t noise = 4242;
  for (double start = 0.0; start < n; start += beat) {
    const size_t kick = static_cast<size_t>(start);
    for (size_t i = 0; i < rate / 4 && kick + i < n; ++i) {
      const double t = double(i) / rate;
      const double phase = 2.0 * pi * (50.0 * t + 100.0 * (1.0 - std::exp(-30.0 * t)) / 30.0);
      mix[kick + i] += 0.8 * std::sin(phase) * std::exp(-12.0 * t);
    }
    const size_t hat = static_cast<size_t>(start + beat / 2);
    double previous = 0.0;
    for (size_t i = 0; i < rate / 20 && hat + i < n; ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double white = (double(noise >> 8) / (1u << 24) * 2.0 - 1.0) * std::exp(-80.0 * i / rate);
      mix[hat + i] += 0.3 * (white - previous);
      previous = white;
    }
  }
  std::vector<int16_t> pcm(n);
  for (size_t i = 0; i < n; ++i) {
    const double v = std::fmax(-1.0, std::fmin(1.0, mix[i]));
    pcm[i] = static_cast<int16_t>(std::lround(v * 30000.0));
  }
  return pcm;
}

// The tempo as tempo estimators are scored: within 4% of the true tempo, of
// its double or of its half. Where each track lands is what the README
// states, so the factor is checked too.
TEST(TrackSummary, TempoOfClickTracksAndAKickAndHatPattern) {
  testhost::Module module;
  struct Case {
    const char* name;
    double bpm;
    double factor;  // 1, 2 or 0.5: where the printed tempo lands
    bool kickAndHat;
  };
  const Case cases[] = {
      {"clicks", 80, 1, false},  {"clicks", 100, 1, false}, {"clicks", 120, 1, false},
      {"clicks", 128, 1, false}, {"clicks", 140, 1, false}, {"clicks", 174, 0.5, false},
      {"kick and hat", 128, 1, true},
  };
  for (const Case& c : cases) {
    const std::vector<int16_t> pcm = c.kickAndHat ? KickAndHat(kRate, c.bpm, 30.0)
                                                  : testsignals::ClickTrain(kRate, c.bpm, 30.0);
    const TrackSummary s = Describe(module, pcm, kRate, 1);
    const double target = c.bpm * c.factor;
    EXPECT_NEAR(s.tempoBpm, target, 0.04 * target) << c.name << " at " << c.bpm << " BPM";
    EXPECT_TRUE(s.steadyBeat) << c.name << " at " << c.bpm << " BPM";
    EXPECT_NEAR(s.durationSeconds, 30.0, 0.01);
    EXPECT_EQ(s.blocksUsed + 4, s.blocks);
  }
}

std::vector<int16_t> ReadClip(const std::string& path, uint32_t* rate, uint32_t* channels) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return {};
  std::vector<int16_t> pcm(static_cast<size_t>(info.frames) * info.channels);
  const sf_count_t got = sf_readf_short(f, pcm.data(), info.frames);
  sf_close(f);
  pcm.resize(static_cast<size_t>(got) * info.channels);
  *rate = static_cast<uint32_t>(info.samplerate);
  *channels = static_cast<uint32_t>(info.channels);
  return pcm;
}

// Speech has onsets but no pulse; the electronic excerpt keeps one.
TEST(TrackSummary, SpeechHasAWeakBeatAndDanceMusicASteadyOne) {
  testhost::Module module;
  struct Clip {
    const char* file;
    bool steady;
  };
  for (const Clip& clip : {Clip{"speech-synthetic-12s.ogg", false}, Clip{"electronic-dance-12s.ogg", true}}) {
    uint32_t rate = 0, channels = 0;
    const std::vector<int16_t> pcm =
        ReadClip(std::string(BRENN_SAMPLES_DIR) + "/" + clip.file, &rate, &channels);
    ASSERT_FALSE(pcm.empty()) << clip.file;
    const TrackSummary s = Describe(module, pcm, rate, channels);
    EXPECT_EQ(s.steadyBeat, clip.steady) << clip.file << ": steady blocks " << s.steadyBlockFraction;
    EXPECT_NEAR(s.durationSeconds, 12.0, 0.1) << clip.file;
    EXPECT_NE(s.keyMode, KeyMode::kUnknown) << clip.file;
    EXPECT_EQ(s.keys.size(), s.keyAccidentals == 0 ? 1u : 2u) << clip.file;
  }
}

// Clicks at any steady rate are never beatless; clicks at random times are.
TEST(TrackSummary, SteadyClicksAreNeverBeatlessAndRandomClicksAre) {
  testhost::Module module;
  for (double bpm : {50.0, 60.0, 90.0, 160.0, 200.0, 250.0}) {
    const TrackSummary s = Describe(module, testsignals::ClickTrain(kRate, bpm, 30.0), kRate, 1);
    EXPECT_TRUE(s.steadyBeat) << bpm << " BPM: steady blocks " << s.steadyBlockFraction;
  }
  // The same bursts as the click trains, 0.05 to 0.85 s apart at random.
  const std::vector<int16_t> train = testsignals::ClickTrain(kRate, 60.0, 1.0);
  const size_t burst = kRate * 3 / 1000;
  const size_t first = kRate / 4;
  std::vector<int16_t> pcm(kRate * 30, 0);
  uint32_t state = 99;
  for (size_t start = first; start + burst < pcm.size();) {
    for (size_t i = 0; i < burst; ++i) pcm[start + i] = train[first + i];
    state = state * 1664525u + 1013904223u;
    start += kRate / 20 + (state >> 8) % (kRate * 8 / 10);
  }
  const TrackSummary s = Describe(module, pcm, kRate, 1);
  EXPECT_FALSE(s.steadyBeat) << "steady blocks " << s.steadyBlockFraction;
}

// A steady tone has no onsets at all: no tempo and no beat.
TEST(TrackSummary, ToneWithoutOnsetsHasNoTempoAndNoBeat) {
  testhost::Module module;
  std::vector<int16_t> pcm(kRate * 10);
  for (size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] = static_cast<int16_t>(testsignals::IntSine(static_cast<uint32_t>(i * 440 * 65536ull / kRate)));
  }
  const TrackSummary s = Describe(module, pcm, kRate, 1);
  EXPECT_EQ(s.tempoBpm, 0.0);
  EXPECT_FALSE(s.steadyBeat);
}

// Blocks that read 120 BPM with the onsets on the beat, after warm-up blocks
// that read 244 BPM.
std::vector<FeatureBlock> HandMadeBlocks(size_t count) {
  std::vector<FeatureBlock> blocks(count);
  for (size_t b = 0; b < count; ++b) {
    float* v = blocks[b].values;
    const bool warmUp = b < 4;
    v[kTempoSlowBpm] = warmUp ? 244.0f : 120.0f;
    v[kTempoFastBpm] = warmUp ? 244.0f : 240.0f;
    v[kTempoSlowShare] = 0.8f;
    v[kTempoDominantSpreadBpm] = warmUp ? 60.0f : 0.5f;
    v[kOnsetDensity] = 12.0f;
    v[kIntervalMedianBeats] = 1.0f;
    v[kKeyModeCombined] = b % 3 == 0 ? -1.0f : 1.0f;  // major in two blocks of three
    v[kKeyAccidentalsCombined] = 1.0f;
  }
  return blocks;
}

TEST(TrackSummary, WarmUpBlocksAndOutlyingBlocksDoNotMoveTheTempo) {
  std::vector<FeatureBlock> blocks = HandMadeBlocks(30);
  // A few wild blocks in the middle, and values no module writes.
  for (size_t b : {10u, 11u}) blocks[b].values[kTempoSlowBpm] = blocks[b].values[kTempoFastBpm] = 300.0f;
  blocks[20].values[kTempoSlowBpm] = NAN;
  blocks[21].values[kIntervalMedianBeats] = INFINITY;
  blocks[22].values[kKeyAccidentalsCombined] = 2.5f;
  const TrackSummary s = SummariseTrack(blocks, 22.3);
  EXPECT_EQ(s.blocks, 30u);
  EXPECT_EQ(s.blocksUsed, 26u);
  EXPECT_NEAR(s.tempoBpm, 120.0, 1.0);
  EXPECT_TRUE(s.steadyBeat);
  EXPECT_EQ(s.keyMode, KeyMode::kMajor);
  EXPECT_EQ(s.keyAccidentals, 1);
  EXPECT_EQ(KeyText(s), "major, 1 sharp or flat: G major or F major");
  EXPECT_EQ(s.durationSeconds, 22.3);

  // Below 8 blocks nothing is left out.
  EXPECT_EQ(SummariseTrack(blocks.data(), 7, 5.0).blocksUsed, 7u);
  // No blocks: nothing known.
  const TrackSummary none = SummariseTrack(nullptr, 0, 0.0);
  EXPECT_EQ(none.tempoBpm, 0.0);
  EXPECT_FALSE(none.steadyBeat);
  EXPECT_EQ(KeyText(none), "unknown key");
}

// Onsets every third of the long-term tempo's beat (a tempo read at 2/3 of
// the pulse) do not confirm it; the onset rate decides.
TEST(TrackSummary, OnsetRateOverridesAnUnconfirmedLongTermTempo) {
  std::vector<FeatureBlock> blocks = HandMadeBlocks(30);
  for (FeatureBlock& block : blocks) {
    block.values[kTempoSlowBpm] = 85.3f;
    block.values[kTempoFastBpm] = 128.2f;
    block.values[kTempoSlowShare] = 0.55f;
    block.values[kIntervalMedianBeats] = 1.0f / 3.0f;
  }
  const TrackSummary s = SummariseTrack(blocks, 22.3);
  EXPECT_NEAR(s.longTermTempoBpm, 85.0, 1.0);
  EXPECT_NEAR(s.onsetRateBpm, 255.0, 3.0);
  EXPECT_NEAR(s.tempoBpm, 127.5, 1.5);  // the onset rate, halved once
}

// The host's copy of the long-term tempo, block by block, against the tempi
// the module's own histogram gives for the same values 63..65.
TEST(LongTermTempo, BlockByBlockAsTheModuleHasIt) {
  struct Tempi {
    float slow, fast, share;
  };
  struct Case {
    const char* what;
    std::vector<Tempi> blocks;
    std::vector<uint32_t> expected;  // L after each block
  };
  auto repeat = [](Tempi t, size_t n) { return std::vector<Tempi>(n, t); };
  std::vector<Tempi> change = repeat({100.0f, 200.0f, 0.7f}, 20);
  const std::vector<Tempi> later = repeat({150.0f, 300.0f, 0.7f}, 20);
  change.insert(change.end(), later.begin(), later.end());
  std::vector<uint32_t> changeExpected(26, 100);  // six blocks of 150 outweigh twenty of 100
  changeExpected.resize(40, 150);
  std::vector<Tempi> alternating;
  for (int b = 0; b < 8; ++b) alternating.push_back({80.0f, 160.0f, b % 2 == 0 ? 0.8f : 0.2f});
  const Case cases[] = {
      {"steady", repeat({120.0f, 240.0f, 0.6f}, 6), std::vector<uint32_t>(6, 120)},
      {"a tempo change", change, changeExpected},
      {"the newest share decides", alternating, {80, 160, 80, 160, 80, 160, 80, 160}},
      // 90.4 rounds to 90 BPM and 90.6 to 91, which the newer weight carries.
      {"whole BPM", {{0.0f, 90.4f, 0.0f}, {0.0f, 90.6f, 0.0f}, {0.0f, 90.6f, 0.0f}}, {90, 91, 91}},
      // The end bins: the point reflection at 350 BPM lifts it once, then 1 BPM wins.
      {"the ends", repeat({1.0f, 350.4f, 0.5f}, 3), {350, 1, 1}},
      // Nothing, then tempi rounding above 350 BPM: the histogram stays flat.
      {"no tempo", {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.5f}, {400.0f, 351.0f, 0.5f}}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    LongTermTempo tempo;
    std::vector<uint32_t> got;
    for (const Tempi& t : c.blocks) got.push_back(tempo.Add(t.slow, t.fast, t.share));
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(TrackSummary, KeyNames) {
  struct Case {
    KeyMode mode;
    int accidentals;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {KeyMode::kMajor, 0, {"C major"}},
      {KeyMode::kMajor, 1, {"G major", "F major"}},
      {KeyMode::kMajor, 6, {"F# major", "Gb major"}},
      {KeyMode::kMinor, 0, {"A minor"}},
      {KeyMode::kMinor, 3, {"F# minor", "C minor"}},
      {KeyMode::kMinor, 6, {"D# minor", "Eb minor"}},
      {KeyMode::kMinor, 7, {}},
      {KeyMode::kUnknown, 2, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(KeysOf(c.mode, c.accidentals), c.keys) << c.accidentals;
  TrackSummary s;
  s.keyMode = KeyMode::kMinor;
  s.keyAccidentals = 0;
  s.keys = KeysOf(s.keyMode, 0);
  EXPECT_EQ(KeyText(s), "minor, no sharps or flats: A minor");
}

}  // namespace
