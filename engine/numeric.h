// Small statistics over single-precision arrays shared by the feature modules.
// Every accumulation runs in index order with one rounding per operation.
#pragma once

#include <cstdint>

float SumRange(const float* values, uint32_t start, uint32_t end);
// n >= 2; divisor n - 1.
float SampleVariance(const float* values, uint32_t n);
// n <= 640; the caller's array is left unchanged.
float MedianOf(const float* values, uint32_t n);
float RmsOfTwelve(const float* values);
