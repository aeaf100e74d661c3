// Synthetic fingerprints with the value statistics of real ones, for
// libraries larger than the audio at hand (the library tests and
// bench/library_bench.cpp).
//
// Learned from real tracks, per value: the pooled distribution (kept as its
// sorted values, so discrete values stay discrete and skewed ones skewed),
// the share of its variance that lies between tracks rather than within
// one, and the correlation of neighbouring blocks. A synthetic track draws
// a Gaussian level per value, walks a first-order autoregressive Gaussian
// process with that correlation from block to block, and maps the sum
// through the real distribution (a Gaussian copula). Values are drawn
// independently of each other.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "format/feature_block.h"

namespace synthetic {

struct BlockStatistics {
  std::vector<float> sorted[kBlockValues];  // pooled real values
  double betweenShare[kBlockValues] = {};   // variance between tracks / total
  double correlation[kBlockValues] = {};    // of neighbouring blocks within a track
};

inline BlockStatistics Learn(const std::vector<std::vector<FeatureBlock>>& tracks) {
  BlockStatistics s;
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    double sum = 0, sum2 = 0, count = 0, between = 0, lagNum = 0, lagDen = 0;
    std::vector<double> means;
    for (const auto& t : tracks) {
      double m = 0;
      size_t n = 0;
      for (const FeatureBlock& b : t)
        if (std::isfinite(b.values[j])) {
          s.sorted[j].push_back(b.values[j]);
          m += b.values[j];
          ++n;
        }
      if (n == 0) continue;
      m /= double(n);
      means.push_back(m);
      for (size_t i = 0; i < t.size(); ++i) {
        const double x = t[i].values[j];
        if (!std::isfinite(x)) continue;
        sum += x;
        sum2 += x * x;
        count += 1;
        lagDen += (x - m) * (x - m);
        if (i > 0 && std::isfinite(t[i - 1].values[j])) lagNum += (x - m) * (t[i - 1].values[j] - m);
      }
    }
    std::sort(s.sorted[j].begin(), s.sorted[j].end());
    if (s.sorted[j].empty()) s.sorted[j].push_back(0.0f);
    const double mean = count > 0 ? sum / count : 0;
    const double total = count > 0 ? sum2 / count - mean * mean : 0;
    for (double m : means) between += (m - mean) * (m - mean);
    between = means.empty() ? 0 : between / double(means.size());
    s.betweenShare[j] = total > 1e-30 ? std::clamp(between / total, 0.05, 0.9) : 0.5;
    s.correlation[j] = lagDen > 1e-30 ? std::clamp(lagNum / lagDen, 0.0, 0.98) : 0.9;
  }
  return s;
}

// One synthetic track of the given number of blocks.
inline std::vector<FeatureBlock> Track(const BlockStatistics& s, size_t blocks, std::mt19937_64& random) {
  std::normal_distribution<double> normal;
  std::vector<FeatureBlock> out(blocks);
  for (uint32_t j = 0; j < kBlockValues; ++j) {
    const double level = normal(random) * std::sqrt(s.betweenShare[j]);
    const double within = std::sqrt(1.0 - s.betweenShare[j]);
    const double rho = s.correlation[j];
    double walk = normal(random);
    const std::vector<float>& sorted = s.sorted[j];
    for (size_t b = 0; b < blocks; ++b) {
      if (b > 0) walk = rho * walk + std::sqrt(1.0 - rho * rho) * normal(random);
      const double z = level + within * walk;
      const double u = 0.5 * std::erfc(-z / std::sqrt(2.0));
      const size_t k = std::min(sorted.size() - 1, size_t(u * double(sorted.size())));
      out[b].values[j] = sorted[k];
    }
  }
  return out;
}

}  // namespace synthetic
