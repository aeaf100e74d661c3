// The per-track answer from the audio itself, for when the audio is at hand
// beside its fingerprint: a tempo to 0.1 BPM with a steady-beat flag and the
// beat times, and one key by name, or no key at all.
//
// Audio is fed in chunks of interleaved float or 16-bit PCM at any rate and
// channel count; it is mixed to mono and converted (libsoxr) to one analysis
// rate, so that the answer does not depend on the file's rate. Two streams
// are taken from it, and nothing else of the audio is kept:
//
// Onset strength. Frames of 1024 samples every 128 (172.27 per second): the
// power spectrum in 36 bands from 40 Hz to 10 kHz, each in decibels over a
// floor 60 dB below full scale, and the rise of each band over two frames
// (11.6 ms), summed over the bands. One float per frame is kept: 41 kB per
// minute of audio.
//
// Pitch classes. Frames of 8192 samples every 4096 (2.7 Hz bins): the sharp
// peaks of the spectrum between 60 Hz and 2 kHz, each placed by its interpolated
// frequency in one of 120 tenth-of-a-semitone bins of the octave. At Finish
// the tuning is the circular mean of that histogram, and folding it around
// the tuning gives the 12 pitch classes. The histogram is fixed in size.
//
// Tempo. The onset strength, less its mean over 1.5 s and half-wave
// rectified, is autocorrelated up to 6 s. The pulse is the period between
// 40 and 240 BPM whose multiples (up to 6 s), with those of its half or its
// third, hold the most autocorrelation. Its octave is measured, not assumed
// from a preferred tempo: starting at the slowest of its octaves at or above
// 40 BPM, the period is divided by three while the onsets a third and two
// thirds of the way are strong (or weaker, with the onsets halfway far
// weaker still and the third's multiples repeating as strongly as the
// period's), and halved while the onsets halfway between the beats are
// strong (kThirdBeatShare, kHalfBeatShare of those on the beats, aligned
// window by window; below 64 BPM a small share suffices). So
// a click at 60 BPM stays at 60 and a drum loop whose hi-hats fall between
// kick and snare stays at the kick and snare. The period is then refined to
// a hundredth of a frame.
//
// Key. The 12 pitch classes, less a share of the pitch class a fifth below
// (the third harmonic), are correlated (Pearson) with the 24 rotations of
// Krumhansl and Kessler's major and minor profiles; the best is the key.
// There is no key when the audio is silent, when its spectral peaks do not
// keep to one tuning (noise, speech, drums: their peaks fall anywhere
// between the semitones), when fewer than 2.3 pitch classes are in effect
// (a beep) or when the best correlation is weak.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/document/track_summary.h"  // KeyMode

namespace brenn {

struct TrackAnalysisResult {
  double durationSeconds = 0;  // of the audio fed, at the input rate

  // Tempo: 0 when the audio has no onsets to measure. Rounded to 0.1 BPM.
  double tempoBpm = 0;
  // 0..1: the share of the onset strength's variance that repeats at the
  // beat period and its multiples.
  double tempoConfidence = 0;
  // A pulse that holds over the track: confidence at least
  // kSteadyConfidence and the two halves of the track agreeing on the tempo.
  bool steadyBeat = false;
  std::vector<double> beatSeconds;  // when steadyBeat: the beats, in seconds from the start

  // Key: keyMode kUnknown, keyTonic -1 and the names empty when there is no key.
  KeyMode keyMode = KeyMode::kUnknown;
  int keyTonic = -1;       // pitch class of the tonic, 0 = C .. 11 = B
  std::string key;         // "A minor", "F♯ major": spelled as the key signature spells it
  std::string camelot;     // "8A"
  std::string openKey;     // "1m"
  double keyConfidence = 0;  // 0..1: the best key's correlation, scaled by how well the peaks keep to one tuning

  // How the answer was reached.
  double tuningCents = 0;       // offset of the tuning from A = 440 Hz, -50..50
  double tuningCoherence = 0;   // 0..1: how closely the spectral peaks keep to that tuning
  double keyCorrelation = 0;    // -1..1: the best key's correlation
  double pitchSpread = 0;       // 1..12: pitch classes in effect (the inverse of the sum of squared shares)
  double halfBeatShare = 0;     // onsets halfway between the answer's beats over those on them
};

class TrackAnalysis {
 public:
  static constexpr int kAnalysisRate = 22050;
  // Below this confidence the track has no steady beat.
  static constexpr double kSteadyConfidence = 0.12;
  // Onsets between the beats at least this strong, relative to those on the
  // beats, mean that the beat is the faster pulse.
  static constexpr double kHalfBeatShare = 0.42;
  // The same for the onsets a third and two thirds of the way: the beat is
  // the period's third (triple time).
  static constexpr double kThirdBeatShare = 0.6;
  // Below this tuning coherence, or this key correlation, there is no key.
  static constexpr double kMinTuningCoherence = 0.55;
  static constexpr double kMinKeyCorrelation = 0.6;
  // Fewer pitch classes than this in effect (a single tone, a beep) make no
  // key; a bare triad has 2.6.
  static constexpr double kMinPitchSpread = 2.3;

  // rate 1000..768000 Hz, channels 1..255; anything else is refused by
  // Feed and Finish reporting nothing (Valid() false).
  TrackAnalysis(int rate, int channels);
  ~TrackAnalysis();
  TrackAnalysis(const TrackAnalysis&) = delete;
  TrackAnalysis& operator=(const TrackAnalysis&) = delete;

  bool Valid() const;
  // frames: interleaved frames of the constructor's channel count. Floats
  // are in -1..1 (beyond is accepted; not-finite samples count as 0).
  void Feed(const float* interleaved, size_t frames);
  void Feed(const double* interleaved, size_t frames);
  // 16-bit samples count as samples over 32768.
  void Feed(const int16_t* interleaved, size_t frames);
  // Ends the stream and returns the answer; later Feed calls are ignored.
  TrackAnalysisResult Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The description of a track whose audio was analysed: the analysis's
// tempo and key, with the fingerprint's block counts.
TrackDescription DescribeAudio(const TrackAnalysisResult& analysis, const TrackSummary& blocks);

// Key names from a tonic (0 = C) and a mode: "F♯ major", "8A"-style Camelot
// and "1m"-style Open Key codes; empty for kUnknown or a tonic out of 0..11.
std::string KeyName(int tonic, KeyMode mode);
std::string CamelotCode(int tonic, KeyMode mode);
std::string OpenKeyCode(int tonic, KeyMode mode);
// Sharps or flats of the key's signature, 0..6 (-1 for kUnknown).
int KeyAccidentals(int tonic, KeyMode mode);

}  // namespace brenn
