/*
 * Checks the plain front end against independent references. The transforms are compared with a
 * direct double-precision sum over the same seeded input, the tables and window with closed forms,
 * and AnalyseFrontEnd with its steps done one by one: difference, window, transform, four times
 * the squared magnitude. Bounds are relative to the expected peak for random input and absolute
 * where the answer is known. For the in-place transforms the reference is computed before the
 * call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <vector>

#include "spectral/front_end.h"

namespace {

const double kPi = 3.14159265358979323846;

// Deterministic values in [-1, 1).
struct Lcg {
  // The seed is the first state, and each state follows from the one before alone, so equal seeds
  // give equal sequences.
  uint32_t state;
  float Next() {
    state = state * 1664525u + 1013904223u;
    return static_cast<float>(state >> 8) / 8388608.0f - 1.0f;
  }
};

// Takes n * n steps, acceptable for the 512 points of the largest order used. The length comes
// from re, so im must hold at least as many values.
std::vector<std::complex<double>> DirectDft(const std::vector<float>& re, const std::vector<float>& im) {
  const size_t n = re.size();
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0.0;
    for (size_t t = 0; t < n; ++t) {
      const double a = -2.0 * kPi * static_cast<double>((k * t) % n) / static_cast<double>(n);
      acc += std::complex<double>(re[t], im[t]) * std::polar(1.0, a);
    }
    out[k] = acc;
  }
  return out;
}

double Peak(const std::vector<std::complex<double>>& x) {
  double peak = 0.0;
  // std::abs of a complex value is its magnitude, so the peak covers real and imaginary parts
  // together.
  for (const auto& v : x) peak = std::max(peak, std::abs(v));
  return peak;
}

std::vector<float> Table(uint32_t order) {
  // Order 1 gives 4 points and order 8 gives 512, doubling with each step.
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
    const auto expected = DirectDft(re, im);
    const auto table = Table(order);
    ComplexFft(order, re.data(), im.data(), table.data());
    // An absolute bound shared by all bins: with a peak of 20 each part may be off by 0.0002,
    // however small the bin itself is.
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
  std::fill(re.begin(), re.end(), 0.0f);
  std::fill(im.begin(), im.end(), 0.0f);
  re[1] = 1.0f;
  ComplexFft(order, re.data(), im.data(), table.data());
  for (uint32_t k = 0; k < n; ++k) {
    // The impulse at 1 picks out one factor per bin, so a wrong sign or order of the outputs shows
    // directly: at k = 64 the expected value is 0 - 1i.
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
    // The larger peak bounds both spectra, since two signals sent through one transform share its
    // rounding error.
    const double tolerance = 1e-5 * std::max(Peak(spectrumX), Peak(spectrumY));
    std::vector<float> p(n, 0.0f), q(n, 0.0f);
    const auto table = Table(order);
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
    // The second and third rows hold the cosine and sine of three times the first row's angle. For
    // order 7 and i = 32 that is 45 degrees in the first row and 135 in the others.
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
  for (uint32_t i = 0; i < 128; ++i) {
    const double a = 2.0 * kPi * i / 512.0;
    // These rows continue past the order-7 part with steps of 2 pi / 512. At i = 0 the sine is 0
    // and the cosine 1, so all three start at 0.5.
    EXPECT_NEAR(real[192 + i], 0.5 * std::cos(a), 2e-7);
    EXPECT_NEAR(real[320 + i], 0.5 * (1.0 - std::sin(a)), 2e-7);
    EXPECT_NEAR(real[448 + i], 0.5 * (1.0 + std::sin(a)), 2e-7);
  }
  EXPECT_EQ(real[192], 0.5f);
  EXPECT_EQ(real[320], 0.5f);
}

TEST(FrameWindow, SpotValuesSymmetryAndUnitSum) {
  EXPECT_EQ(kFrameWindow[0], 0.0f);
  EXPECT_EQ(kFrameWindow[64], 0.00390625f);
  EXPECT_EQ(kFrameWindow[192], 0.00390625f);
  EXPECT_EQ(kFrameWindow[128], 0.0078125f);
  double sum = 0.0;
  for (uint32_t n = 0; n < 256; ++n) {
    sum += kFrameWindow[n];
    if (n > 0) {
      EXPECT_EQ(kFrameWindow[n], kFrameWindow[256 - n]) << n;
    }
    // With the symmetry checked above, this makes element 128 the peak.
    EXPECT_LE(kFrameWindow[n], kFrameWindow[128]);
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
}

TEST(FirstDifference, UsesAndUpdatesTheCarriedSample) {
  float frame[256], diff[256];
  for (int n = 0; n < 256; ++n) frame[n] = static_cast<float>(n * n);
  float carried = 5.0f;
  FirstDifference(frame, diff, &carried);
  // The first output is frame[0] minus the carried sample, 0 - 5; the carried value is then
  // replaced by the frame's last sample, ready for the next call.
  EXPECT_EQ(diff[0], -5.0f);
  for (int n = 1; n < 256; ++n) ASSERT_EQ(diff[n], static_cast<float>(2 * n - 1));
  EXPECT_EQ(carried, frame[255]);
}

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
  // The starting values include one equal to the frame's level and one far from it. With 1000 the
  // first difference is -999.25, which must still leave no trace in the spectrum.
  for (float carriedStart : {0.0f, c, -3.0f, 1000.0f}) {
    SCOPED_TRACE(carriedStart);
    float carried = carriedStart;
    float spectrum[128], diff[128];
    fe.Run(frame, &carried, spectrum, diff);
    EXPECT_EQ(carried, c);
    EXPECT_NEAR(spectrum[0], 4.0f * c * c, 1e-5);
    // Half the amplitude of bin 0 means a quarter of its power: 2.25 / 4 = 0.5625 for c = 0.75.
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
    // The zero for n = 0 stands in for frame[0] - carried, which the window's first weight of 0
    // removes anyway.
    wd[n] = (n == 0 ? 0.0f : frame[n] - frame[n - 1]) * kFrameWindow[n];
  }
  const auto x = DirectDft(wx, zeros);
  const auto d = DirectDft(wd, zeros);
  double peakX = 0.0, peakD = 0.0;
  for (int k = 0; k < 128; ++k) {
    // Each spectrum gets its own peak, so a weaker difference spectrum is not judged by the looser
    // bound of the frame's. The peaks cover only the 128 bins that are output.
    peakX = std::max(peakX, 4.0 * std::norm(x[k]));
    peakD = std::max(peakD, 4.0 * std::norm(d[k]));
  }
  for (int k = 0; k < 128; ++k) {
    ASSERT_NEAR(spectrum[k], 4.0 * std::norm(x[k]), 1e-5 * peakX) << k;
    ASSERT_NEAR(diffSpectrum[k], 4.0 * std::norm(d[k]), 1e-5 * peakD) << k;
  }
}

}  // namespace
