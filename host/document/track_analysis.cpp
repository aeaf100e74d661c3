#include "host/document/track_analysis.h"

#include <soxr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

namespace brenn {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRate = TrackAnalysis::kAnalysisRate;

// Onset strength frames (header: 172.27 frames per second).
constexpr size_t kOnsetSize = 1024;
constexpr size_t kOnsetHop = 128;
constexpr double kFrameRate = kRate / kOnsetHop;
constexpr int kBands = 36;
constexpr double kLowBandHz = 40.0;
constexpr double kHighBandHz = 10000.0;
// 60 dB below a full-scale sine: hiss that far below the music adds no
// onsets, and a quiet sound that starts counts for less than a loud one.
constexpr double kFloorPower = 1e-6;
constexpr size_t kFluxLag = 2;        // frames a band's rise is measured over

// Pitch-class frames.
constexpr size_t kPitchSize = 8192;
constexpr size_t kPitchHop = 4096;
constexpr double kLowPitchHz = 60.0;
constexpr double kHighPitchHz = 2000.0;
constexpr double kPeakRangeDb = 40.0;   // peaks this far below the frame's largest are left out
constexpr double kSilentPower = 1e-8;   // a frame below -80 dB holds no pitch
constexpr int kBinsPerSemitone = 10;
constexpr int kCentBins = 12 * kBinsPerSemitone;

// Tempo.
constexpr double kTrendSeconds = 1.5;   // the onset strength less its mean over this span
constexpr double kCombSeconds = 6.0;    // multiples of the period up to this lag count
constexpr double kSearchLowBpm = 40.0;  // the pulse's family is searched over these tempi
constexpr double kSearchHighBpm = 240.0;
// A tonal peak stands 10 dB above the bins 3 away (a steady partial's main
// lobe is 2 bins wide); clicks, noise and gliding speech seldom do.
constexpr double kSharpPeak = 10.0;
// The octave walk (ChooseOctave): below this tempo a beat is rare, and a
// much smaller share of onsets between the beats makes the beat faster.
constexpr double kSlowBpm = 64.0;
constexpr double kSlowHalfBeatShare = 0.1;
// A beat read at three times its period (a four-on-the-floor loop whose
// kick and off-beats make the comb of three beats the best) is divided by
// three on weaker thirds too, when the onsets halfway between are far
// weaker still and the third's own multiples repeat as strongly as the
// period's: every third of the way is a beat, not a triplet figure.
constexpr double kWeakThirdShare = 0.3;
constexpr double kThirdsOverHalf = 4.0;
constexpr double kThirdComb = 0.95;
// A fifth (0.2) of the chroma of the pitch class a fifth below is taken off each
// pitch class, for the third harmonic of its notes (tonic read as dominant).
constexpr double kFifthLeak = 0.2;
constexpr double kSlowestBpm = 40.0;
constexpr double kFastestBpm = 240.0;
constexpr double kWindowSeconds = 4.0;  // beats are aligned window by window
constexpr double kMinSeconds = 3.0;     // shorter audio has no tempo

// Key profiles (Krumhansl and Kessler's probe-tone ratings), tonic first.
constexpr std::array<double, 12> kMajorProfile = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09,
                                                  2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
constexpr std::array<double, 12> kMinorProfile = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53,
                                                  2.54, 4.75, 3.98, 2.69, 3.34, 3.17};

// Power spectrum of a Hann-windowed frame of a power-of-two size, by an
// iterative radix-2 transform; a full-scale sine reads about 1 at its bin.
class Spectrum {
 public:
  explicit Spectrum(size_t n) : n_(n), window_(n), twiddles_(n / 2), data_(n), reversed_(n) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
      window_[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * double(i) / double(n));
      sum += window_[i];
    }
    scale_ = 4.0 / (sum * sum);
    for (size_t i = 0; i < n / 2; ++i) twiddles_[i] = std::polar(1.0, -2.0 * kPi * double(i) / double(n));
    size_t bits = 0;
    while ((size_t(1) << bits) < n) ++bits;
    for (size_t i = 0; i < n; ++i) {
      size_t r = 0;
      for (size_t b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      reversed_[i] = r;
    }
  }

  // samples: n_ values; power: bins 0..n_/2.
  void Power(const float* samples, std::vector<double>* power) {
    for (size_t i = 0; i < n_; ++i) data_[reversed_[i]] = samples[i] * window_[i];
    for (size_t len = 2; len <= n_; len <<= 1) {
      const size_t step = n_ / len;
      for (size_t start = 0; start < n_; start += len) {
        for (size_t k = 0; k < len / 2; ++k) {
          const std::complex<double> t = twiddles_[k * step] * data_[start + k + len / 2];
          data_[start + k + len / 2] = data_[start + k] - t;
          data_[start + k] += t;
        }
      }
    }
    power->resize(n_ / 2 + 1);
    for (size_t k = 0; k <= n_ / 2; ++k) (*power)[k] = std::norm(data_[k]) * scale_;
  }

 private:
  size_t n_;
  double scale_ = 1.0;
  std::vector<double> window_;
  std::vector<std::complex<double>> twiddles_;
  std::vector<std::complex<double>> data_;
  std::vector<size_t> reversed_;
};

double Interpolated(const std::vector<double>& v, double at) {
  const size_t i = static_cast<size_t>(at);
  if (i + 1 >= v.size()) return i < v.size() ? v[i] : 0.0;
  const double f = at - double(i);
  return v[i] * (1.0 - f) + v[i + 1] * f;
}

}  // namespace

struct TrackAnalysis::State {
  int rate = 0;
  int channels = 0;
  bool finished = false;
  soxr_t resampler = nullptr;
  uint64_t inputFrames = 0;

  std::vector<float> mono;     // input frames mixed to mono, before conversion
  std::vector<float> samples;  // at the analysis rate, from sampleBase on
  uint64_t sampleBase = 0;     // analysis-rate index of samples[0]
  uint64_t onsetNext = 0;      // start of the next onset frame
  uint64_t pitchNext = 0;      // start of the next pitch frame

  Spectrum onsetSpectrum{kOnsetSize};
  Spectrum pitchSpectrum{kPitchSize};
  std::vector<double> power;
  std::vector<int> bandOf;  // band of each onset bin, -1 outside the bands
  std::array<std::array<double, kBands>, kFluxLag> previous{};
  size_t previousAt = 0;
  std::vector<float> onset;  // one value per onset frame
  double totalPower = 0.0;   // summed over the onset frames

  std::array<double, kCentBins> cents{};  // peak amplitude per tenth of a semitone, 0 = C

  // Mixes frames to mono, converts them to the analysis rate and analyses
  // every frame they complete.
  template <typename Sample>
  void Mix(const Sample* interleaved, size_t frames);
  void Convert(const float* in, size_t n);
  void Analyse();
  void OnsetFrame(const float* x);
  void PitchFrame(const float* x);
};

void TrackAnalysis::State::Convert(const float* in, size_t n) {
  if (!resampler) {
    samples.insert(samples.end(), in, in + n);
    return;
  }
  const double ratio = kRate / rate;
  std::vector<float> out(static_cast<size_t>(double(n) * ratio) + 64);
  size_t done = 0;
  do {
    size_t used = 0, made = 0;
    soxr_process(resampler, in ? in + done : nullptr, in ? n - done : 0, &used, out.data(), out.size(),
                 &made);
    done += used;
    samples.insert(samples.end(), out.data(), out.data() + made);
    if (!in && made == 0) break;
  } while (in ? done < n : true);
}

void TrackAnalysis::State::Analyse() {
  while (onsetNext + kOnsetSize <= sampleBase + samples.size()) {
    OnsetFrame(samples.data() + (onsetNext - sampleBase));
    onsetNext += kOnsetHop;
  }
  while (pitchNext + kPitchSize <= sampleBase + samples.size()) {
    PitchFrame(samples.data() + (pitchNext - sampleBase));
    pitchNext += kPitchHop;
  }
  // Keep what the next frames still need; drop the rest now and then.
  const uint64_t keep = std::min(onsetNext, pitchNext);
  if (keep - sampleBase > 1u << 16) {
    samples.erase(samples.begin(), samples.begin() + static_cast<ptrdiff_t>(keep - sampleBase));
    sampleBase = keep;
  }
}

void TrackAnalysis::State::OnsetFrame(const float* x) {
  onsetSpectrum.Power(x, &power);
  std::array<double, kBands> level{};
  for (size_t k = 0; k < power.size(); ++k) {
    totalPower += power[k];
    if (bandOf[k] >= 0) level[size_t(bandOf[k])] += power[k];
  }
  const std::array<double, kBands>& before = previous[previousAt];
  double flux = 0.0;
  for (int b = 0; b < kBands; ++b) {
    level[b] = 10.0 * std::log10(level[b] + kFloorPower);
    flux += std::max(0.0, level[b] - before[b]);
  }
  previous[previousAt] = level;
  previousAt = (previousAt + 1) % kFluxLag;
  onset.push_back(static_cast<float>(flux));
}

void TrackAnalysis::State::PitchFrame(const float* x) {
  pitchSpectrum.Power(x, &power);
  const double binHz = kRate / double(kPitchSize);
  const size_t lo = static_cast<size_t>(kLowPitchHz / binHz);
  const size_t hi = static_cast<size_t>(kHighPitchHz / binHz);
  double frame = 0.0, largest = 0.0;
  for (size_t k = lo; k <= hi; ++k) {
    frame += power[k];
    largest = std::max(largest, power[k]);
  }
  if (frame < kSilentPower) return;
  const double floor = largest * std::pow(10.0, -kPeakRangeDb / 10.0);
  for (size_t k = lo; k <= hi; ++k) {
    if (power[k] <= floor || power[k] <= power[k - 1] || power[k] < power[k + 1]) continue;
    if (power[k] < kSharpPeak * power[k - 3] || power[k] < kSharpPeak * power[k + 3]) continue;
    const double a = std::log(power[k - 1] + 1e-30), b = std::log(power[k]), c = std::log(power[k + 1] + 1e-30);
    const double d = a - 2.0 * b + c;
    const double offset = d < 0.0 ? 0.5 * (a - c) / d : 0.0;
    const double hz = (double(k) + offset) * binHz;
    const double semitone = std::fmod(12.0 * std::log2(hz / 440.0) + 9.0 + 1200.0, 12.0);  // 0 = C
    const int bin = static_cast<int>(std::lround(semitone * kBinsPerSemitone)) % kCentBins;
    cents[size_t(bin)] += std::sqrt(power[k]);
  }
}

TrackAnalysis::TrackAnalysis(int rate, int channels) : state_(new State) {
  if (rate < 1000 || rate > 768000 || channels < 1 || channels > 255) return;
  state_->rate = rate;
  state_->channels = channels;
  if (rate != TrackAnalysis::kAnalysisRate) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    state_->resampler = soxr_create(double(rate), kRate, 1, &error, &io, &quality, &runtime);
    if (error) {
      state_->resampler = nullptr;
      state_->rate = 0;
      return;
    }
  }
  const double binHz = kRate / double(kOnsetSize);
  state_->bandOf.assign(kOnsetSize / 2 + 1, -1);
  for (size_t k = 1; k <= kOnsetSize / 2; ++k) {
    const double hz = double(k) * binHz;
    if (hz < kLowBandHz || hz >= kHighBandHz) continue;
    state_->bandOf[k] = static_cast<int>(kBands * std::log(hz / kLowBandHz) / std::log(kHighBandHz / kLowBandHz));
  }
  for (auto& p : state_->previous) p.fill(10.0 * std::log10(kFloorPower));
}

TrackAnalysis::~TrackAnalysis() {
  if (state_->resampler) soxr_delete(state_->resampler);
}

bool TrackAnalysis::Valid() const { return state_->rate > 0; }

namespace {

double SampleOf(float v) { return std::isfinite(v) ? double(v) : 0.0; }
double SampleOf(double v) { return std::isfinite(v) ? v : 0.0; }
double SampleOf(int16_t v) { return double(v) / 32768.0; }

}  // namespace

template <typename Sample>
void TrackAnalysis::State::Mix(const Sample* interleaved, size_t frames) {
  mono.resize(frames);
  for (size_t f = 0; f < frames; ++f) {
    double sum = 0.0;
    for (int c = 0; c < channels; ++c) sum += SampleOf(interleaved[f * size_t(channels) + size_t(c)]);
    mono[f] = static_cast<float>(sum / channels);
  }
  inputFrames += frames;
  Convert(mono.data(), frames);
  Analyse();
}

void TrackAnalysis::Feed(const float* interleaved, size_t frames) {
  if (Valid() && !state_->finished && frames > 0) state_->Mix(interleaved, frames);
}

void TrackAnalysis::Feed(const double* interleaved, size_t frames) {
  if (Valid() && !state_->finished && frames > 0) state_->Mix(interleaved, frames);
}

void TrackAnalysis::Feed(const int16_t* interleaved, size_t frames) {
  if (Valid() && !state_->finished && frames > 0) state_->Mix(interleaved, frames);
}

// ---- the answer --------------------------------------------------------

namespace {

// The onset strength less its running mean, half-wave rectified.
std::vector<double> Detrended(const std::vector<float>& onset) {
  const size_t n = onset.size();
  const size_t half = static_cast<size_t>(kTrendSeconds * kFrameRate / 2);
  std::vector<double> prefix(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + onset[i];
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t a = i > half ? i - half : 0, b = std::min(n, i + half + 1);
    out[i] = std::max(0.0, onset[i] - (prefix[b] - prefix[a]) / double(b - a));
  }
  return out;
}

// Autocorrelation of the mean-removed signal at lags 0..maxLag, each lag's
// sum divided by its count of products, relative to lag 0 (all 0 when the
// signal is constant).
std::vector<double> Autocorrelation(const std::vector<double>& x, size_t maxLag) {
  const size_t n = x.size();
  double mean = 0.0;
  for (double v : x) mean += v;
  mean /= double(n);
  std::vector<double> c(n);
  for (size_t i = 0; i < n; ++i) c[i] = x[i] - mean;
  std::vector<double> r(maxLag + 1, 0.0);
  for (size_t lag = 0; lag <= maxLag && lag < n; ++lag) {
    double sum = 0.0;
    for (size_t i = lag; i < n; ++i) sum += c[i] * c[i - lag];
    r[lag] = sum / double(n - lag);
  }
  const double zero = r[0];
  for (double& v : r) v = zero > 0.0 ? v / zero : 0.0;
  return r;
}

// Mean autocorrelation at the multiples of a period (frames) up to the comb span.
double Comb(const std::vector<double>& r, double period) {
  const double span = std::min(kCombSeconds * kFrameRate, double(r.size() - 1));
  double sum = 0.0;
  int count = 0;
  for (double lag = period; lag <= span; lag += period, ++count) sum += Interpolated(r, lag);
  return count > 0 ? sum / count : 0.0;
}

struct Period {
  double frames = 0.0;  // 0 when none
  double comb = 0.0;
};

// The period within 0.6 frames of a guess with the largest comb, to a
// hundredth of a frame.
Period Refined(const std::vector<double>& r, double guess) {
  Period best;
  for (double p = guess - 0.6; p <= guess + 0.6; p += 0.01) {
    const double c = Comb(r, p);
    if (c > best.comb) best = {p, c};
  }
  return best;
}

// How well a period and its subdivision together fit the autocorrelation:
// a period that is a multiple of the pulse but not in its hierarchy (three
// sixteenths, say) has multiples that hit the pulse while its half and its
// third fall between the pulses.
double Hierarchy(const std::vector<double>& r, double period) {
  return Comb(r, period) + std::max(Comb(r, period / 2.0), Comb(r, period / 3.0));
}

// The period between kSearchLowBpm and kSearchHighBpm that fits best, on a
// half-frame grid and then to a hundredth of a frame around the best; the
// comb of the period itself is its salience.
Period BestPeriod(const std::vector<double>& r) {
  const double shortest = 60.0 * kFrameRate / kSearchHighBpm;
  const double longest = 60.0 * kFrameRate / kSearchLowBpm;
  double bestFit = -1e9, bestAt = 0.0;
  for (double p = shortest; p <= longest; p += 0.5) {
    const double f = Hierarchy(r, p);
    if (f > bestFit) bestFit = f, bestAt = p;
  }
  Period best;
  if (bestAt == 0.0) return best;
  return Refined(r, bestAt);
}

struct Alignment {
  double onBeats = 0.0;    // onset strength at the beats
  double between = 0.0;    // halfway between them
  double thirds = 0.0;     // a third and two thirds of the way, averaged
  std::vector<double> beats;  // frames
};

double PeakNear(const std::vector<double>& x, double at) {
  const long i = std::lround(at);
  double best = 0.0;
  for (long j = i - 1; j <= i + 1; ++j) {
    if (j >= 0 && size_t(j) < x.size()) best = std::max(best, x[size_t(j)]);
  }
  return best;
}

// Beats of a period aligned window by window: in each window the phase
// with the most onset strength on its beats.
Alignment Align(const std::vector<double>& x, double period) {
  Alignment a;
  const double window = std::max(kWindowSeconds * kFrameRate, 4.0 * period);
  for (double start = 0.0; start + period <= double(x.size()); start += window) {
    double bestPhase = 0.0, best = -1.0, bestHalf = 0.0, bestThirds = 0.0;
    for (double phase = 0.0; phase < period; phase += 1.0) {
      double on = 0.0, half = 0.0, thirds = 0.0;
      for (double t = start + phase; t < start + window && t < double(x.size()); t += period) {
        on += PeakNear(x, t);
        half += PeakNear(x, t + period / 2);
        thirds += 0.5 * (PeakNear(x, t + period / 3) + PeakNear(x, t + 2 * period / 3));
      }
      if (on > best) best = on, bestPhase = phase, bestHalf = half, bestThirds = thirds;
    }
    a.onBeats += best;
    a.between += bestHalf;
    a.thirds += bestThirds;
    for (double t = start + bestPhase; t < start + window && t < double(x.size()); t += period) {
      if (a.beats.empty() || t - a.beats.back() >= 0.5 * period) a.beats.push_back(t);  // windows meet
    }
  }
  return a;
}

// Whether the beat is a third of the period p: strong thirds, or weaker ones
// that the autocorrelation bears out (kWeakThirdShare).
bool ThirdIsTheBeat(const std::vector<double>& r, double p, double thirdShare, double halfShare) {
  if (thirdShare >= TrackAnalysis::kThirdBeatShare && thirdShare > halfShare) return true;
  return thirdShare >= kWeakThirdShare && thirdShare >= kThirdsOverHalf * halfShare &&
         Comb(r, p / 3.0) >= kThirdComb * Comb(r, p);
}

// The octave of the period that the onsets say is the beat (header).
double ChooseOctave(const std::vector<double>& x, const std::vector<double>& r, double period,
                    double* halfShare) {
  double p = period;
  while (60.0 * kFrameRate / (2.0 * p) >= kSlowestBpm) p *= 2.0;
  while (60.0 * kFrameRate / p < kSlowestBpm) p /= 2.0;
  for (;;) {
    const Alignment a = Align(x, p);
    const double bpm = 60.0 * kFrameRate / p;
    *halfShare = a.onBeats > 0.0 ? a.between / a.onBeats : 0.0;
    const double need = bpm < kSlowBpm ? kSlowHalfBeatShare : TrackAnalysis::kHalfBeatShare;
    const double thirdShare = a.onBeats > 0.0 ? a.thirds / a.onBeats : 0.0;
    const bool byThree = 3.0 * bpm <= kFastestBpm && ThirdIsTheBeat(r, p, thirdShare, *halfShare);
    if (byThree) {
      p /= 3.0;
      continue;
    }
    if (*halfShare < need || 2.0 * bpm > kFastestBpm) return p;
    p /= 2.0;
  }
}

void AnswerTempo(const std::vector<float>& onset, TrackAnalysisResult* out) {
  if (double(onset.size()) < kMinSeconds * kFrameRate) return;
  const std::vector<double> x = Detrended(onset);
  const size_t maxLag = static_cast<size_t>(kCombSeconds * kFrameRate) + 2;
  const std::vector<double> r = Autocorrelation(x, maxLag);
  const Period best = BestPeriod(r);
  if (best.frames == 0.0) return;
  out->tempoConfidence = std::min(1.0, std::max(0.0, best.comb));
  const double period = Refined(r, ChooseOctave(x, r, best.frames, &out->halfBeatShare)).frames;
  out->tempoBpm = std::round(600.0 * kFrameRate / period) / 10.0;

  // The halves of the track must agree on the period (or an octave of it).
  const size_t h = x.size() / 2;
  bool agree = true;
  for (int part = 0; part < 2 && double(h) >= kMinSeconds * kFrameRate; ++part) {
    const std::vector<double> half(x.begin() + long(part * h), x.begin() + long(part * h + h));
    const Period p = BestPeriod(Autocorrelation(half, maxLag));
    agree = agree && p.frames > 0.0 && std::fabs(p.frames / best.frames - 1.0) < 0.04;
  }
  out->steadyBeat = agree && best.comb >= TrackAnalysis::kSteadyConfidence;
  if (!out->steadyBeat) return;
  const double centre = double(kOnsetSize) / 2.0 / kRate;  // a frame stands for its centre
  for (double t : Align(x, period).beats) out->beatSeconds.push_back(t / kFrameRate + centre);
}

double Correlation(const std::array<double, 12>& chroma, const std::array<double, 12>& profile, int tonic) {
  double ma = 0.0, mb = 0.0;
  for (int i = 0; i < 12; ++i) ma += chroma[size_t(i)], mb += profile[size_t(i)];
  ma /= 12.0, mb /= 12.0;
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (int i = 0; i < 12; ++i) {
    const double a = chroma[size_t((i + tonic) % 12)] - ma, b = profile[size_t(i)] - mb;
    ab += a * b, aa += a * a, bb += b * b;
  }
  return aa > 0.0 && bb > 0.0 ? ab / std::sqrt(aa * bb) : 0.0;
}

void AnswerKey(const std::array<double, kCentBins>& cents, TrackAnalysisResult* out) {
  std::complex<double> z = 0.0;
  double total = 0.0;
  for (int b = 0; b < kCentBins; ++b) {
    z += cents[size_t(b)] * std::polar(1.0, 2.0 * kPi * b / kBinsPerSemitone);
    total += cents[size_t(b)];
  }
  if (total <= 0.0) return;
  const double shift = std::arg(z) / (2.0 * kPi) * kBinsPerSemitone;  // bins, -5..5
  out->tuningCents = shift * 100.0 / kBinsPerSemitone;
  out->tuningCoherence = std::abs(z) / total;
  std::array<double, 12> chroma{};
  for (int b = 0; b < kCentBins; ++b) {
    const long pc = std::lround((b - shift) / kBinsPerSemitone);
    chroma[size_t(((pc % 12) + 12) % 12)] += cents[size_t(b)];
  }
  std::array<double, 12> corrected{};
  for (int i = 0; i < 12; ++i) {
    corrected[size_t(i)] = std::max(0.0, chroma[size_t(i)] - kFifthLeak * chroma[size_t((i + 5) % 12)]);
  }
  chroma = corrected;
  double sum = 0.0, squares = 0.0;
  for (double c : chroma) sum += c, squares += c * c;
  out->pitchSpread = squares > 0.0 ? sum * sum / squares : 0.0;
  double best = -2.0;
  int tonic = -1;
  KeyMode mode = KeyMode::kUnknown;
  for (int t = 0; t < 12; ++t) {
    const double major = Correlation(chroma, kMajorProfile, t), minor = Correlation(chroma, kMinorProfile, t);
    if (major > best) best = major, tonic = t, mode = KeyMode::kMajor;
    if (minor > best) best = minor, tonic = t, mode = KeyMode::kMinor;
  }
  out->keyCorrelation = best;
  if (out->tuningCoherence < TrackAnalysis::kMinTuningCoherence || best < TrackAnalysis::kMinKeyCorrelation ||
      out->pitchSpread < TrackAnalysis::kMinPitchSpread) {
    return;
  }
  out->keyMode = mode;
  out->keyTonic = tonic;
  out->key = KeyName(tonic, mode);
  out->camelot = CamelotCode(tonic, mode);
  out->openKey = OpenKeyCode(tonic, mode);
  out->keyConfidence = std::min(1.0, best * std::min(1.0, out->tuningCoherence / 0.6));
}

}  // namespace

TrackAnalysisResult TrackAnalysis::Finish() {
  TrackAnalysisResult out;
  State& s = *state_;
  if (!Valid() || s.finished) return out;
  s.finished = true;
  if (s.resampler) s.Convert(nullptr, 0);
  s.Analyse();
  out.durationSeconds = double(s.inputFrames) / s.rate;
  const double meanPower = s.onset.empty() ? 0.0 : s.totalPower / double(s.onset.size());
  if (meanPower < kSilentPower) return out;  // silence: no tempo, no key
  AnswerTempo(s.onset, &out);
  AnswerKey(s.cents, &out);
  return out;
}

// ---- key names ---------------------------------------------------------

namespace {

// Spelled as the key signature spells them: the side with fewer sharps or
// flats; six of either are written with sharps.
const char* const kMajorNames[12] = {"C", "D♭", "D", "E♭", "E", "F", "F♯", "G", "A♭", "A", "B♭", "B"};
const char* const kMinorNames[12] = {"C", "C♯", "D", "D♯", "E", "F", "F♯", "G", "G♯", "A", "B♭", "B"};

bool Known(int tonic, KeyMode mode) { return tonic >= 0 && tonic < 12 && mode != KeyMode::kUnknown; }

// Steps round the circle of fifths from C major (or A minor) of the key's
// major or relative major: 0 for C, 1 for G, 11 for F.
int FifthsFromC(int tonic, KeyMode mode) {
  const int major = mode == KeyMode::kMinor ? (tonic + 3) % 12 : tonic;
  return (major * 7) % 12;
}

}  // namespace

std::string KeyName(int tonic, KeyMode mode) {
  if (!Known(tonic, mode)) return "";
  return std::string(mode == KeyMode::kMajor ? kMajorNames[tonic] : kMinorNames[tonic]) +
         (mode == KeyMode::kMajor ? " major" : " minor");
}

std::string CamelotCode(int tonic, KeyMode mode) {
  if (!Known(tonic, mode)) return "";
  return std::to_string((FifthsFromC(tonic, mode) + 7) % 12 + 1) + (mode == KeyMode::kMajor ? "B" : "A");
}

std::string OpenKeyCode(int tonic, KeyMode mode) {
  if (!Known(tonic, mode)) return "";
  return std::to_string(FifthsFromC(tonic, mode) + 1) + (mode == KeyMode::kMajor ? "d" : "m");
}

int KeyAccidentals(int tonic, KeyMode mode) {
  if (!Known(tonic, mode)) return -1;
  const int fifths = FifthsFromC(tonic, mode);
  return fifths <= 6 ? fifths : 12 - fifths;
}

TrackDescription DescribeAudio(const TrackAnalysisResult& analysis, const TrackSummary& blocks) {
  TrackDescription d;
  d.source = "audio";
  d.durationSeconds = analysis.durationSeconds;
  d.tempoBpm = analysis.tempoBpm;
  d.tempoConfidence = std::round(analysis.tempoConfidence * 1000.0) / 1000.0;
  d.steadyBeat = analysis.steadyBeat;
  for (double t : analysis.beatSeconds) d.beatSeconds.push_back(std::round(t * 1000.0) / 1000.0);  // to the ms
  if (!analysis.key.empty()) {
    d.key = analysis.key;
    d.camelot = analysis.camelot;
    d.openKey = analysis.openKey;
    d.keyConfidence = std::round(analysis.keyConfidence * 1000.0) / 1000.0;
    d.keyMode = analysis.keyMode;
    d.keyAccidentals = KeyAccidentals(analysis.keyTonic, analysis.keyMode);
    d.keys = {analysis.key};
  }
  d.blocks = blocks.blocks;
  d.blocksUsed = blocks.blocksUsed;
  return d;
}

}  // namespace brenn
