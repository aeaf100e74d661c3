// Spectral peaks, frequency estimates, salient-peak selection, tuning and the
// pitch-class profile.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "spectral/chroma.h"
#include "spectral/chroma_internal.h"
#include "spectral/front_end.h"
#include "tests/spectral/vector_levels.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kBinHz = 11025.0f / 256.0f;

std::unique_ptr<ChromaState> FreshState() { return std::unique_ptr<ChromaState>(new ChromaState()); }

// One chroma state for each vector level, all fed the same frames; every
// level must leave the plain form's bits (the first level's) in the whole
// state, NaN payloads included.
struct StatesAtEveryLevel {
  std::vector<SimdLevel> levels = VectorLevels();
  std::vector<std::unique_ptr<ChromaState>> states;

  StatesAtEveryLevel() { StartOver(); }
  void StartOver() {
    states.clear();
    for (size_t l = 0; l < levels.size(); ++l) states.push_back(FreshState());
  }
  ::testing::AssertionResult Analyse(const float* frame, const float* diff) {
    for (size_t l = 0; l < levels.size(); ++l) AnalyseChroma(frame, diff, states[l].get(), levels[l]);
    for (size_t l = 1; l < levels.size(); ++l) {
      if (std::memcmp(states[0].get(), states[l].get(), sizeof(ChromaState)) != 0)
        return ::testing::AssertionFailure() << "level " << levels[l] << " differs";
    }
    return ::testing::AssertionSuccess();
  }
};

// A steady sine through the real front end: power spectra of one frame.
struct Spectra {
  float frame[kSpectrumBins];
  float diff[kSpectrumBins];
};

Spectra SineSpectra(double hz, double amplitude) {
  float table[kFftTable7Size];
  BuildFftTable(7, table);
  float buffer[kFrameLength];
  const double step = 2.0 * kPi * hz / 11025.0;
  for (uint32_t n = 0; n < kFrameLength; ++n) {
    buffer[n] = static_cast<float>(amplitude * std::sin(step * n + 0.3));
  }
  float carried = static_cast<float>(amplitude * std::sin(-step + 0.3));
  Spectra s;
  AnalyseFrontEnd(buffer, &carried, table, s.frame, s.diff);
  return s;
}

void Magnitudes(const float* power, float* out) {
  for (uint32_t k = 0; k < kSpectrumBins; ++k) out[k] = std::sqrt(power[k]);
}

// A constructed magnitude pair: a floor of `floor` with peaks of the given
// heights, and a difference spectrum whose ratio puts every bin's frequency
// estimate at `estimate[k]` bins (the bin centre unless overridden).
struct Constructed {
  float a[kSpectrumBins];
  float b[kSpectrumBins];
};

struct Peak {
  uint32_t bin;
  float height;
  float estimate;  // in bins; 0 = the bin centre
};

Constructed Construct(std::initializer_list<Peak> peaks, float floor = 0.01f) {
  Constructed c;
  float estimate[kSpectrumBins];
  for (uint32_t k = 0; k < kSpectrumBins; ++k) {
    c.a[k] = floor;
    estimate[k] = static_cast<float>(k);
  }
  for (const Peak& p : peaks) {
    c.a[p.bin] = p.height;
    if (p.estimate != 0.0f) estimate[p.bin] = p.estimate;
  }
  // The estimate is the ratio B / A scaled by the bin's frequency over its
  // first-difference gain, w_k / (2 sin(w_k / 2)).
  for (uint32_t k = 0; k < kSpectrumBins; ++k) {
    const double wk = 2.0 * kPi * k / 256.0;
    const double w = 2.0 * kPi * estimate[k] / 256.0;
    c.b[k] = static_cast<float>(c.a[k] * w * 2.0 * std::sin(wk / 2.0) / wk);
  }
  return c;
}

struct Candidates {
  float frequencies[kMaxPeaks];
  uint32_t bins[kMaxPeaks];
  uint32_t count = 0;
};

struct Selection {
  float frequencies[kMaxPeaks];
  float amplitudes[kMaxPeaks];
  uint32_t count = 0;
};

Selection Select(const float* a, const Candidates& c, SimdLevel level = kSimdScalar) {
  Selection s;
  SelectSalientPeaks(a, c.frequencies, c.bins, c.count, s.frequencies, s.amplitudes, &s.count,
                     level);
  return s;
}

TEST(DifferenceGain, UndoesTheGainOfTheFirstDifference) {
  for (uint32_t k : {1u, 10u, 64u, 126u}) {
    const double w = 2.0 * kPi * k / 256.0;
    EXPECT_NEAR(DifferenceGain(k), w / (2.0 * std::sin(w / 2.0)), 1e-6) << k;
  }
}

template <typename T>
bool SameBits(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Bin 0 (0 / 0) is never a candidate; its entry is the same NaN.
TEST(DifferenceGain, TableHoldsTheCallForEveryBin) {
  const float* table = DifferenceGainTable();
  for (uint32_t k = 0; k < kSpectrumBins; ++k) EXPECT_TRUE(SameBits(table[k], DifferenceGain(k))) << k;
}

float FromBits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

uint32_t BitsOf(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// The exact replacements give the bits of the library calls on awkward inputs
// (make mathcheck covers all 2^32): zeros, subnormals, the edges of the
// integer range, values just off an integer, infinities and NaNs.
TEST(ExactReplacements, MatchTheLibraryCallsOnAwkwardInputs) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> inputs = {
      0.0f, -0.0f, FromBits(1), FromBits(0x807fffff), 1.17549435e-38f, 1.0f, -1.0f, 0.99999994f,
      1.00000012f, -0.5f, 0.5f, -1.5f, -3.0f, 3.0f, 2.5e-8f, -2.5e-8f, 8388607.5f, -8388607.5f,
      8388608.0f, -8388608.0f, 8388609.0f, 16777216.0f, 2147483520.0f, -2147483648.0f,
      4294967296.0f, 3.40282347e38f, -3.40282347e38f, inf, -inf,
      std::numeric_limits<float>::quiet_NaN(), FromBits(0xffc00000), FromBits(0x7f800001),
      FromBits(0xff812345), -12.999999f, 11.0000010f, -0.000123f, 1e-45f};
  for (float x : inputs) {
    const float sqrtCall = static_cast<float>(std::sqrt(static_cast<double>(x)));
    EXPECT_TRUE(SameBits(ExactSqrt(x), sqrtCall)) << x;
    EXPECT_TRUE(SameBits(UnitFraction(x), std::fmod(static_cast<double>(x), 1.0))) << x;
  }
  for (SimdLevel level : VectorLevels()) {
    std::vector<float> out(inputs.size());
    ExactSqrtArray(inputs.data(), out.data(), static_cast<uint32_t>(inputs.size()), level);
    for (size_t i = 0; i < inputs.size(); ++i) {
      const float call = static_cast<float>(std::sqrt(static_cast<double>(inputs[i])));
      EXPECT_TRUE(SameBits(out[i], call)) << inputs[i] << " level " << level;
    }
  }
}

// The lane forms of the peak logarithms, of the tuning angle and of its cosine
// and sine give the plain forms' bits on awkward inputs at every level (make
// mathcheck covers all 2^32): zeros, subnormals, negatives, infinities, NaNs,
// arguments next to 1 (440 Hz for the semitones), the edges of the fallback
// ranges, multiples of pi/2 and integers near 2^23; odd counts exercise the
// short last lane group.
TEST(ExactReplacements, PeakLogsAndAnglesMatchThePlainFormsOnAwkwardInputs) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> inputs = {
      0.0f, -0.0f, FromBits(1), FromBits(0x807fffff), 1.17549435e-38f, 1e-30f, 1.0f, -1.0f,
      0.99999994f, 1.00000012f, 14.2f, 14.3f, 43.06640625f, 440.0f, 439.99997f, 440.00003f,
      412.5f, 412.49997f, 467.5f, 467.50003f, 5469.3f, 1.5707964f, 3.1415927f, 4.712389f,
      6.2831855f, 6.2831850f, 15.999999f, 16.0f, -16.0f, 0.7853982f, -2.5f, 1e-8f, 8388607.5f,
      -8388607.5f, 8388608.0f, 16777215.0f, 3.40282347e38f, -3.40282347e38f, inf, -inf, nan,
      FromBits(0xffc00000), FromBits(0x7f800001), -12.999999f, 11.0000010f, -0.000123f};
  auto plainAngle = [](float s) {
    double fraction = std::fmod(static_cast<double>(s), 1.0);
    if (fraction < 0.0) fraction += 1.0;
    return static_cast<float>(static_cast<double>(static_cast<float>(fraction)) * 6.283185307179586476925286766559);
  };
  for (SimdLevel level : VectorLevels()) {
    for (uint32_t n : {static_cast<uint32_t>(inputs.size()), 7u, 1u}) {
      std::vector<float> out(n), cosines(n), sines(n);
      for (ChromaLogKind kind : {kLogAuditoryScale, kLogSemitones, kLogDecimal}) {
        ChromaLogs(kind, inputs.data(), n, out.data(), level);
        for (uint32_t i = 0; i < n; ++i) {
          EXPECT_TRUE(SameBits(out[i], ChromaLog(kind, inputs[i])))
              << inputs[i] << " kind " << kind << " level " << level;
        }
      }
      PeakAngles(inputs.data(), n, out.data(), level);
      PeakAngleCosSin(inputs.data(), n, cosines.data(), sines.data(), level);
      for (uint32_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(inputs[i]);
        EXPECT_TRUE(SameBits(out[i], plainAngle(inputs[i]))) << inputs[i] << " level " << level;
        EXPECT_TRUE(SameBits(cosines[i], static_cast<float>(std::cos(x)))) << inputs[i] << " level " << level;
        EXPECT_TRUE(SameBits(sines[i], static_cast<float>(std::sin(x)))) << inputs[i] << " level " << level;
      }
    }
  }
}

// The AVX2 estimates divide in float where the magnitude is at least 2: the
// guard of the plain ratio vanishes there and the double quotient rounded to
// float is the float quotient. Random magnitudes over every binade from 2 up
// and random numerators (subnormal quotients and overflow included), and the
// edges.
TEST(ExactReplacements, FloatRatioMatchesTheGuardedDoubleRatioFromTwoUp) {
  auto guarded = [](float b, float a) {
    return static_cast<float>(static_cast<double>(b) /
                              (static_cast<double>(a) + 2.220446049250313e-16));
  };
  std::mt19937 rng(11u);
  for (uint32_t i = 0; i < 2000000; ++i) {
    const float a = FromBits(BitsOf(2.0f) + rng() % (BitsOf(3.40282347e38f) - BitsOf(2.0f) + 1));
    const float b = FromBits(rng() % BitsOf(3.40282347e38f));
    ASSERT_TRUE(SameBits(b / a, guarded(b, a))) << b << " / " << a;
  }
  const float inf = std::numeric_limits<float>::infinity();
  for (float a : {2.0f, 2.00000024f, 3.99999976f, 4.0f, 3.40282347e38f, inf}) {
    for (float b : {0.0f, -0.0f, FromBits(1), 1.0f, 3.0f, 16777215.0f, 3.40282347e38f, inf,
                    std::numeric_limits<float>::quiet_NaN()}) {
      EXPECT_TRUE(SameBits(b / a, guarded(b, a))) << b << " / " << a;
    }
  }
}

// The table of the auditory scale's half steps gives the plain rounding
// (make mathcheck covers all 2^32): bucket edges, the table's ends, zeros,
// subnormals, negatives, infinities and NaNs, and a sweep over the whole table
// at every float within two units of each 1/64 Hz.
TEST(ExactReplacements, AuditoryHalfStepsMatchThePlainRounding) {
  auto plain = [](float f) {
    const double x = 2.0 * static_cast<double>(AuditoryScale(f));
    return static_cast<int32_t>(x < 0.0 ? x - 0.5 : x + 0.5);
  };
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<float> inputs = {
      0.0f, -0.0f, FromBits(1), 1e-30f, 7.99999952f, 8.0f, 8.00000095f, 100.0f, 5599.99951f,
      kHalfStepTop, 5600.00049f, 1e6f, 3.40282347e38f, -1.0f, -8.0f, inf, -inf,
      std::numeric_limits<float>::quiet_NaN()};
  for (float f : inputs) EXPECT_EQ(AuditoryHalfStep(f), plain(f)) << f;
  for (uint32_t i = 0; i <= 64 * 5600; ++i) {
    const uint32_t centre = BitsOf(static_cast<float>(i) / 64.0f);
    for (uint32_t bits = centre < 2 ? 0 : centre - 2; bits <= centre + 2; ++bits) {
      ASSERT_EQ(AuditoryHalfStep(FromBits(bits)), plain(FromBits(bits))) << FromBits(bits);
    }
  }
}

// Candidate lists in increasing frequency that the table of half steps does
// not take (a top below 100 Hz, frequencies past its end) or that sit at its
// edges give every level the plain form's selection and levels.
TEST(ChromaPeaks, VectorLevelsSelectAsThePlainFormAtTheEdgesOfTheStepTable) {
  const std::vector<std::vector<float>> lists = {
      {20.0f, 30.0f, 60.0f, 90.0f},
      {5.0f, 99.99999f},
      {1e-30f, 50.0f, 100.0f},
      {4000.0f, 5000.0f, 5599.9995f, 5600.0f, 7000.0f},
      {5700.0f, 6000.0f, 9000.0f},
      {43.0f, 129.0f, 215.0f, 301.0f, 387.0f, 473.0f, 559.0f, 645.0f, 731.0f, 5500.0f},
  };
  std::mt19937 rng(3u);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  float a[kSpectrumBins];
  for (const std::vector<float>& list : lists) {
    Candidates c;
    c.count = static_cast<uint32_t>(list.size());
    for (uint32_t i = 0; i < c.count; ++i) {
      c.frequencies[i] = list[i];
      c.bins[i] = 1 + i;
      a[1 + i] = 0.5f + 2000.0f * unit(rng);
    }
    const Selection plain = Select(a, c);
    for (SimdLevel level : VectorLevels()) {
      const Selection v = Select(a, c, level);
      ASSERT_EQ(v.count, plain.count) << list[0] << " level " << level;
      for (uint32_t i = 0; i < v.count; ++i) {
        EXPECT_TRUE(SameBits(v.frequencies[i], plain.frequencies[i])) << list[0] << " level " << level;
        EXPECT_TRUE(SameBits(v.amplitudes[i], plain.amplitudes[i])) << list[0] << " level " << level;
      }
    }
  }
}

// Frames of a few random sines over noise (and now and then silence), through
// the real front end: every level leaves the same bits in the whole state
// after every frame, tuning sums and ring included.
TEST(ChromaPeaks, VectorLevelsMatchThePlainFormBitForBit) {
  float table[kFftTable7Size];
  BuildFftTable(7, table);
  std::mt19937 rng(99u);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<Spectra> frames;
  for (uint32_t t = 0; t < 200; ++t) {
    float buffer[kFrameLength] = {};
    if (t % 23 != 0) {
      const uint32_t sines = 1 + rng() % 8;
      for (uint32_t s = 0; s < sines; ++s) {
        const double hz = 30.0 + 5000.0 * unit(rng);
        const double amplitude = 20000.0 * unit(rng);
        const double phase = 6.0 * unit(rng);
        for (uint32_t n = 0; n < kFrameLength; ++n) {
          buffer[n] += static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * n / 11025.0 + phase));
        }
      }
      for (float& v : buffer) v += static_cast<float>(200.0 * (unit(rng) - 0.5));
    }
    float carried = 0.0f;
    Spectra sp;
    AnalyseFrontEnd(buffer, &carried, table, sp.frame, sp.diff);
    frames.push_back(sp);
  }
  StatesAtEveryLevel all;
  for (auto& state : all.states) state->chromaHistoryIndex = 550;
  for (uint32_t t = 0; t < frames.size(); ++t) {
    ASSERT_TRUE(all.Analyse(frames[t].frame, frames[t].diff)) << "frame " << t;
  }
}

// Maxima at every second bin (odd, then even), near the top bins, and ties
// between neighbours, with estimates off the bin centre, some beyond one bin:
// the vector levels' masks and lane groups cover the same candidates, so the
// state after each frame has the same bits.
TEST(ChromaPeaks, VectorLevelsMatchOnCombsAndTheTopBins) {
  std::mt19937 rng(5u);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  std::vector<Constructed> spectra;
  for (uint32_t first : {1u, 2u}) {
    std::vector<Peak> peaks;
    for (uint32_t k = first; k + 1 < kSpectrumBins; k += 2) {
      const float estimate = static_cast<float>(k) + (k % 7 == 0 ? 1.5f : unit(rng) - 0.5f);
      // Loud at the edges of the lane groups and of the mask words, so that a
      // lost candidate there shows in the profile.
      const bool edge = k == 56 || k == 57 || k == 63 || k == 64 || k == 65 || k >= 119;
      peaks.push_back({k, (edge ? 50000.0f : 10.0f) + 5000.0f * unit(rng), estimate});
    }
    // Construct takes a fixed list; the comb goes in by the same formula.
    spectra.push_back(Construct({}, 0.01f));
    Constructed& last = spectra.back();
    for (const Peak& p : peaks) {
      last.a[p.bin] = p.height;
      const double wk = 2.0 * kPi * p.bin / 256.0;
      const double w = 2.0 * kPi * p.estimate / 256.0;
      last.b[p.bin] = static_cast<float>(p.height * w * 2.0 * std::sin(wk / 2.0) / wk);
    }
  }
  spectra.push_back(Construct({{121, 900.0f, 0}, {123, 50.0f, 122.8f}, {126, 3000.0f, 0}}));
  spectra.push_back(Construct({{56, 40.0f, 0}, {57, 40.0f, 0}, {64, 70.0f, 0}, {65, 80.0f, 0}}));
  // Bin 64 (the first of the second mask word) in the lower half.
  spectra.push_back(Construct({{40, 100.0f, 0}, {64, 5000.0f, 0}, {100, 100.0f, 0}}));
  StatesAtEveryLevel all;
  for (size_t f = 0; f < spectra.size(); ++f) {
    float frame[kSpectrumBins];
    float diff[kSpectrumBins];
    for (uint32_t k = 0; k < kSpectrumBins; ++k) {
      frame[k] = spectra[f].a[k] * spectra[f].a[k];
      diff[k] = spectra[f].b[k] * spectra[f].b[k];
    }
    ASSERT_TRUE(all.Analyse(frame, diff)) << "spectrum " << f;
  }
}

// Power spectra no front end produces: NaNs, infinities, negative powers,
// subnormals and zeros in the peaks and around them, in both spectra. Every
// level leaves the same bits in the whole state (NaN payloads included).
TEST(ChromaPeaks, VectorLevelsMatchOnAwkwardSpectra) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::mt19937 rng(17u);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  const float odd[] = {nan, inf, -inf, -1.0f, 0.0f, -0.0f, FromBits(1), 1e-38f, 3e38f};
  StatesAtEveryLevel all;
  for (uint32_t f = 0; f < 60; ++f) {
    float frame[kSpectrumBins];
    float diff[kSpectrumBins];
    for (uint32_t k = 0; k < kSpectrumBins; ++k) {
      frame[k] = 1e6f * unit(rng) * unit(rng);
      diff[k] = frame[k] * 0.01f * static_cast<float>(k) * static_cast<float>(k) * unit(rng);
    }
    for (uint32_t m = 0; m < 1 + f % 4; ++m) {
      (rng() % 2 == 0 ? frame : diff)[1 + rng() % (kSpectrumBins - 2)] = odd[rng() % 9];
    }
    // A NaN in the accumulators stays there: the states start over now and then.
    if (f % 5 == 0) all.StartOver();
    ASSERT_TRUE(all.Analyse(frame, diff)) << "frame " << f;
  }
}

// Quiet spectra, magnitudes between 0 and 3: groups of maxima that mix
// magnitudes below 2 (the guarded double ratio) and above it (the float one)
// leave every level with the plain form's bits.
TEST(ChromaPeaks, VectorLevelsMatchOnQuietSpectra) {
  std::mt19937 rng(23u);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  StatesAtEveryLevel all;
  for (uint32_t f = 0; f < 40; ++f) {
    float frame[kSpectrumBins];
    float diff[kSpectrumBins];
    for (uint32_t k = 0; k < kSpectrumBins; ++k) {
      frame[k] = 9.0f * unit(rng);
      diff[k] = frame[k] * 0.0006f * static_cast<float>(k * k) * (0.5f + unit(rng));
    }
    ASSERT_TRUE(all.Analyse(frame, diff)) << "frame " << f;
  }
}

TEST(ChromaPeaks, SilentFrameLeavesProfileFlatAndTuningUnchanged) {
  const float zeros[kSpectrumBins] = {};
  Candidates c;
  FindSpectralPeaks(zeros, zeros, c.frequencies, c.bins, &c.count);
  EXPECT_EQ(c.count, 0u);

  auto state = FreshState();
  state->tuningCosSum = 0.25f;
  state->tuningSinSum = -0.75f;
  AnalyseChroma(zeros, zeros, state.get());
  EXPECT_EQ(state->tuningCosSum, 0.25f);
  EXPECT_EQ(state->tuningSinSum, -0.75f);
  for (uint32_t k = 0; k < 12; ++k) EXPECT_EQ(state->chromaSum[k], 1.0f) << k;
  EXPECT_EQ(state->chromaHistoryIndex, 1u);
}

TEST(ChromaPeaks, CandidatesAreStrictMaximaWithinOneBinOfTheirEstimate) {
  struct Case {
    float estimate;  // bins, for a maximum at bin 20
    bool kept;
  };
  const Case cases[] = {{20.0f, true}, {20.8f, true}, {19.2f, true}, {21.2f, false}, {18.8f, false}};
  for (const Case& tc : cases) {
    const Constructed s = Construct({{20, 100.0f, tc.estimate}});
    Candidates c;
    FindSpectralPeaks(s.a, s.b, c.frequencies, c.bins, &c.count);
    ASSERT_EQ(c.count, tc.kept ? 1u : 0u) << tc.estimate;
    if (tc.kept) {
      EXPECT_EQ(c.bins[0], 20u);
      EXPECT_NEAR(c.frequencies[0], tc.estimate * kBinHz, 0.01) << tc.estimate;
    }
  }

  // Two equal neighbours form no strict maximum.
  Constructed plateau = Construct({{30, 50.0f, 0.0f}, {31, 50.0f, 0.0f}});
  Candidates c;
  FindSpectralPeaks(plateau.a, plateau.b, c.frequencies, c.bins, &c.count);
  EXPECT_EQ(c.count, 0u);
}

TEST(ChromaPeaks, SineBetweenBinsIsEstimatedNotSnappedToTheBin) {
  const Spectra s = SineSpectra(440.0, 1000.0);
  float a[kSpectrumBins];
  float b[kSpectrumBins];
  Magnitudes(s.frame, a);
  Magnitudes(s.diff, b);
  Candidates c;
  FindSpectralPeaks(a, b, c.frequencies, c.bins, &c.count);
  ASSERT_GE(c.count, 1u);
  EXPECT_EQ(c.bins[0], 10u);  // centre 430.7 Hz
  EXPECT_NEAR(c.frequencies[0], 440.0f, 0.5f);

  const Selection sel = Select(a, c);
  ASSERT_GE(sel.count, 1u);
  EXPECT_NEAR(sel.frequencies[0], 440.0f, 0.5f);
  EXPECT_NEAR(sel.amplitudes[0], 20.0f * std::log10(a[10]), 1e-4f);

  float chroma[12];
  float cosSum = 0.0f;
  float sinSum = 0.0f;
  MapPeaksToChroma(&cosSum, &sinSum, sel.frequencies, sel.amplitudes, sel.count, chroma);
  EXPECT_GE(chroma[0], 1.0f + sel.amplitudes[0]);
}

// Whole frames through the front end and AnalyseChroma on a fresh session.
TEST(ChromaPeaks, SineLandsInItsPitchClassAndMovesTheTuning) {
  struct Case {
    double hz;
    uint32_t pitchClass;
    double tuning;  // semitones
  };
  const Case cases[] = {
      {440.0, 0, 0.0},
      {440.0 * std::pow(2.0, 0.3 / 12.0), 0, 0.3},  // 30 cents sharp
      {440.0 * std::pow(2.0, -1.0 / 12.0), 11, 0.0},
      {440.0 * std::pow(2.0, 2.0 / 12.0), 2, 0.0},
      {440.0 * std::pow(2.0, -9.0 / 12.0), 3, 0.0},  // C below A
  };
  for (const Case& tc : cases) {
    const Spectra s = SineSpectra(tc.hz, 1000.0);
    auto state = FreshState();
    AnalyseChroma(s.frame, s.diff, state.get());
    const double tau =
        std::atan2(state->tuningSinSum, state->tuningCosSum) / (2.0 * kPi);
    EXPECT_NEAR(tau, tc.tuning, 0.02) << tc.hz;
    uint32_t loudest = 0;
    for (uint32_t k = 1; k < 12; ++k) {
      if (state->chromaSum[k] > state->chromaSum[loudest]) loudest = k;
    }
    EXPECT_EQ(loudest, tc.pitchClass) << tc.hz;
    EXPECT_GT(state->chromaSum[loudest], 40.0f) << tc.hz;
  }
}

TEST(ChromaPeaks, OnlyTheLowerHalfOfTheCandidatesIsSelected) {
  struct Case {
    const char* name;
    Constructed spectrum;
    uint32_t selected[2];
    uint32_t count;
  };
  const Case cases[] = {
      {"three: the middle one is in the lower half",
       Construct({{10, 1000.0f, 0}, {20, 1000.0f, 0}, {40, 1000.0f, 0}}), {10, 20}, 2},
      {"four", Construct({{10, 1000.0f, 0}, {20, 1000.0f, 0}, {40, 1000.0f, 0}, {80, 1e6f, 0}}),
       {10, 20}, 2},
      // A loud upper-half neighbour must not reach the histogram either.
      {"upper neighbour", Construct({{60, 100.0f, 0}, {62, 10000.0f, 0}}), {60}, 1},
      // The same neighbour in the lower half masks the weaker peak.
      {"lower neighbour",
       Construct({{60, 100.0f, 0}, {62, 10000.0f, 0}, {100, 1000.0f, 0}, {110, 1000.0f, 0}}),
       {62}, 1},
  };
  for (const Case& tc : cases) {
    Candidates c;
    FindSpectralPeaks(tc.spectrum.a, tc.spectrum.b, c.frequencies, c.bins, &c.count);
    for (SimdLevel level : VectorLevels()) {
      const Selection sel = Select(tc.spectrum.a, c, level);
      ASSERT_EQ(sel.count, tc.count) << tc.name << " level " << level;
      for (uint32_t i = 0; i < tc.count; ++i) {
        const uint32_t bin = tc.selected[i];
        EXPECT_NEAR(sel.frequencies[i], bin * kBinHz, 0.01f) << tc.name;
        EXPECT_NEAR(sel.amplitudes[i], 20.0f * std::log10(tc.spectrum.a[bin]), 1e-4f) << tc.name;
      }
    }
  }
}

// Bins 62 and 64 fall in neighbouring half-units of the auditory scale: with
// equal heights the floor of the second is its own power, and a power equal
// to its floor passes.
TEST(ChromaPeaks, PowerEqualToItsFloorPasses) {
  const Constructed s =
      Construct({{62, 100.0f, 0}, {64, 100.0f, 0}, {100, 1.0f, 0}, {110, 1.0f, 0}});
  Candidates c;
  FindSpectralPeaks(s.a, s.b, c.frequencies, c.bins, &c.count);
  ASSERT_EQ(c.count, 4u);
  const float j62 = std::round(2.0f * AuditoryScale(c.frequencies[0]));
  const float j64 = std::round(2.0f * AuditoryScale(c.frequencies[1]));
  ASSERT_EQ(j64, j62 + 1.0f);
  for (SimdLevel level : VectorLevels()) EXPECT_EQ(Select(s.a, c, level).count, 2u) << level;
}

TEST(ChromaPeaks, QuietPeakHasZeroDecibels) {
  const Constructed s = Construct({{30, 0.5f, 0}}, 0.001f);
  Candidates c;
  FindSpectralPeaks(s.a, s.b, c.frequencies, c.bins, &c.count);
  const Selection sel = Select(s.a, c);
  ASSERT_EQ(sel.count, 1u);
  EXPECT_EQ(sel.amplitudes[0], 0.0f);
}

TEST(ChromaPeaks, SingleVeryLowCandidateIsKeptWithoutNan) {
  // An estimate of a quarter bin (about 10.8 Hz) puts 2E below 1: one histogram bin.
  const Constructed s = Construct({{1, 5.0f, 0.25f}});
  Candidates c;
  FindSpectralPeaks(s.a, s.b, c.frequencies, c.bins, &c.count);
  ASSERT_EQ(c.count, 1u);
  EXPECT_NEAR(c.frequencies[0], 0.25f * kBinHz, 0.01f);
  const Selection sel = Select(s.a, c);
  ASSERT_EQ(sel.count, 1u);
  EXPECT_NEAR(sel.amplitudes[0], 20.0f * std::log10(5.0f), 1e-4f);
  for (SimdLevel level : VectorLevels()) {
    const Selection v = Select(s.a, c, level);
    ASSERT_EQ(v.count, 1u) << level;
    EXPECT_EQ(v.amplitudes[0], sel.amplitudes[0]) << level;
  }

  auto state = FreshState();
  float frame[kSpectrumBins];
  float diff[kSpectrumBins];
  for (uint32_t k = 0; k < kSpectrumBins; ++k) {
    frame[k] = s.a[k] * s.a[k];
    diff[k] = s.b[k] * s.b[k];
  }
  AnalyseChroma(frame, diff, state.get());
  float total = 0.0f;
  for (uint32_t k = 0; k < 12; ++k) total += state->chromaSum[k];
  EXPECT_NEAR(total, 12.0f + sel.amplitudes[0], 1e-3f);
  for (uint32_t r = 0; r < 12; ++r) EXPECT_FALSE(std::isnan(state->chromaHistory[r][0])) << r;
}

TEST(MapPeaksToChroma, FoldsPeaksIntoClassesAroundTheTuning) {
  struct Case {
    const char* name;
    float priorCos, priorSin;
    float hz[2];
    float amplitude[2];
    uint32_t count;
    uint32_t pitchClass;
    float tuning;
  };
  const float sharp30 = static_cast<float>(440.0 * std::pow(2.0, 0.3 / 12.0));
  const float sharp70 = static_cast<float>(440.0 * std::pow(2.0, 0.7 / 12.0));
  const float semitoneDown = static_cast<float>(440.0 * std::pow(2.0, -1.0 / 12.0));
  const Case cases[] = {
      {"A", 0, 0, {440.0f}, {10.0f}, 1, 0, 0.0f},
      {"A and its octave add up", 0, 0, {440.0f, 880.0f}, {10.0f, 20.0f}, 2, 0, 0.0f},
      {"s = -1", 0, 0, {semitoneDown}, {10.0f}, 1, 11, 0.0f},
      {"30 cents sharp", 0, 0, {sharp30}, {10.0f}, 1, 0, 0.3f},
      {"70 cents sharp is 30 flat of the next", 0, 0, {sharp70}, {10.0f}, 1, 1, -0.3f},
      // Earlier peaks put the tuning a quarter flat: +30 cents then rounds up.
      {"settled tuning", 0, -100, {sharp30}, {10.0f}, 1, 1, -0.25f},
  };
  for (const Case& tc : cases) {
    float cosSum = tc.priorCos;
    float sinSum = tc.priorSin;
    float chroma[12];
    MapPeaksToChroma(&cosSum, &sinSum, tc.hz, tc.amplitude, tc.count, chroma);
    float expected[12];
    for (float& e : expected) e = 1.0f;
    for (uint32_t i = 0; i < tc.count; ++i) expected[tc.pitchClass] += tc.amplitude[i];
    for (uint32_t k = 0; k < 12; ++k) EXPECT_EQ(chroma[k], expected[k]) << tc.name << " " << k;
    EXPECT_NEAR(std::atan2(sinSum, cosSum) / (2.0 * kPi), tc.tuning, 0.005) << tc.name;
  }

  // Exactly 440 Hz: s = 0 and theta = 0 add exactly (1, 0).
  float cosSum = 0.0f;
  float sinSum = 0.0f;
  float chroma[12];
  const float hz = 440.0f;
  const float amplitude = 3.0f;
  MapPeaksToChroma(&cosSum, &sinSum, &hz, &amplitude, 1, chroma);
  EXPECT_EQ(cosSum, 1.0f);
  EXPECT_EQ(sinSum, 0.0f);
}

}  // namespace
