// What every check of an exact replacement shares: the 2^32 float inputs in
// threaded slices, bit comparison and one report line per check.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace mathcheck {


inline constexpr uint32_t kThreads = 4;
inline constexpr uint32_t kChunk = 4096;

inline float FloatOf(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

template <typename T>
bool SameBits(T a, T b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

struct Result {
  uint64_t differences = 0;
  uint32_t first = 0;  // the first input that differs
};

// Runs check(first, count, &result) over the 2^32 inputs in kThreads slices.
template <typename Check>
Result OverAllFloats(Check check) {
  std::vector<Result> results(kThreads);
  std::vector<std::thread> threads;
  const uint64_t slice = (uint64_t{1} << 32) / kThreads;
  for (uint32_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t start = t * slice; start < (t + 1) * slice; start += kChunk) {
        check(static_cast<uint32_t>(start), &results[t]);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  Result all;
  for (const Result& r : results) {
    if (r.differences > 0 && all.differences == 0) all.first = r.first;
    all.differences += r.differences;
  }
  return all;
}

inline void Note(Result* r, uint32_t bits) {
  if (r->differences++ == 0) r->first = bits;
}

inline bool Report(const char* name, const Result& r,
            const char* success = "identical for all 2^32 inputs") {
  if (r.differences == 0) {
    std::printf("%-52s %s\n", name, success);
    return true;
  }
  std::printf("%-52s %llu inputs differ, the first 0x%08x\n", name,
              static_cast<unsigned long long>(r.differences), r.first);
  return false;
}

}  // namespace mathcheck
