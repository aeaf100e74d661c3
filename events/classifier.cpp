// Event features and the two-class Gaussian model that classifies events.
#include <cmath>
#include <cstdint>

#include "engine/numeric.h"
#include "events/event_steps.h"

namespace {
// Class means of the four event features.
constexpr float kClassMean[2][kEventFeatures] = {
    {0.9131212f, -1.9518156f, 5.9425383f, 3.7997518f},
    {1.478405f, -0.65427893f, 6.7708178f, 3.2847743f},
};
// Constant terms of the class log-likelihoods.
constexpr float kClassConstant[2] = {1.3298769f, 0.49147713f};
// Inverse covariance matrices, rows in feature order.
constexpr float kInverseCovariance[2][kEventFeatures][kEventFeatures] = {
    {{15.796684f, -5.363808f, 2.4302454f, -4.2079973f},
     {-5.363808f, 4.5777245f, 0.043674026f, 0.37841192f},
     {2.4302454f, 0.043674026f, 2.2388096f, -1.5139698f},
     {-4.2079973f, 0.37841192f, -1.5139698f, 2.5267057f}},
    {{1.5198753f, -1.0099708f, 0.96559006f, -2.5458503f},
     {-1.0099708f, 3.0634563f, -0.19427603f, 1.7703103f},
     {0.96559006f, -0.19427603f, 2.394645f, -2.957426f},
     {-2.5458503f, 1.7703103f, -2.957426f, 7.079935f}},
};
// Divisors of duration, slope, pre-attack level and level ratio.
constexpr float kFeatureScale[kEventFeatures] = {19.735338f, 0.020927936f, 0.07071225f,
                                                 0.18700564f};
// Replaces a range of zero, so a flat curve never divides by zero; its slope still comes out as 0.
constexpr float kFlatRange = 2.220446049250313e-16f;  // 2^-52
constexpr double kSmallestProbability = 0.000001;

// Both ends count, hence the to + 1 and the + 1 in the divisor: from 2 to 4 averages three values.
// Needs from <= to.
float MeanOver(const float* v, uint32_t from, uint32_t to) {
  return SumRange(v, from, to + 1) / static_cast<float>(to - from + 1);
}
}  // namespace

// Slope and the two mean levels are divided by the curve's range over first..last, so the features
// depend on its shape rather than its loudness. Indices are inclusive.
void EventFeatures(const float* v, uint32_t first, uint32_t start, uint32_t end, uint32_t last,
                   float* features) {
  float high = v[first];
  float low = v[first];
  for (uint32_t i = first + 1; i <= last; ++i) {
    if (v[i] >= high) high = v[i];
    if (v[i] < low) low = v[i];
  }
  float range = high - low;
  if (range == 0.0f) range = kFlatRange;
  const float duration = static_cast<float>(end) - static_cast<float>(start);
  float slope = v[end] - v[start];
  // With start equal to end the difference is already 0, and dividing by the zero duration would
  // give NaN.
  if (start != end) slope = slope / duration;
  slope = slope / range;
  const float pre = MeanOver(v, first, start) / range;
  const float body = MeanOver(v, start, end) / range;
  const float ratio = body == 0.0f ? 0.0f : pre / body;
  // Scaling puts the features in the units of kClassMean: a duration of 20 becomes 20 / 19.735338,
  // about 1.013.
  features[0] = duration / kFeatureScale[0];
  features[1] = slope / kFeatureScale[1];
  features[2] = pre / kFeatureScale[2];
  features[3] = ratio / kFeatureScale[3];
}

// Each class gets exp(constant - 0.5 * delta' * inverse covariance * delta), and the two results
// are then divided by their sum.
void ClassifyEvent(const float* features, float* p1, float* p2) {
  float likelihood[2];
  for (uint32_t k = 0; k < 2; ++k) {
    float delta[kEventFeatures];
    for (uint32_t i = 0; i < kEventFeatures; ++i) delta[i] = features[i] - kClassMean[k][i];
    float q = 0.0f;
    for (uint32_t i = 0; i < kEventFeatures; ++i) {
      float dot = 0.0f;
      for (uint32_t j = 0; j < kEventFeatures; ++j) dot += kInverseCovariance[k][i][j] * delta[j];
      q += dot * delta[i] * -0.5f;
    }
    likelihood[k] = static_cast<float>(std::exp(static_cast<double>(q + kClassConstant[k])));
  }
  // The tiny term matters when both exponentials underflow: the probabilities become 0 instead of
  // NaN, and DecideEventClass then reports class 0.
  const float total = likelihood[0] + likelihood[1] + 1e-20f;
  *p1 = likelihood[0] / total;
  *p2 = likelihood[1] / total;
}

// Class 1 wins ties. Class 0 means that both probabilities fell below the smallest one counted,
// and it returns before the division by larger.
EventDecision DecideEventClass(float p1, float p2) {
  if (static_cast<double>(p1) < kSmallestProbability) p1 = 0.0f;
  if (static_cast<double>(p2) < kSmallestProbability) p2 = 0.0f;
  const float larger = p1 < p2 ? p2 : p1;
  const float smaller = p1 < p2 ? p1 : p2;
  EventDecision decision{p1 < p2 ? 2u : 1u, 1.0f, p1};
  if (larger == 0.0f) {
    decision.eventClass = 0;
    return decision;
  }
  // Equals smaller / larger, so near 0 is a clear decision and 1 a tie: 0.8 against 0.2 gives 1 -
  // 0.6 / 0.8 = 0.25.
  decision.ratio = 1.0f - (larger - smaller) / larger;
  return decision;
}
