/*
 * Tests the 256-sample spectral front end in two layers. The plain transforms, tables, window and
 * differencing are compared with slow double-precision references or closed-form values, with
 * tolerances scaled to the expected peak where the input is random. The plain path then serves as
 * the reference for the vector paths, which must give the same bits on awkward, impulse, streamed
 * and widely scaled input. Random input comes from fixed seeds, so a failure repeats exactly. The
 * transforms work in place, so input that is still needed is used or copied before the call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "spectral/front_end.h"

namespace {

const double kPi = 3.14159265358979323846;

// Deterministic values in [-1, 1).
struct Lcg {
  uint32_t state;
  // The top 24 bits form an integer from 0 to 16777215, which a float holds exactly. Dividing by
  // 2^23 maps it to [0, 2) and the subtraction to [-1, 1), so 8388608 becomes 0. The update relies
  // on unsigned wraparound.
  float Next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
};

std::vector<std::complex<double>> DirectDft(const std::vector<float>& re, const std::vector<float>& im) {
  const size_t n = re.size();
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0.0;
    for (size_t t = 0; t < n; ++t) {
      // Reducing k * t modulo n keeps the angle within one turn, so large products cost no
      // precision. With n = 8, k = 3 and t = 5 the angle is that of 15 mod 8 = 7 steps.
      const double a = -2.0 * kPi * static_cast<double>((k * t) % n) / static_cast<double>(n);
      acc += std::complex<double>(re[t], im[t]) * std::polar(1.0, a);
    }
    out[k] = acc;
  }
  return out;
}

// Gives 0 for an empty spectrum. Tolerances are scaled by this peak because a transform's rounding
// error follows the size of the whole signal, so a bin near zero cannot be judged relative to
// itself.
double Peak(const std::vector<std::complex<double>>& x) {
  double peak = 0.0;
  for (const auto& v : x) peak = std::max(peak, std::abs(v));
  return peak;
}

// An order stands for n = 2^(order + 1) points. BuildFftTable gets a bare pointer, so the size
// must be right here: three rows of n / 4 plus one element, which is 193 floats for order 7 and 4
// for order 1.
std::vector<float> Table(uint32_t order) {
  const uint32_t n = 2u << order;
  std::vector<float> table(3 * n / 4 + 1);
  BuildFftTable(order, table.data());
  return table;
}

TEST(ComplexFft, MatchesDirectDftForEveryOrder) {
  for (uint32_t order = 1; order <= 8; ++order) {
    SCOPED_TRACE(order);
    const uint32_t n = 2u << order;
    Lcg rng{order};
    std::vector<float> re(n), im(n);
    for (uint32_t i = 0; i < n; ++i) {
      re[i] = rng.Next();
      im[i] = rng.Next();
    }
    // Must come before ComplexFft, which overwrites re and im with the spectrum.
    const auto expected = DirectDft(re, im);
    const auto table = Table(order);
    ComplexFft(order, re.data(), im.data(), table.data());
    const double tolerance = 1e-5 * Peak(expected);
    for (uint32_t k = 0; k < n; ++k) {
      ASSERT_NEAR(re[k], expected[k].real(), tolerance) << "bin " << k;
      ASSERT_NEAR(im[k], expected[k].imag(), tolerance) << "bin " << k;
    }
  }
}

TEST(ComplexFft, UnitImpulsesGiveExactTones) {
  // An impulse at position 1 gives X[k] = e^(-2 pi i k / N); at 0 all ones, exactly.
  const uint32_t order = 7, n = 256;
  const auto table = Table(order);
  std::vector<float> re(n, 0.0f), im(n, 0.0f);
  re[0] = 1.0f;
  ComplexFft(order, re.data(), im.data(), table.data());
  for (uint32_t k = 0; k < n; ++k) {
    EXPECT_EQ(re[k], 1.0f);
    EXPECT_EQ(im[k], 0.0f);
  }
  // Both arrays still hold the first transform's output, so they are cleared before the second
  // impulse is placed.
  std::fill(re.begin(), re.end(), 0.0f);
  std::fill(im.begin(), im.end(), 0.0f);
  re[1] = 1.0f;
  ComplexFft(order, re.data(), im.data(), table.data());
  for (uint32_t k = 0; k < n; ++k) {
    EXPECT_NEAR(re[k], std::cos(2.0 * kPi * k / n), 1e-6);
    EXPECT_NEAR(im[k], -std::sin(2.0 * kPi * k / n), 1e-6);
  }
}

TEST(SplitTwoRealSpectra, GivesBothSpectraOnAllBins) {
  for (uint32_t order = 1; order <= 8; ++order) {
    SCOPED_TRACE(order);
    const uint32_t n = 2u << order;
    Lcg rng{100 + order};
    std::vector<float> x(n), y(n), zeros(n, 0.0f);
    for (uint32_t i = 0; i < n; ++i) {
      x[i] = rng.Next();
      y[i] = rng.Next();
    }
    const auto spectrumX = DirectDft(x, zeros);
    const auto spectrumY = DirectDft(y, zeros);
    const double tolerance = 1e-5 * std::max(Peak(spectrumX), Peak(spectrumY));
    std::vector<float> p(n, 0.0f), q(n, 0.0f);
    const auto table = Table(order);
    // On entry x and y are the two signals. On return x and y hold the real and imaginary parts of
    // the first spectrum, p and q those of the second, which is why both references are taken
    // earlier.
    SplitTwoRealSpectra(order, x.data(), y.data(), table.data(), p.data(), q.data());
    for (uint32_t k = 0; k < n; ++k) {
      ASSERT_NEAR(x[k], spectrumX[k].real(), tolerance) << "bin " << k;
      ASSERT_NEAR(y[k], spectrumX[k].imag(), tolerance) << "bin " << k;
      ASSERT_NEAR(p[k], spectrumY[k].real(), tolerance) << "bin " << k;
      ASSERT_NEAR(q[k], spectrumY[k].imag(), tolerance) << "bin " << k;
    }
    // DC and Nyquist of real signals are real.
    EXPECT_EQ(y[0], 0.0f);
    EXPECT_EQ(y[n / 2], 0.0f);
    EXPECT_EQ(q[0], 0.0f);
    EXPECT_EQ(q[n / 2], 0.0f);
  }
}

TEST(FftTables, RowsHoldSingleAndTripleAngles) {
  // The angles are rounded to single precision before the cosine: up to 2.4e-7
  // off on the triple-angle rows.
  const double tolerance = 4e-7;
  for (uint32_t order : {1u, 7u, 8u}) {
    const uint32_t n = 2u << order;
    const auto table = Table(order);
    // The rows start at 0, n / 4 and n / 2, so at 0, 64 and 128 for order 7. Order 1 has one entry
    // per row, which tests angle zero only.
    for (uint32_t i = 0; i < n / 4; ++i) {
      EXPECT_NEAR(table[i], std::cos(2.0 * kPi * i / n), tolerance);
      EXPECT_NEAR(table[n / 4 + i], std::cos(6.0 * kPi * i / n), tolerance);
      EXPECT_NEAR(table[n / 2 + i], std::sin(6.0 * kPi * i / n), tolerance);
    }
    EXPECT_EQ(table[0], 1.0f);
  }
}

TEST(FftTables, RealTableStartsWithTheOrderSevenTable) {
  float real[kRealFftTableSize];
  float table7[kFftTable7Size];
  BuildRealFftTable(real);
  BuildFftTable(7, table7);
  for (uint32_t i = 0; i < kFftTable7Size; ++i) ASSERT_EQ(real[i], table7[i]) << i;
  // Three rows of 128 factors, at 192, 320 and 448, with angles in steps of 1/512 turn.
  for (uint32_t i = 0; i < 128; ++i) {
    const double a = 2.0 * kPi * i / 512.0;
    EXPECT_NEAR(real[192 + i], 0.5 * std::cos(a), 2e-7);
    EXPECT_NEAR(real[320 + i], 0.5 * (1.0 - std::sin(a)), 2e-7);
    EXPECT_NEAR(real[448 + i], 0.5 * (1.0 + std::sin(a)), 2e-7);
  }
  EXPECT_EQ(real[192], 0.5f);
  EXPECT_EQ(real[320], 0.5f);
}

TEST(FrameWindow, SpotValuesSymmetryAndUnitSum) {
  // The spot values fit (1 - cos(2 pi n / 256)) / 256: 0 at the start, 1/256 a quarter of the way
  // in and 1/128 in the middle. Such a window sums to 1.
  EXPECT_EQ(kFrameWindow[0], 0.0f);
  EXPECT_EQ(kFrameWindow[64], 0.00390625f);
  EXPECT_EQ(kFrameWindow[192], 0.00390625f);
  EXPECT_EQ(kFrameWindow[128], 0.0078125f);
  double sum = 0.0;
  for (uint32_t n = 0; n < 256; ++n) {
    sum += kFrameWindow[n];
    // Element 0 has no partner, since its mirror index 256 lies past the end.
    if (n > 0) {
      EXPECT_EQ(kFrameWindow[n], kFrameWindow[256 - n]) << n;
    }
    EXPECT_LE(kFrameWindow[n], kFrameWindow[128]);
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(FirstDifference, UsesAndUpdatesTheCarriedSample) {
  float frame[256], diff[256];
  // Neighbouring squares differ by 2n - 1, and the largest, 65025, is far below 2^24, so the
  // comparisons can be exact. With 5 carried in, the first difference is 0 - 5.
  for (int n = 0; n < 256; ++n) frame[n] = static_cast<float>(n * n);
  float carried = 5.0f;
  FirstDifference(frame, diff, &carried);
  EXPECT_EQ(diff[0], -5.0f);
  for (int n = 1; n < 256; ++n) ASSERT_EQ(diff[n], static_cast<float>(2 * n - 1));
  EXPECT_EQ(carried, frame[255]);
}

// Owns the order-7 table that AnalyseFrontEnd expects from its caller and fixes the level to
// kSimdScalar, so the tests using it judge the plain path alone.
struct FrontEnd {
  float table[kFftTable7Size];
  FrontEnd() { BuildFftTable(7, table); }
  void Run(const float* frame, float* carried, float* frameSpectrum, float* diffSpectrum) {
    AnalyseFrontEnd(frame, carried, table, frameSpectrum, diffSpectrum, kSimdScalar);
  }
};

TEST(AnalyseFrontEnd, ZeroFrameGivesZeroSpectra) {
  FrontEnd fe;
  float frame[256] = {};
  float spectrum[128], diff[128];
  float carried = 0.0f;
  fe.Run(frame, &carried, spectrum, diff);
  for (int k = 0; k < 128; ++k) {
    EXPECT_EQ(spectrum[k], 0.0f);
    EXPECT_EQ(diff[k], 0.0f);
  }
}

TEST(AnalyseFrontEnd, ConstantFrameWhateverTheCarriedSample) {
  FrontEnd fe;
  const float c = 0.75f;
  float frame[256];
  for (float& v : frame) v = c;
  for (float carriedStart : {0.0f, c, -3.0f, 1000.0f}) {
    SCOPED_TRACE(carriedStart);
    float carried = carriedStart;
    float spectrum[128], diff[128];
    fe.Run(frame, &carried, spectrum, diff);
    EXPECT_EQ(carried, c);
    // The window sums to 1, so bin 0 has amplitude c, and the output is four times the squared
    // magnitude: 4 * 0.75^2 = 2.25. The window's cosine puts half that amplitude into bin 1,
    // giving 4 * 0.375^2 = 0.5625, and nothing into later bins.
    EXPECT_NEAR(spectrum[0], 4.0f * c * c, 1e-5);
    EXPECT_NEAR(spectrum[1], c * c, 1e-5);
    for (int k = 2; k < 128; ++k) EXPECT_NEAR(spectrum[k], 0.0f, 1e-10) << k;
    // Only element 0 of the difference is non-zero and the window removes it;
    // what remains is the frame's rounding leaking through the shared transform.
    for (int k = 0; k < 128; ++k) EXPECT_NEAR(diff[k], 0.0f, 1e-12) << k;
  }
}

TEST(AnalyseFrontEnd, MatchesTheWindowedTransformOfFrameAndDifference) {
  FrontEnd fe;
  Lcg rng{7};
  float frame[256];
  for (float& v : frame) v = rng.Next();
  float carried = 0.25f;
  float spectrum[128], diffSpectrum[128];
  fe.Run(frame, &carried, spectrum, diffSpectrum);

  std::vector<float> wx(256), wd(256), zeros(256, 0.0f);
  for (int n = 0; n < 256; ++n) {
    wx[n] = frame[n] * kFrameWindow[n];
    // Element 0 can be taken as 0 instead of frame[0] - carried, because its window weight is 0.
    wd[n] = (n == 0 ? 0.0f : frame[n] - frame[n - 1]) * kFrameWindow[n];
  }
  const auto x = DirectDft(wx, zeros);
  const auto d = DirectDft(wd, zeros);
  double peakX = 0.0, peakD = 0.0;
  for (int k = 0; k < 128; ++k) {
    peakX = std::max(peakX, 4.0 * std::norm(x[k]));
    peakD = std::max(peakD, 4.0 * std::norm(d[k]));
  }
  for (int k = 0; k < 128; ++k) {
    ASSERT_NEAR(spectrum[k], 4.0 * std::norm(x[k]), 1e-5 * peakX) << k;
    ASSERT_NEAR(diffSpectrum[k], 4.0 * std::norm(d[k]), 1e-5 * peakD) << k;
  }
}

// The vector paths this processor can run; each must give the plain path's bits.
std::vector<SimdLevel> VectorLevels() {
  // SSE2 is listed without a query, AVX2 only if the processor reports it. For other compilers or
  // targets the list stays empty and the loops over it compare nothing.
  std::vector<SimdLevel> levels;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  levels.push_back(kSimdSse2);
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) levels.push_back(kSimdAvx2);
#endif
  return levels;
}

// Equal bits; a NaN only has to meet a NaN (its payload is not part of any result).
bool SameBits(float a, float b) {
  // A NaN on one side only is a mismatch. For the rest memcmp is stricter than ==, as it tells +0
  // from -0.
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(FrontEndVectorPaths, FactorTableIsTheBuiltTable) {
  const auto table = Table(7);
  for (uint32_t i = 0; i < kFftTable7Size; ++i) {
    ASSERT_TRUE(SameBits(kFrameFftTable[i], table[i])) << i;
  }
}

// Awkward frames: each is run through every path and compared bit for bit.
struct AwkwardFrame {
  // Used in failure messages; points to a string literal and is not owned.
  const char* name;
  // The sample taken to precede the frame.
  float carried;
  std::vector<float> samples;
};

std::vector<AwkwardFrame> AwkwardFrames() {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float denormal = std::numeric_limits<float>::denorm_min();
  const float huge = std::numeric_limits<float>::max();
  std::vector<AwkwardFrame> frames;
  // Calls sample(0) to sample(255) in order. The random generators share one rng, so inserting or
  // moving an entry changes the data of the random frames after it.
  auto add = [&](const char* name, float carried, auto sample) {
    AwkwardFrame f{name, carried, std::vector<float>(256)};
    for (uint32_t n = 0; n < 256; ++n) f.samples[n] = sample(n);
    frames.push_back(f);
  };
  Lcg rng{99};
  add("zeros", 0.0f, [](uint32_t) { return 0.0f; });
  add("negative zeros", -0.0f, [](uint32_t) { return -0.0f; });
  add("full-scale noise", 1234.5f, [&](uint32_t) { return 327680.0f * rng.Next(); });
  // Multiples 0 to 6 of the smallest subnormal with random signs, so every seventh sample is a
  // signed zero.
  add("denormals", denormal, [&](uint32_t n) { return denormal * static_cast<float>(n % 7) * (rng.Next() < 0 ? -1.0f : 1.0f); });
  add("spectra that underflow", 0.0f, [&](uint32_t) { return 1e-19f * rng.Next(); });
  add("spectra that overflow", -huge, [&](uint32_t n) { return n % 2 ? huge : -huge * rng.Next(); });
  add("one infinity", 0.0f, [&](uint32_t n) { return n == 77 ? inf : rng.Next(); });
  add("one NaN", 0.0f, [&](uint32_t n) { return n == 200 ? nan : rng.Next(); });
  // A zero window weight cancels a finite carried sample but not a NaN, since 0 * NaN is NaN.
  add("NaN carried sample", nan, [&](uint32_t) { return rng.Next(); });
  add("alternating signs", 1.0f, [](uint32_t n) { return n % 2 ? 1.0f : -1.0f; });
  add("last sample only", 0.0f, [](uint32_t n) { return n == 255 ? 3.0f : 0.0f; });
  return frames;
}

// Each run gets its own carried variable, because AnalyseFrontEnd overwrites it. A failed ASSERT
// returns from this helper only, so the calling test goes on with its next frame.
void ExpectSameAsPlain(const float* frame, float carriedStart, const char* what) {
  const auto table = Table(7);
  float plainCarried = carriedStart;
  float plainSpectrum[128], plainDiff[128];
  AnalyseFrontEnd(frame, &plainCarried, table.data(), plainSpectrum, plainDiff, kSimdScalar);
  for (SimdLevel level : VectorLevels()) {
    SCOPED_TRACE(testing::Message() << what << ", level " << level);
    float carried = carriedStart;
    float spectrum[128], diff[128];
    AnalyseFrontEnd(frame, &carried, table.data(), spectrum, diff, level);
    ASSERT_TRUE(SameBits(carried, plainCarried));
    for (uint32_t k = 0; k < 128; ++k) {
      ASSERT_TRUE(SameBits(spectrum[k], plainSpectrum[k]))
          << "frame spectrum bin " << k << ": " << spectrum[k] << " vs " << plainSpectrum[k];
      ASSERT_TRUE(SameBits(diff[k], plainDiff[k]))
          << "difference spectrum bin " << k << ": " << diff[k] << " vs " << plainDiff[k];
    }
  }
}

TEST(FrontEndVectorPaths, AwkwardFramesGiveThePlainBits) {
  for (const AwkwardFrame& f : AwkwardFrames()) ExpectSameAsPlain(f.samples.data(), f.carried, f.name);
}

TEST(FrontEndVectorPaths, ImpulsesAtEveryPositionGiveThePlainBits) {
  // Each position passes through a different chain of butterflies.
  for (uint32_t at = 0; at < 256; ++at) {
    std::vector<float> frame(256, 0.0f);
    // The height runs from 1 to just under 2, is exact in float and differs for each position.
    frame[at] = 1.0f + static_cast<float>(at) / 256.0f;
    ExpectSameAsPlain(frame.data(), 0.5f, "impulse");
  }
}

TEST(FrontEndVectorPaths, StreamOfRandomFramesGivesThePlainBits) {
  // Overlapping frames of a noisy signal at levels from tiny to full scale,
  // read from an unaligned buffer as the frame driver's is, the carried sample
  // going from frame to frame.
  Lcg rng{2024};
  // 200 frames of 256 samples, 128 apart and shifted by one float: the last starts at 1 + 128 *
  // 199 = 25473 and ends at 25728, the final element.
  std::vector<float> signal(128 * 201 + 1);
  for (size_t i = 0; i < signal.size(); ++i) {
    // The level grows tenfold every 2000 samples, from 1e-6 to 1e5, then starts over, so some
    // frames straddle a jump.
    const float level = std::pow(10.0f, static_cast<float>(i / 2000 % 12) - 6.0f);
    signal[i] = level * rng.Next();
  }
  float carried = 0.0f;
  for (uint32_t frame = 0; frame < 200; ++frame) {
    const float* at = signal.data() + 1 + 128 * frame;
    ExpectSameAsPlain(at, carried, "stream");
    // The helper works on copies, so the carry is moved on here, to the frame's last sample as
    // FirstDifference leaves it.
    carried = at[255];
  }
}

TEST(FrontEndVectorPaths, ComplexTransformOf256GivesThePlainBits) {
  // Random values at many scales in both parts, and the awkward frames as the
  // real part with noise, then with zeros, as the imaginary part.
  std::vector<std::pair<std::vector<float>, std::vector<float>>> inputs;
  Lcg rng{4096};
  // Fourteen scales from 2^-40 to 2^38; ldexp changes only the exponent, so the values keep their
  // full mantissas.
  for (int scale = -40; scale <= 38; scale += 6) {
    std::vector<float> re(256), im(256);
    for (uint32_t n = 0; n < 256; ++n) {
      re[n] = std::ldexp(rng.Next(), scale);
      im[n] = std::ldexp(rng.Next(), scale);
    }
    inputs.emplace_back(re, im);
  }
  // Only the samples matter here, as a bare transform has no carried sample. The eleven frames add
  // 22 inputs, making 36.
  for (const AwkwardFrame& f : AwkwardFrames()) {
    std::vector<float> noise(256);
    for (float& v : noise) v = rng.Next();
    inputs.emplace_back(f.samples, noise);
    inputs.emplace_back(f.samples, std::vector<float>(256, 0.0f));
  }
  const auto table = Table(7);
  for (size_t c = 0; c < inputs.size(); ++c) {
    std::vector<float> plainRe = inputs[c].first, plainIm = inputs[c].second;
    ComplexFft(7, plainRe.data(), plainIm.data(), table.data());
    for (SimdLevel level : VectorLevels()) {
      SCOPED_TRACE(testing::Message() << "input " << c << ", level " << level);
      // Fresh copies for each level, since the transform replaces its input.
      std::vector<float> re = inputs[c].first, im = inputs[c].second;
      ComplexFft(7, re.data(), im.data(), table.data(), level);
      for (uint32_t k = 0; k < 256; ++k) {
        ASSERT_TRUE(SameBits(re[k], plainRe[k])) << "bin " << k << ": " << re[k] << " vs " << plainRe[k];
        ASSERT_TRUE(SameBits(im[k], plainIm[k])) << "bin " << k << ": " << im[k] << " vs " << plainIm[k];
      }
    }
  }
}

}  // namespace
