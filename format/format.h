// The facts of the fingerprint document that the module writes and every
// reader relies on: the algorithm's name and version, the sample rates the
// module accepts and the timing of the feature blocks on the audio. The
// packed block (its size, scrambling and trailer byte) is in
// engine/packing.h. The module and the hosts take these from here only.
#pragma once

#include <cstdint>

#include "format/frame_constants.h"

// The algorithm, as the document's ALG and VERSION and the "siggen" table name it.
inline constexpr char kAlgorithmName[] = "Brenn";
constexpr int kAlgorithmMajor = 3;
constexpr int kAlgorithmMinor = 1;
static_assert(kAlgorithmMajor >= 0 && kAlgorithmMajor <= 9 && kAlgorithmMinor >= 0 &&
                  kAlgorithmMinor <= 9,
              "the version text holds one digit of each");
// "major.minor".
inline constexpr char kAlgorithmVersion[] = {static_cast<char>('0' + kAlgorithmMajor), '.',
                                             static_cast<char>('0' + kAlgorithmMinor), '\0'};

// The input sample rates the module accepts, lowest first; any other rate is
// refused when an instance is created.
inline constexpr uint32_t kModuleRates[8] = {11025, 16000, 22050, 24000,
                                             32000, 44100, 48000, 96000};
constexpr uint32_t kModuleRateCount = 8;

constexpr bool IsModuleRate(uint32_t rate) {
  for (uint32_t r : kModuleRates) {
    if (r == rate) return true;
  }
  return false;
}
static_assert(kModuleRates[0] == kAnalysisRate, "the analysis rate is the lowest accepted rate");

// Block timing on the analysis stream, frame f being the kHop samples from
// kHop * f on. Block i is written once frame kFirstBlockFrame - 1 +
// kFramesPerBlock * i has been analysed; its values describe the kBlockWindow
// oldest frames of the kHistory-frame histories, that is the frames from
// kHistory - 1 to kHistory - kBlockWindow before the newest one.
constexpr double kFrameHopSeconds = static_cast<double>(kHop) / kAnalysisRate;
constexpr double kBlockHopSeconds =
    static_cast<double>(kFramesPerBlock * kHop) / kAnalysisRate;  // 0.743 s
constexpr double kBlockWindowSeconds =
    static_cast<double>(kBlockWindow * kHop) / kAnalysisRate;  // 5.94 s
// The first frame of block 0's window: -256, before the audio began.
constexpr int64_t kFirstWindowFrame =
    static_cast<int64_t>(kFirstBlockFrame) - static_cast<int64_t>(kHistory);

// The first frame of block i's window (64 i - 256).
constexpr int64_t BlockWindowFirstFrame(uint64_t block) {
  return kFirstWindowFrame + static_cast<int64_t>(kFramesPerBlock * block);
}
// Start of the block's analysis window in seconds, clamped at 0 (blocks 0..4
// start at 0, their windows reaching back before the audio).
constexpr double BlockStartSeconds(uint64_t block) {
  const int64_t frame = BlockWindowFirstFrame(block);
  return frame > 0 ? static_cast<double>(frame * kHop) / kAnalysisRate : 0.0;
}
// Centre of the block's analysis window in seconds (the frame its Hann weight
// peaks at, 64 i): 0.743 i s.
constexpr double BlockCentreSeconds(uint64_t block) {
  const int64_t frame = BlockWindowFirstFrame(block) + kBlockWindow / 2;
  return static_cast<double>(frame * kHop) / kAnalysisRate;
}

// Blocks whose windows reach back before the audio began (their first frame
// is negative) depend on where the audio was cut; hosts that compare or
// summarise fingerprints leave them out when enough blocks remain.
constexpr uint32_t kWarmUpBlocks = static_cast<uint32_t>(-kFirstWindowFrame) / kFramesPerBlock;
static_assert(kWarmUpBlocks == 4 && BlockWindowFirstFrame(kWarmUpBlocks) == 0,
              "blocks 0..3 reach back before the audio");
