#include "plugin/instance.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "engine/extractor.h"
#include "engine/packing.h"
#include "plugin/document.h"
#include "plugin/tick.h"
#include "plugin/work_order.h"

namespace {

// The instance never sets a message: the text is always left empty.
void FillInfo(brenn_result_info* info, int32_t code, int32_t detail) {
  if (info == nullptr) return;
  info->code = code;
  info->detail = detail;
  info->text[0] = '\0';
}

}  // namespace

uint32_t FramesToMs(uint32_t frames, int32_t sampleRate) {
  if (sampleRate == 0) return 0;
  // Narrowing to float leaves 24 significant bits, so above 16777216 ms not every whole
  // millisecond can be represented. For example, 1000 frames at 44100 Hz give about 22.68, then
  // 23.18 after adding one half, and the conversion cuts that to 23.
  const float ms = static_cast<float>(static_cast<double>(frames) / sampleRate * 1000.0);
  const double rounded = static_cast<double>(ms) + 0.5;
  // Outside the 32-bit range (or not a number) the conversion would be undefined.
  if (!(rounded >= 0.0)) return 0;
  // 2^32 is the first value that no longer fits, so longer durations saturate instead of wrapping.
  if (rounded >= 4294967296.0) return UINT32_MAX;
  return static_cast<uint32_t>(rounded);
}

SigGenInstance::SigGenInstance(int32_t channels, int32_t sampleRate, int32_t bitsPerSample)
    : channels_(channels),
      sampleRate_(sampleRate),
      bitsPerSample_(bitsPerSample),
      creationTick_(TickCountMs()) {}

SigGenInstance::~SigGenInstance() {
  if (workOrder_ != nullptr) workorder::ForgetInstance(workOrder_);
  ReleaseFingerprintDocument(&document_);
}

void SigGenInstance::AttachWorkOrder(brenn_work_order* record) {
  if (workOrder_ != nullptr && workOrder_ != record) workorder::ForgetInstance(workOrder_);
  workOrder_ = record;
}

BrennPlugin::BrennPlugin(int32_t channels, int32_t sampleRate, int32_t bitsPerSample)
    : SigGenInstance(channels, sampleRate, bitsPerSample) {
  const uint32_t start = TickCountMs();
  int32_t code = kEngineOk;
  extractor_ = CreateExtractor(static_cast<uint32_t>(sampleRate), kInputInt16,
                               static_cast<uint32_t>(channels),
                               static_cast<uint32_t>(bitsPerSample), &code);
  // The difference is kept modulo 2^32, so a tick count that wraps during the call still gives the
  // right time: from 4294967290 to 4 is 10 ms.
  computationTime_ += TickCountMs() - start;
  engineCode_ = code;
  // Must be taken before a refused extractor is destroyed below. Otherwise a refused format would
  // look like a failed allocation to CreateSigGen, which reports the two with different codes.
  extractorNotAllocated_ = extractor_ == nullptr;
  if (code != kEngineOk && extractor_ != nullptr) {
    DestroyExtractor(extractor_);
    extractor_ = nullptr;
  }
}

BrennPlugin::~BrennPlugin() {
  if (extractor_ != nullptr) DestroyExtractor(extractor_);
}

int32_t BrennPlugin::WriteAudio(const void* samples, uint32_t byteCount, brenn_result_info* info) {
  if (extractor_ == nullptr) {
    FillInfo(info, BRENN_RESULT_BAD_ARGUMENT, 0);
    return BRENN_RESULT_BAD_ARGUMENT;
  }
  int32_t engine = kEngineOk;
  int32_t result;
  if (samples != nullptr || byteCount != 0) {
    // Writes are short and many: their times are read on the coarse clock.
    const uint32_t start = CoarseTickCountMs();
    engine = ::WriteAudio(extractor_, samples, byteCount);
    computationTime_ += CoarseTickCountMs() - start;
    result = engine != kEngineOk ? BRENN_RESULT_ENGINE_ERROR : BRENN_RESULT_OK;
    // Only the frames of a write the engine took count towards the duration.
    const uint64_t frameBytes = uint64_t{static_cast<uint32_t>(channels_)} *
                                static_cast<uint32_t>(bitsPerSample_ / 8);
    if (engine == kEngineOk && frameBytes != 0) {
      framesWritten_ += static_cast<uint32_t>(byteCount / frameBytes);
    }
  } else {
    const uint32_t start = TickCountMs();
    engine = FinishStream(extractor_);
    computationTime_ += TickCountMs() - start;
    if (engine != kEngineOk) {
      result = BRENN_RESULT_ENGINE_ERROR;
    } else {
      result = OutputSize(extractor_) != 0 ? BRENN_RESULT_FINGERPRINT_READY
                                           : BRENN_RESULT_NO_FINGERPRINT;
    }
    if (totalTime_ == 0) totalTime_ = TickCountMs() - creationTick_;
  }
  FillInfo(info, result, engine);
  return result;
}

namespace {

static_assert(kPayloadPiece % kPackedBlockBytes == 0, "pieces of the payload are whole blocks");

// The payload of the instance's document: the extractor's packed blocks,
// packed as each piece is asked for.
bool ReadPackedBlocks(const void* extractor, uint32_t offset, uint32_t n, uint8_t* out) {
  // Offsets and lengths arrive in bytes and are turned into block numbers: with 320-byte blocks,
  // offset 960 and n 640 ask for 2 blocks from block 3 on.
  return PackOutputBlocks(static_cast<const FeatureExtractor*>(extractor),
                          offset / kPackedBlockBytes, n / kPackedBlockBytes, out) == kEngineOk;
}

}  // namespace

// Fixes the document once, with the blocks there are: later calls keep it,
// and later audio no longer changes it. Nothing but the text around the
// payload is allocated; the blocks stay in the extractor until the instance
// is destroyed.
int32_t BrennPlugin::FixDocument() {
  if (document_.around != nullptr) return BRENN_RESULT_OK;
  const uint32_t size = extractor_ != nullptr ? OutputSize(extractor_) : 0;
  if (size == 0) return BRENN_RESULT_NO_FINGERPRINT;
  DocumentInputs inputs;
  inputs.payloadSize = size;
  inputs.offsetMs = FramesToMs(offsetFrames_, sampleRate_);
  inputs.durationMs = FramesToMs(framesWritten_, sampleRate_);
  // Times of 2^31 ms or more read as negative.
  // The writes' coarse reads may add up to a few ms more than the whole time.
  const uint32_t computation =
      totalTime_ != 0 && computationTime_ > totalTime_ ? totalTime_ : computationTime_;
  inputs.computationMs = static_cast<int32_t>(computation);
  inputs.totalMs = static_cast<int32_t>(totalTime_);
  inputs.channels = static_cast<uint32_t>(channels_);
  inputs.sampleRate = static_cast<uint32_t>(sampleRate_);
  inputs.bitsPerSample = static_cast<uint32_t>(bitsPerSample_);
  inputs.workOrderId = workOrder_ != nullptr ? workOrder_->identifier : nullptr;
  return MakeFingerprintDocument(inputs, &document_) ? BRENN_RESULT_OK : BRENN_RESULT_NO_MEMORY;
}

int32_t BrennPlugin::GetFingerprintSize(uint32_t* length, brenn_result_info* info) {
  int32_t result = FixDocument();
  if (result == BRENN_RESULT_OK) {
    if (length != nullptr) {
      *length = document_.textLength;
    } else {
      result = BRENN_RESULT_BAD_ARGUMENT;
    }
  }
  FillInfo(info, result, 0);
  return result;
}

int32_t BrennPlugin::GetFingerprint(char* destination, uint32_t length, brenn_result_info* info) {
  int32_t result = FixDocument();
  if (result == BRENN_RESULT_OK && (destination == nullptr || length < document_.textLength)) {
    result = BRENN_RESULT_BAD_ARGUMENT;
  }
  if (result == BRENN_RESULT_OK &&
      !WriteFingerprintDocument(document_, DocumentPayload{&ReadPackedBlocks, extractor_},
                                destination)) {
    result = BRENN_RESULT_NO_FINGERPRINT;
  }
  FillInfo(info, result, 0);
  return result;
}

namespace siggen {

int32_t CreateSigGen(int32_t channels, int32_t sampleRate, int32_t bitsPerSample,
                     int32_t /*reserved*/, void** instance, brenn_result_info* info) {
  if (instance == nullptr) {
    FillInfo(info, BRENN_RESULT_BAD_ARGUMENT, 0);
    return BRENN_RESULT_BAD_ARGUMENT;
  }
  void* memory = std::malloc(sizeof(BrennPlugin));
  BrennPlugin* plugin =
      memory != nullptr ? new (memory) BrennPlugin(channels, sampleRate, bitsPerSample) : nullptr;
  int32_t result = BRENN_RESULT_OK;
  int32_t detail = 0;
  if (plugin == nullptr) {
    result = BRENN_RESULT_NO_MEMORY;
  } else if (plugin->ExtractorNotAllocated()) {
    // Out of memory before the engine could look at the format.
    result = BRENN_RESULT_NO_MEMORY;
    detail = plugin->EngineCode();
  } else if (plugin->EngineCode() != kEngineOk) {
    result = BRENN_RESULT_ENGINE_REFUSED;
    detail = plugin->EngineCode();
  }
  *instance = static_cast<SigGenInstance*>(plugin);
  FillInfo(info, result, detail);
  if (result != BRENN_RESULT_OK) {
    delete plugin;
    *instance = nullptr;
  }
  return result;
}

int32_t DestroySigGen(void** instance, brenn_result_info* info) {
  if (instance == nullptr || *instance == nullptr) return BRENN_RESULT_BAD_ARGUMENT;
  FillInfo(info, BRENN_RESULT_OK, 0);
  delete static_cast<SigGenInstance*>(*instance);
  *instance = nullptr;
  return BRENN_RESULT_OK;
}

// A null instance returns 7 at once and leaves the brenn_result_info untouched.
int32_t WriteAudio(void* instance, const void* samples, uint32_t byteCount,
                   brenn_result_info* info) {
  if (instance == nullptr) return BRENN_RESULT_BAD_ARGUMENT;
  return static_cast<SigGenInstance*>(instance)->WriteAudio(samples, byteCount, info);
}

int32_t GetFingerprintSize(void* instance, uint32_t* length, brenn_result_info* info) {
  if (instance == nullptr) return BRENN_RESULT_BAD_ARGUMENT;
  return static_cast<SigGenInstance*>(instance)->GetFingerprintSize(length, info);
}

int32_t GetFingerprint(void* instance, char* destination, uint32_t length,
                       brenn_result_info* info) {
  if (instance == nullptr) return BRENN_RESULT_BAD_ARGUMENT;
  return static_cast<SigGenInstance*>(instance)->GetFingerprint(destination, length, info);
}

const char* GetDescription() { return "Brenn Feature Extractor"; }
const char* GetAlgorithmName() { return kAlgorithmName; }
const char* GetAlgorithmVersion() { return kAlgorithmVersion; }

}  // namespace siggen
