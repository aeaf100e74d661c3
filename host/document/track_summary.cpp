#include "host/document/track_summary.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "format/block_values.h"
#include "format/format.h"
#include "rhythm/rhythm_state.h"

namespace {

constexpr double kRatioTolerance = 0.04;      // R / T within 4% of a simple ratio
constexpr double kOnsetRateCeiling = 180.0;   // an onset rate above this is halved
constexpr double kSteadySpread = 0.05;        // dominant tempo spread, as a share of the tempo
constexpr double kSteadyBlocks = 0.5;         // share of steady blocks for a steady track
constexpr float kHighestTempo = 400.0f;       // the module's tempi stay below 323 BPM

float Finite(float v, float lo, float hi) { return std::isfinite(v) && v >= lo && v <= hi ? v : 0.0f; }

double Median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 == 1 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

bool Near(double ratio, double target) { return std::fabs(ratio / target - 1.0) <= kRatioTolerance; }

// Whether value `value` stayed within kSteadySpread of its mean (standard
// deviation over mean) over block `last` and the 7 blocks before it, its
// positive entries counted; false with fewer than two.
bool Stable(const FeatureBlock* blocks, size_t last, BlockValue value) {
  constexpr size_t kSpan = 8;  // the blocks value 66 looks back over
  double sum = 0.0, squares = 0.0;
  size_t n = 0;
  for (size_t b = last + 1 > kSpan ? last + 1 - kSpan : 0; b <= last; ++b) {
    const float v = Finite(blocks[b].values[value], 0.0f, kHighestTempo);
    if (v <= 0.0f) continue;
    sum += v;
    squares += double(v) * v;
    ++n;
  }
  if (n < 2) return false;
  const double mean = sum / n;
  const double variance = std::fmax(0.0, (squares - sum * mean) / double(n - 1));
  return std::sqrt(variance) <= kSteadySpread * mean;
}

// Keys by number of sharps (first) or flats (second), 0..6.
const char* const kMajorSharps[7] = {"C", "G", "D", "A", "E", "B", "F#"};
const char* const kMajorFlats[7] = {"C", "F", "Bb", "Eb", "Ab", "Db", "Gb"};
const char* const kMinorSharps[7] = {"A", "E", "B", "F#", "C#", "G#", "D#"};
const char* const kMinorFlats[7] = {"A", "D", "G", "C", "F", "Bb", "Eb"};

}  // namespace

TrackSummary SummariseTrack(const FeatureBlock* blocks, size_t count, double durationSeconds) {
  TrackSummary s;
  s.durationSeconds = durationSeconds;
  s.blocks = blocks == nullptr ? 0 : count;
  if (s.blocks == 0) return s;
  const size_t first = count >= 2 * kWarmUpBlocks ? kWarmUpBlocks : 0;
  s.blocksUsed = count - first;

  // The module's own histogram update, fed with the blocks' values 63..65.
  auto rhythm = std::make_unique<RhythmState>();
  std::vector<double> longTerm;
  std::vector<double> onsetRate;
  size_t steadyBlocks = 0;
  uint32_t keyVotes[2][7] = {};
  size_t keyLastSeen[2][7] = {};
  for (size_t b = 0; b < count; ++b) {
    const float* v = blocks[b].values;
    float tempi[kBlockValues - kSection4] = {};
    const float slow = Finite(v[kTempoSlowBpm], 0.0f, kHighestTempo);
    const float fast = Finite(v[kTempoFastBpm], 0.0f, kHighestTempo);
    const float share = Finite(v[kTempoSlowShare], 0.0f, 1.0f);
    tempi[Section4Offset(kTempoSlowBpm)] = slow;
    tempi[Section4Offset(kTempoFastBpm)] = fast;
    tempi[Section4Offset(kTempoSlowShare)] = share;
    UpdateTempoHistogram(rhythm.get(), tempi);
    if (b < first) continue;

    const uint32_t tempo = rhythm->longTermTempo;
    if (tempo > 0) {
      longTerm.push_back(tempo);
      const float interval = v[kIntervalMedianBeats];
      if (std::isfinite(interval) && interval > 0.0f) onsetRate.push_back(tempo / double(interval));
    }

    const float dominant = share > 0.5f ? slow : fast;
    const float spread = v[kTempoDominantSpreadBpm];
    const float onsets = v[kOnsetDensity];
    // The dominant tempo held still, or both tempi did while their shares
    // took turns being the larger.
    const bool dominantStill =
        std::isfinite(spread) && spread >= 0.0f && spread <= kSteadySpread * dominant;
    if (std::isfinite(onsets) && onsets > 0.0f && dominant > 0.0f &&
        (dominantStill || (Stable(blocks, b, kTempoSlowBpm) && Stable(blocks, b, kTempoFastBpm)))) {
      ++steadyBlocks;
    }

    const float mode = v[kKeyModeCombined];
    const float accidentals = v[kKeyAccidentalsCombined];
    if ((mode == 1.0f || mode == -1.0f) && accidentals >= 0.0f && accidentals <= 6.0f &&
        accidentals == std::floor(accidentals)) {
      const int m = mode > 0 ? 0 : 1;
      const int n = static_cast<int>(accidentals);
      ++keyVotes[m][n];
      keyLastSeen[m][n] = b;
    }
  }

  s.longTermTempoBpm = Median(longTerm);
  s.onsetRateBpm = Median(onsetRate);
  double tempo = s.longTermTempoBpm;
  if (s.onsetRateBpm > 0.0) {
    const double ratio = tempo > 0.0 ? s.onsetRateBpm / tempo : 0.0;
    const bool confirmed =
        tempo > 0.0 && (Near(ratio, 0.5) || Near(ratio, 1.0) || Near(ratio, 2.0) || Near(ratio, 4.0));
    if (!confirmed) {
      tempo = s.onsetRateBpm;
      while (tempo > kOnsetRateCeiling) tempo *= 0.5;
    }
  }
  s.tempoBpm = std::round(tempo * 10.0) / 10.0;

  s.steadyBlockFraction = double(steadyBlocks) / double(s.blocksUsed);
  s.steadyBeat = steadyBlocks > 0 && s.steadyBlockFraction >= kSteadyBlocks;

  int bestMode = -1, bestCount = 0;
  uint32_t bestVotes = 0;
  size_t bestSeen = 0;
  for (int m = 0; m < 2; ++m) {
    for (int n = 0; n < 7; ++n) {
      const uint32_t votes = keyVotes[m][n];
      if (votes == 0) continue;
      if (votes > bestVotes || (votes == bestVotes && keyLastSeen[m][n] > bestSeen)) {
        bestVotes = votes;
        bestSeen = keyLastSeen[m][n];
        bestMode = m;
        bestCount = n;
      }
    }
  }
  if (bestMode >= 0) {
    s.keyMode = bestMode == 0 ? KeyMode::kMajor : KeyMode::kMinor;
    s.keyAccidentals = bestCount;
    s.keys = KeysOf(s.keyMode, bestCount);
  }
  return s;
}

const char* KeyModeName(KeyMode mode) {
  switch (mode) {
    case KeyMode::kMajor: return "major";
    case KeyMode::kMinor: return "minor";
    default: return "";
  }
}

std::vector<std::string> KeysOf(KeyMode mode, int accidentals) {
  if (mode == KeyMode::kUnknown || accidentals < 0 || accidentals > 6) return {};
  const bool major = mode == KeyMode::kMajor;
  const std::string suffix = major ? " major" : " minor";
  const char* sharps = (major ? kMajorSharps : kMinorSharps)[accidentals];
  const char* flats = (major ? kMajorFlats : kMinorFlats)[accidentals];
  if (accidentals == 0) return {sharps + suffix};
  return {sharps + suffix, flats + suffix};
}

std::string KeyText(const TrackSummary& summary) {
  if (summary.keys.empty()) return "unknown key";
  const int n = summary.keyAccidentals;
  std::string text = KeyModeName(summary.keyMode);
  if (n == 0) {
    text += ", no sharps or flats: ";
  } else {
    text += ", " + std::to_string(n) + (n == 1 ? " sharp or flat: " : " sharps or flats: ");
  }
  for (size_t i = 0; i < summary.keys.size(); ++i) {
    if (i > 0) text += " or ";
    text += summary.keys[i];
  }
  return text;
}
