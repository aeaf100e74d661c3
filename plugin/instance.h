// Signature-generator instances: one per stretch of audio the host
// fingerprints. The host holds them as opaque pointers and reaches them only
// through the "siggen" table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>  // placement new only

#include "include/brenn/module_interface.h"
#include "plugin/document.h"

struct FeatureExtractor;
struct brenn_work_order;

class SigGenInstance {
 public:
  SigGenInstance(int32_t channels, int32_t sampleRate, int32_t bitsPerSample);
  SigGenInstance(const SigGenInstance&) = delete;
  SigGenInstance& operator=(const SigGenInstance&) = delete;

  // The host's operations, in the order of the instance interface.
  virtual int32_t GetFingerprint(char* destination, uint32_t length, brenn_result_info* info) = 0;
  virtual int32_t GetFingerprintSize(uint32_t* length, brenn_result_info* info) = 0;
  virtual int32_t WriteAudio(const void* samples, uint32_t byteCount, brenn_result_info* info) = 0;
  // Frees the document; an attached work order stays the host's and is
  // detached, so freeing it later touches nothing of this one.
  virtual ~SigGenInstance();

  // The record whose identifier the document carries; it replaces (and
  // detaches) any record attached before.
  void AttachWorkOrder(brenn_work_order* record);
  // Called when the host frees a record: the instance forgets it.
  void DetachWorkOrder(const brenn_work_order* record) {
    if (workOrder_ == record) workOrder_ = nullptr;
  }

  // Instances live in malloc'd memory (placement new in CreateSigGen): the
  // module uses no allocation of the C++ runtime.
  static void operator delete(void* p) noexcept { std::free(p); }

 protected:
  // The document, fixed by the first query that found blocks (around null
  // before); its payload is the first payloadSize / 320 packed blocks.
  FingerprintDocument document_ = {};
  int32_t channels_;
  int32_t sampleRate_;
  int32_t bitsPerSample_;
  brenn_work_order* workOrder_ = nullptr;  // owned by the host; detached when freed
  uint32_t creationTick_;
  uint32_t computationTime_ = 0;    // ms inside the engine
  uint32_t totalTime_ = 0;          // ms from creation to the first end of stream
  uint32_t framesWritten_ = 0;
  uint32_t offsetFrames_ = 0;       // start offset of the audio; always 0 here
};

class BrennPlugin final : public SigGenInstance {
 public:
  BrennPlugin(int32_t channels, int32_t sampleRate, int32_t bitsPerSample);
  ~BrennPlugin() override;

  int32_t GetFingerprint(char* destination, uint32_t length, brenn_result_info* info) override;
  int32_t GetFingerprintSize(uint32_t* length, brenn_result_info* info) override;
  int32_t WriteAudio(const void* samples, uint32_t byteCount, brenn_result_info* info) override;

  // Outcome of creating the extractor: the engine's code, and whether the
  // engine object itself could not be allocated.
  int32_t EngineCode() const { return engineCode_; }
  bool ExtractorNotAllocated() const { return extractorNotAllocated_; }

 private:
  int32_t FixDocument();

  FeatureExtractor* extractor_ = nullptr;
  int32_t engineCode_ = 0;
  bool extractorNotAllocated_ = false;
};

// Milliseconds for frames at rate, rounded to the nearest whole millisecond
// (0 when the rate is 0).
uint32_t FramesToMs(uint32_t frames, int32_t sampleRate);

namespace siggen {

// The functions of the "siggen" table.
int32_t CreateSigGen(int32_t channels, int32_t sampleRate, int32_t bitsPerSample, int32_t reserved,
                     void** instance, brenn_result_info* info);
int32_t DestroySigGen(void** instance, brenn_result_info* info);
int32_t WriteAudio(void* instance, const void* samples, uint32_t byteCount,
                   brenn_result_info* info);
int32_t GetFingerprintSize(void* instance, uint32_t* length, brenn_result_info* info);
int32_t GetFingerprint(void* instance, char* destination, uint32_t length, brenn_result_info* info);
const char* GetDescription();
const char* GetAlgorithmName();
const char* GetAlgorithmVersion();

}  // namespace siggen
