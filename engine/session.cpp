#include "engine/session.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "engine/extractor.h"
#include "format/format.h"
#include "engine/frame_driver.h"
#include "engine/resampler.h"
#include "spectral/front_end.h"

namespace {

constexpr uint32_t kBitsPerSample = 16;
// The end-of-stream silence fills the input up to a multiple of this many
// values and adds as many again.
constexpr uint32_t kPadQuantum = 16384;
// The most block data whose packed output (320 bytes a block) fits 32 bits.
constexpr uint64_t kMaxBlockData = UINT32_MAX / kPackedBlockBytes * kBlockBytes;

bool FitsIn32(uint64_t size) { return size <= UINT32_MAX; }

// Stores one feature block, starting a new chunk when the last one is full.
// The packed output of every stored block must still be expressible in 32 bits.
int32_t StoreBlock(ExtractorSession* s, const FeatureBlock& block) {
  const uint64_t needed = static_cast<uint64_t>(s->blockDataSize) + kBlockBytes;
  if (needed > kMaxBlockData) return kEngineSizeOverflow;
  const uint32_t index = s->blockDataSize / kBlockBytes;
  const uint32_t slot = index % kChunkBlocks;
  if (slot == 0) {
    auto* chunk = static_cast<BlockChunk*>(std::malloc(sizeof(BlockChunk)));
    if (chunk == nullptr) return kEngineNoMemory;
    chunk->next = nullptr;
    if (s->lastChunk != nullptr) {
      s->lastChunk->next = chunk;
    } else {
      s->firstChunk = chunk;
    }
    s->lastChunk = chunk;
  }
  std::memcpy(s->lastChunk->values + static_cast<size_t>(slot) * kBlockBytes, block.values,
              kBlockBytes);
  s->blockDataSize = static_cast<uint32_t>(needed);
  return kEngineOk;
}

void ReleaseSession(ExtractorSession* s) {
  if (s == nullptr) return;
  ReleaseAnalysisCore(s->core);
  for (BlockChunk* chunk = s->firstChunk; chunk != nullptr;) {
    BlockChunk* next = chunk->next;
    std::free(chunk);
    chunk = next;
  }
  std::free(s);
}

// Bytes of one input value of a sample kind, 0 for an unknown kind.
uint32_t BytesPerValue(int32_t inputKind) {
  if (inputKind == kInputInt16) return 2;
  if (inputKind == kInputFloat32) return 4;
  return 0;
}

// Where the values of a write come from: the host's buffer, or the silence
// appended at the end of the stream (bytes null).
struct InputValues {
  const uint8_t* bytes;
  uint32_t bytesPerValue;  // 2 for 16-bit samples, 4 for floats
};

// Mixes, resamples and slices `frames` interleaved frames; every full slice
// goes to the frame driver and every completed block into the block data.
int32_t Ingest(ExtractorSession* s, const InputValues& in, uint32_t frames) {
  uint64_t remaining = static_cast<uint64_t>(frames) * kAnalysisRate / s->sampleRate;
  uint64_t position = 0;  // frames of the buffer consumed so far
  int32_t result = kEngineOk;
  while (remaining > 0) {
    const uint32_t room = kHop - s->sliceFill;
    const uint32_t n = remaining < room ? static_cast<uint32_t>(remaining) : room;
    const uint32_t consumed = ResamplerInputFrames(n, s->sampleRate);
    ResampleFrames(in.bytes, in.bytesPerValue, position, s->channels, s->resamplerState,
                   s->sliceBuffer + s->sliceFill, n, s->sampleRate, s->simd);
    position += consumed;
    s->sliceFill += n;
    remaining -= n;
    // The next slice's frames are fetched while this one is analysed.
    PrefetchFrames(in.bytes, in.bytesPerValue, position, s->channels,
                   static_cast<uint32_t>(remaining < kHop ? remaining : kHop), s->sampleRate);
    if (s->sliceFill == kHop) {
      s->sliceFill = 0;
      FeatureBlock block;
      SliceStatus status;
      result = RunSlice(s->core, s->sliceBuffer, &block, &status, s->simd, &s->heldFrames);
      if (result == kEngineOk && status.blockReady) {
        result = StoreBlock(s, block);
        if (result != kEngineOk) return result;
      }
    }
  }
  return result;
}

// The checks every write passes, then the values of byteCount bytes
// (silence when in.bytes is null) ingested as one buffer.
int32_t WriteValues(FeatureExtractor* extractor, const void* buffer, bool silence,
                    uint32_t byteCount) {
  if (extractor == nullptr || extractor->session == nullptr) return kEngineNoCore;
  ExtractorSession* s = extractor->session;
  if (s->core == nullptr) return kEngineNoCore;
  const uint32_t bytesPerValue = BytesPerValue(s->inputKind);
  if (bytesPerValue == 0) return kEngineBadKind;
  if (s->channels == 0) return kEngineNoChannels;
  const uint32_t v = byteCount / bytesPerValue;  // a partial last value is ignored
  if (v > 0 && buffer == nullptr && !silence) return kEngineNoBuffer;
  const InputValues in{silence ? nullptr : static_cast<const uint8_t*>(buffer), bytesPerValue};
  const int32_t result = Ingest(s, in, v / s->channels);
  s->inputValueCount += v;
  return result;
}

}  // namespace

namespace {
// The core is placed, a few bytes into its allocation, so that the tempo
// filter ring starts on a 32-byte boundary: its rows are read and written in
// 256-bit vectors every frame, and a misplaced ring splits half of those
// accesses across cache lines. The allocation's own address is kept in the
// bytes just before the core, for ReleaseAnalysisCore.
constexpr uintptr_t kCorePlacement = 32;
constexpr uintptr_t kCoreResidue =
    (kCorePlacement - offsetof(AnalysisCore, rhythm.tempoFilterRing) % kCorePlacement) %
    kCorePlacement;
constexpr size_t kCoreAllocation = sizeof(AnalysisCore) + sizeof(void*) + kCorePlacement - 1;

void* AllocationOf(const AnalysisCore* core) {
  void* raw = nullptr;
  std::memcpy(&raw, reinterpret_cast<const uint8_t*>(core) - sizeof raw, sizeof raw);
  return raw;
}
}  // namespace

int32_t CreateAnalysisCore(AnalysisCore** out) {
  *out = nullptr;
  void* raw = std::calloc(1, kCoreAllocation);
  if (raw == nullptr) return kEngineNoMemory;
  const uintptr_t least = reinterpret_cast<uintptr_t>(raw) + sizeof raw;
  const uintptr_t at = least + (kCoreResidue - least % kCorePlacement + kCorePlacement) %
                                   kCorePlacement;
  std::memcpy(reinterpret_cast<void*>(at - sizeof raw), &raw, sizeof raw);
  auto* core = reinterpret_cast<AnalysisCore*>(at);
  core->driver.gainEnvelope = 1.0f;
  // The internal format is always mono 11025 Hz float, so kEngineBadInternalFormat
  // cannot arise here.
  core->driver.frameFill = kHop;  // the first frame starts with 128 zeros
  BuildFftTable(7, core->fftTable7);
  BuildFftTable(8, core->fftTable8);
  BuildRealFftTable(core->realFftTable);
  *out = core;
  return kEngineOk;
}

void ReleaseAnalysisCore(AnalysisCore* core) {
  if (core != nullptr) std::free(AllocationOf(core));
}

const uint8_t* StoredBlock(const ExtractorSession* s, uint32_t b) {
  const BlockChunk* chunk = s->firstChunk;
  for (uint32_t i = b / kChunkBlocks; i > 0; --i) chunk = chunk->next;
  return chunk->values + static_cast<size_t>(b % kChunkBlocks) * kBlockBytes;
}

FeatureExtractor* CreateExtractor(uint32_t sampleRate, int32_t inputKind, uint32_t channels,
                                  uint32_t bitsPerSample, int32_t* error) {
  int32_t scratch = kEngineOk;
  if (error == nullptr) error = &scratch;
  auto* extractor = static_cast<FeatureExtractor*>(std::calloc(1, sizeof(FeatureExtractor)));
  if (extractor == nullptr) {
    *error = kEngineNoMemory;
    return nullptr;
  }
  auto* s = static_cast<ExtractorSession*>(std::calloc(1, sizeof(ExtractorSession)));
  if (s == nullptr) {
    *error = kEngineNoMemory;
    return extractor;
  }
  extractor->session = s;
  if (inputKind == 0 || !IsModuleRate(sampleRate) || bitsPerSample != kBitsPerSample) {
    *error = kEngineBadFormat;
    return extractor;
  }
  s->channels = channels;
  s->sampleRate = sampleRate;
  s->bitsPerSample = kBitsPerSample;
  s->inputKind = inputKind;
  s->simd = DetectSimdLevel();
  *error = CreateAnalysisCore(&s->core);
  return extractor;
}

void DestroyExtractor(FeatureExtractor* extractor) {
  if (extractor == nullptr) return;
  ReleaseSession(extractor->session);
  std::free(extractor);
}

int32_t WriteAudio(FeatureExtractor* extractor, const void* buffer, uint32_t byteCount) {
  return WriteValues(extractor, buffer, false, byteCount);
}

int32_t FinishStream(FeatureExtractor* extractor) {
  if (extractor == nullptr || extractor->session == nullptr) return kEngineNoCore;
  ExtractorSession* s = extractor->session;
  if (s->core == nullptr) return kEngineNoCore;
  const uint32_t bytesPerValue = BytesPerValue(s->inputKind);
  if (bytesPerValue == 0) return kEngineBadKind;
  if (s->channels == 0) return kEngineNoChannels;
  // The count wraps at 2^32, a multiple of 16384, so the pad stays exact.
  const double count = static_cast<double>(s->inputValueCount);
  const double u = std::ceil(std::ceil(count / 128.0) / 128.0);
  const uint64_t padValues = static_cast<uint64_t>(kPadQuantum * u - count + kPadQuantum);
  const uint64_t padBytes =
      padValues * (s->sampleRate / kAnalysisRate) * s->channels * bytesPerValue;
  // The silence is one write of padBytes zero bytes, made in chunks like any
  // other write; the byte count of a write is 32 bits.
  if (!FitsIn32(padBytes)) return kEngineSizeOverflow;
  return WriteValues(extractor, nullptr, true, static_cast<uint32_t>(padBytes));
}
