// The per-track answer: one tempo, one key and a steady-beat flag for a
// whole fingerprint, condensed from its feature blocks.
//
// Tempo. For every block the long-term tempo L is recomputed from the
// block's two tempi and their salience share (values 63 to 65) exactly as
// the module does (a decaying histogram of the tempi of all blocks so far,
// smoothed, its peak): L is the beat unit of values 71 to 76. The onset rate
// R of a block is L divided by its median interval between onset-curve peaks
// (value 71, in beats of L). Over the blocks used (the warm-up blocks left
// out, as compare does, when at least 8 blocks remain), T is the median of L
// and R the median of R. When R / T is within 4% of 1/2, 1, 2 or 4 (the
// onsets fall on the beat or on its halves or quarters), the tempo is T;
// otherwise it is R, halved while above 180 BPM. A plain mean is never
// used: the first blocks of a track can read 244 BPM on a 120 BPM track.
// The tempo is rounded to 0.1 BPM.
//
// Steady beat. A block holds a steady beat when it has onsets (value 69 > 0)
// and a dominant tempo, and either that tempo moved by at most 5% of itself
// over the last 8 blocks (value 66) or both tempi (values 63 and 64) did
// while the larger share passed back and forth between them. The track has
// a steady beat when at least half of the blocks used hold one; speech,
// ambience and music without a pulse do not.
//
// Key. The most frequent (mode, sharps or flats) pair of the combined key
// estimate (values 50 and 51) over the blocks used; on a tie the pair seen
// last wins. The block gives the mode and the number of sharps or flats,
// not which of the two, so two keys remain possible (one for 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "format/feature_block.h"

// The rules above as numbers, for the code and for brenn describe --help.
constexpr double kRatioTolerance = 0.04;     // R / T within 4% of a simple ratio
constexpr double kTempoRatios[] = {0.5, 1.0, 2.0, 4.0};  // the simple ratios of R / T
constexpr double kOnsetRateCeiling = 180.0;  // BPM: an onset rate above this is halved
constexpr double kTempoStepsPerBpm = 10.0;  // the tempo is rounded to 1/10 BPM
constexpr double kSteadySpread = 0.05;       // dominant tempo spread, as a share of the tempo
constexpr size_t kSteadySpanBlocks = 8;      // the blocks value 66 looks back over
constexpr double kSteadyBlocks = 0.5;        // share of steady blocks for a steady track

enum class KeyMode { kUnknown, kMajor, kMinor };

struct TrackSummary {
  double durationSeconds = 0;  // as the document states it
  double tempoBpm = 0;         // 0 when the blocks hold no tempo
  bool steadyBeat = false;
  KeyMode keyMode = KeyMode::kUnknown;  // unknown only when no block holds a key estimate
  int keyAccidentals = -1;              // 0..6, -1 when unknown
  std::vector<std::string> keys;        // "G major", "F major"; one name for 0, none when unknown

  // How the answer was reached.
  size_t blocks = 0;               // blocks in the fingerprint
  size_t blocksUsed = 0;           // blocks after the warm-up ones were left out
  double longTermTempoBpm = 0;     // T: median long-term tempo
  double onsetRateBpm = 0;         // R: median onset rate, 0 when no block has one
  double steadyBlockFraction = 0;  // share of the blocks used that hold a steady beat
};

// The long-term tempo L of the blocks so far, computed as the module computes
// it for values 71 to 76, to the bit: both tempi of every block go into a
// histogram (bin b holds b + 1 BPM), each weighted by its salience share,
// and every bin decays by 0.90212 a block (a weight halves in about 6.7
// blocks); L is the strongest peak of the histogram smoothed by a 75-tap
// triangle. The host keeps its own copy so that it needs none of the
// module's code.
class LongTermTempo {
 public:
  static constexpr uint32_t kBins = 350;

  // Adds one block: its slower and faster tempo (values 63 and 64, BPM; 0 or
  // less for none) and the slower one's salience share (value 65, 0..1; the
  // faster one weighs 1 - share). Tempi that round outside 1..350 BPM add
  // nothing. Returns L after the block, in whole BPM: 0 while the smoothed
  // histogram is flat or has fewer than two bins above their local mean.
  uint32_t Add(float slowBpm, float fastBpm, float slowShare);

 private:
  float histogram_[kBins] = {};
};

// blocks: the feature blocks of one fingerprint, oldest first (79
// single-precision values each); durationSeconds: the document's duration.
// Any values are accepted: values that are not finite or out of their range
// count as absent.
TrackSummary SummariseTrack(const FeatureBlock* blocks, size_t count, double durationSeconds);
inline TrackSummary SummariseTrack(const std::vector<FeatureBlock>& blocks, double durationSeconds) {
  return SummariseTrack(blocks.data(), blocks.size(), durationSeconds);
}

// The one answer for a track that brenn describe prints and the library
// stores beside it: from the audio itself when it was at hand (source
// "audio", host/document/track_analysis.h), otherwise the reading of the
// fingerprint's blocks above (source "fingerprint"), which measures no
// confidence and names one key only when the key signature has no sharps
// or flats.
struct TrackDescription {
  std::string source;          // "audio" or "fingerprint"
  double durationSeconds = 0;
  double tempoBpm = 0;         // 0: no tempo; to 0.1 BPM
  bool steadyBeat = false;
  std::string key;             // "A minor", "F♯ major"; empty: no key (or not one)
  std::string camelot;         // "8A", empty with key
  std::string openKey;         // "1m", empty with key
  KeyMode keyMode = KeyMode::kUnknown;
  int keyAccidentals = -1;     // sharps or flats of the key signature, 0..6; -1 unknown
  std::vector<std::string> keys;  // the keys left possible: the key alone from the audio
  // From the audio only (0 for the fingerprint): 0..1.
  double tempoConfidence = 0;
  double keyConfidence = 0;
  std::vector<double> beatSeconds;  // from the audio, when the beat is steady
  size_t blocks = 0;           // feature blocks of the fingerprint
  size_t blocksUsed = 0;

  bool FromAudio() const { return source == "audio"; }
};

// The description of a fingerprint alone.
TrackDescription DescribeFingerprint(const TrackSummary& summary);
// "123.4 BPM, A minor (8A, 1m)" and so on: the text of brenn describe after
// the duration.
std::string DescriptionText(const TrackDescription& d);

// "major" or "minor" ("" when unknown).
const char* KeyModeName(KeyMode mode);
// The keys a mode and a number of sharps or flats (0..6) leave possible:
// first the one with sharps, then the one with flats; one key for 0.
std::vector<std::string> KeysOf(KeyMode mode, int accidentals);
// "major, 1 sharp or flat: G major or F major"; "major, no sharps or flats:
// C major"; "unknown key".
std::string KeyText(const TrackSummary& summary);
