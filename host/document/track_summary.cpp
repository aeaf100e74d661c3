#include "host/document/track_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "format/block_values.h"
#include "format/format.h"

namespace {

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
  constexpr size_t kSpan = kSteadySpanBlocks;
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

// The long-term tempo's constants, as the module has them.
constexpr float kHistogramDecay = 0.90212f;
constexpr uint32_t kHistogramSmoothing = 38;  // the triangle's half-width L: 2L - 1 taps
constexpr uint32_t kHistogramPeakWindow = 38;  // bins of the local mean a peak must exceed

// Bin of a tempo: the tempo rounded to whole beats per minute, minus one.
void AddToHistogram(float* histogram, float tempo, float amount) {
  const double bin = std::floor(static_cast<double>(tempo) + 0.5) - 1.0;
  if (bin < 0.0 || bin >= static_cast<double>(LongTermTempo::kBins)) return;
  float& slot = histogram[static_cast<uint32_t>(bin)];
  slot = slot + amount;
}

// Centred triangular moving average of 2L - 1 taps (two box passes of L),
// the ends extended by point reflection; n <= kBins and 1 < L <= n. The sums
// run in single precision in the module's order, so the bits are its bits.
void SmoothTriangular(const float* x, uint32_t n, uint32_t L, float* out) {
  constexpr uint32_t kMax = LongTermTempo::kBins;
  // ext[i + L - 1] is x[i] for i = -(L - 1) .. n - 1 + (L - 1).
  float ext[3 * kMax];
  const uint32_t pad = L - 1;
  for (uint32_t i = 0; i < n; ++i) ext[pad + i] = x[i];
  const float first = ext[pad];
  const float last = ext[pad + n - 1];
  for (uint32_t m = 1; m <= pad; ++m) {
    ext[pad - m] = 2.0f * first - ext[pad + m];
    ext[pad + n - 1 + m] = 2.0f * last - ext[pad + n - 1 - m];
  }
  // First pass: v[i] = (ext[i] + ... + ext[i + L - 1]) / L^2, i = 0 .. n + L - 2.
  float v[2 * kMax + 1];
  const uint32_t boxes = n + L - 1;
  const float area = static_cast<float>(L * L);
  float sum = 0.0f;
  for (uint32_t t = 0; t < L; ++t) sum += ext[t];
  v[0] = sum;
  for (uint32_t i = 1; i < boxes; ++i) {
    sum = sum + ext[i + pad] - ext[i - 1];
    v[i] = sum;
  }
  for (uint32_t i = 0; i < boxes; ++i) v[i] = v[i] / area;
  v[boxes] = 0.0f;
  // Second pass, from the end.
  float acc = 0.0f;
  for (uint32_t t = n - 1; t < boxes; ++t) acc += v[t];
  out[n - 1] = acc;
  for (uint32_t j = n - 1; j-- > 0;) {
    acc = acc + v[j] - v[j + L];
    out[j] = acc;
  }
}

// Marks the bins above the mean of the `window` bins around them (outside
// the histogram counting 0) and above the histogram's minimum, and returns
// the index of the highest peak among the runs of marked bins (the first
// of equal ones; 0 when no run peak is above 0), or -1 with fewer than two
// marked bins.
int32_t StrongestPeak(const float* x, uint32_t n, uint32_t window) {
  float xmin = x[0];
  for (uint32_t i = 1; i < n; ++i) xmin = x[i] < xmin ? x[i] : xmin;
  const int32_t half = static_cast<int32_t>(window / 2);
  const int32_t count = static_cast<int32_t>(n);
  auto at = [&](int32_t i) { return i >= 0 && i < count ? x[i] : 0.0f; };
  const float width = static_cast<float>(window);
  bool marked[LongTermTempo::kBins];
  uint32_t marks = 0;
  // The window sum runs along in single precision, as in the module.
  float sum = 0.0f;
  for (int32_t t = -half; t < -half + static_cast<int32_t>(window); ++t) sum += at(t);
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) {
      sum += at(i - half + static_cast<int32_t>(window) - 1);
      sum -= at(i - half - 1);
    }
    marked[i] = x[i] > sum / width && x[i] > xmin;
    marks += marked[i] ? 1u : 0u;
  }
  if (marks < 2) return -1;
  float strongest = 0.0f;
  uint32_t strongestIndex = 0;
  for (uint32_t i = 0; i < n;) {
    if (!marked[i]) {
      ++i;
      continue;
    }
    uint32_t peak = i;
    for (; i < n && marked[i]; ++i) peak = x[i] > x[peak] ? i : peak;
    if (x[peak] > strongest) {
      strongest = x[peak];
      strongestIndex = peak;
    }
  }
  return static_cast<int32_t>(strongestIndex);
}

// Keys by number of sharps (first) or flats (second), 0..6.
const char* const kMajorSharps[7] = {"C", "G", "D", "A", "E", "B", "F#"};
const char* const kMajorFlats[7] = {"C", "F", "Bb", "Eb", "Ab", "Db", "Gb"};
const char* const kMinorSharps[7] = {"A", "E", "B", "F#", "C#", "G#", "D#"};
const char* const kMinorFlats[7] = {"A", "D", "G", "C", "F", "Bb", "Eb"};

}  // namespace

uint32_t LongTermTempo::Add(float slowBpm, float fastBpm, float slowShare) {
  for (float& bin : histogram_) bin *= kHistogramDecay;
  if (slowBpm > 0.0f) AddToHistogram(histogram_, slowBpm, slowShare);
  if (fastBpm > 0.0f) AddToHistogram(histogram_, fastBpm, 1.0f - slowShare);

  float smoothed[kBins];
  SmoothTriangular(histogram_, kBins, kHistogramSmoothing, smoothed);
  float lowest = smoothed[0];
  float highest = smoothed[0];
  for (uint32_t b = 1; b < kBins; ++b) {
    lowest = smoothed[b] < lowest ? smoothed[b] : lowest;
    highest = smoothed[b] > highest ? smoothed[b] : highest;
  }
  if (!(lowest < highest)) return 0;
  const int32_t peak = StrongestPeak(smoothed, kBins, kHistogramPeakWindow);
  return peak >= 0 ? static_cast<uint32_t>(peak) + 1 : 0;
}

TrackSummary SummariseTrack(const FeatureBlock* blocks, size_t count, double durationSeconds) {
  TrackSummary s;
  s.durationSeconds = durationSeconds;
  s.blocks = blocks == nullptr ? 0 : count;
  if (s.blocks == 0) return s;
  const size_t first = count >= 2 * kWarmUpBlocks ? kWarmUpBlocks : 0;
  s.blocksUsed = count - first;

  // The module's long-term tempo, fed with the blocks' values 63..65.
  LongTermTempo longTermTempo;
  std::vector<double> longTerm;
  std::vector<double> onsetRate;
  size_t steadyBlocks = 0;
  uint32_t keyVotes[2][7] = {};
  size_t keyLastSeen[2][7] = {};
  for (size_t b = 0; b < count; ++b) {
    const float* v = blocks[b].values;
    const float slow = Finite(v[kTempoSlowBpm], 0.0f, kHighestTempo);
    const float fast = Finite(v[kTempoFastBpm], 0.0f, kHighestTempo);
    const float share = Finite(v[kTempoSlowShare], 0.0f, 1.0f);
    const uint32_t tempo = longTermTempo.Add(slow, fast, share);
    if (b < first) continue;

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
    bool confirmed = false;
    for (double simple : kTempoRatios) confirmed = confirmed || (tempo > 0.0 && Near(ratio, simple));
    if (!confirmed) {
      tempo = s.onsetRateBpm;
      while (tempo > kOnsetRateCeiling) tempo *= 0.5;
    }
  }
  s.tempoBpm = std::round(tempo * kTempoStepsPerBpm) / kTempoStepsPerBpm;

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

TrackDescription DescribeFingerprint(const TrackSummary& summary) {
  TrackDescription d;
  d.source = "fingerprint";
  d.durationSeconds = summary.durationSeconds;
  d.tempoBpm = summary.tempoBpm;
  d.steadyBeat = summary.steadyBeat;
  d.keyMode = summary.keyMode;
  d.keyAccidentals = summary.keyAccidentals;
  d.keys = summary.keys;
  // No sharps or flats: one key, C major or A minor (Camelot 8B or 8A, Open Key 1d or 1m).
  if (summary.keys.size() == 1 && summary.keyAccidentals == 0) {
    const bool major = summary.keyMode == KeyMode::kMajor;
    d.key = summary.keys[0];
    d.camelot = major ? "8B" : "8A";
    d.openKey = major ? "1d" : "1m";
  }
  d.blocks = summary.blocks;
  d.blocksUsed = summary.blocksUsed;
  return d;
}

std::string DescriptionText(const TrackDescription& d) {
  char tempo[32];
  std::snprintf(tempo, sizeof tempo, "%.1f BPM", d.tempoBpm);
  std::string text = d.tempoBpm > 0 ? std::string(tempo) : std::string("no tempo");
  text += d.steadyBeat ? ", steady beat" : ", weak beat";
  if (!d.FromAudio()) {
    TrackSummary s;
    s.keyMode = d.keyMode;
    s.keyAccidentals = d.keyAccidentals;
    s.keys = d.keys;
    return text + ", " + KeyText(s) + " (from the fingerprint)";
  }
  if (d.key.empty()) return text + ", no key";
  return text + ", " + d.key + " (" + d.camelot + ", " + d.openKey + ")";
}
