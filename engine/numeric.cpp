#include "engine/numeric.h"

#include <algorithm>
#include <cmath>

namespace {
constexpr uint32_t kMedianCapacity = 640;
}

float SumRange(const float* values, uint32_t start, uint32_t end) {
  float acc = 0.0f;
  for (uint32_t i = start; i < end; ++i) acc += values[i];
  return acc;
}

float SampleVariance(const float* values, uint32_t n) {
  // The mean needs its own pass first: values 1 and 3 give mean 2, squared deviations summing to
  // 2, and variance 2 / 1 = 2.
  const float mean = SumRange(values, 0, n) / static_cast<float>(n);
  float acc = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    const float d = values[i] - mean;
    acc += d * d;
  }
  return acc / static_cast<float>(n - 1);
}

float MedianOf(const float* values, uint32_t n) {
  if (n == 0) return 0.0f;
  if (n == 1) return values[0];
  if (n == 2) return (values[0] + values[1]) * 0.5f;
  if (n > kMedianCapacity) n = kMedianCapacity;
  float sorted[kMedianCapacity];
  std::copy(values, values + n, sorted);
  // The middle values by selection, which orders only what the median needs.
  // Values that compare equal are the same float but for the sign of zero, so
  // the selection gives the full sort's bits unless a middle value is a zero;
  // with a NaN among the values the sort's order is its own. In those cases
  // the values are sorted as before.
  bool plain = false;
  for (uint32_t i = 0; i < n; ++i) plain |= sorted[i] != sorted[i];
  if (!plain) {
    float* const middle = sorted + n / 2;
    std::nth_element(sorted, middle, sorted + n);
    const float upper = *middle;
    const float lower = n % 2 == 1 ? upper : *std::max_element(sorted, middle);
    if (upper != 0.0f && lower != 0.0f) {
      return n % 2 == 1 ? upper : (lower + upper) * 0.5f;
    }
    std::copy(values, values + n, sorted);
  }
  std::sort(sorted, sorted + n);
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5f;
}

float RmsOfTwelve(const float* values) {
  float acc = 0.0f;
  for (int i = 0; i < 12; ++i) acc += values[i] * values[i];
  return static_cast<float>(std::sqrt(static_cast<double>(acc) / 12.0));
}
