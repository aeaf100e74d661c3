// The host's view of the module: the exported query function, the table
// slots and the argument lists of the table functions. Shared by the module
// and by every host program.
#pragma once

#include <cstdint>

extern "C" {

struct ResultInfo {
  int32_t code;
  int32_t detail;
  char text[256];
};

// Table slots are pointer-width: 32-bit fields on the 32-bit module.
using TableSlot = uintptr_t;

constexpr uint32_t kBaseTableFields = 7;
constexpr uint32_t kSigGenTableFields = 20;
constexpr uint32_t kWorkOrderTableFields = 21;

// Result codes of the instance operations.
constexpr int32_t kResultOk = 0;
constexpr int32_t kResultFingerprintReady = 1;
constexpr int32_t kResultNoFingerprint = 2;
constexpr int32_t kResultEngineError = 4;
constexpr int32_t kResultEngineRefused = 5;
constexpr int32_t kResultBadArgument = 7;
constexpr int32_t kResultNoMemory = 10;

using QueryInterfaceFn = TableSlot* (*)(const char* name);
using IntOfIntFn = int32_t (*)(int32_t);
using IntFn = int32_t (*)();
using TextFn = const char* (*)();

// "siggen" slots 10..17.
using CreateSigGenFn = int32_t (*)(int32_t channels, int32_t sampleRate, int32_t bitsPerSample,
                                   int32_t reserved, void** instance, ResultInfo* info);
using DestroySigGenFn = int32_t (*)(void** instance, ResultInfo* info);
using WriteAudioFn = int32_t (*)(void* instance, const void* samples, uint32_t byteCount,
                                 ResultInfo* info);
using GetFingerprintSizeFn = int32_t (*)(void* instance, uint32_t* length, ResultInfo* info);
using GetFingerprintFn = int32_t (*)(void* instance, char* destination, uint32_t length,
                                     ResultInfo* info);

// "workorder" slots 12..20.
struct WorkOrderRecord;
using CreateWorkOrderFn = int32_t (*)(WorkOrderRecord** record, void* instance);
using FreeWorkOrderFn = int32_t (*)(WorkOrderRecord* record);
using SetWorkOrderStringsFn = int32_t (*)(WorkOrderRecord* record, const char* s0, const char* s1,
                                          const char* id, const char* s3);
using WorkOrderTextFn = const char* (*)(WorkOrderRecord* record);
using IntOfTwoIntsFn = int32_t (*)(int32_t, int32_t);

enum SigGenSlot : uint32_t {
  kSlotCreateSigGen = 10,
  kSlotDestroySigGen = 11,
  kSlotGetDescription = 12,
  kSlotGetAlgorithmName = 13,
  kSlotGetAlgorithmVersion = 14,
  kSlotWriteAudio = 15,
  kSlotGetFingerprintSize = 16,
  kSlotGetFingerprint = 17,
};

enum WorkOrderSlot : uint32_t {
  kSlotCreateWorkOrder = 12,
  kSlotFreeWorkOrder = 13,
  kSlotSetWorkOrderStrings = 14,
  kSlotGetWorkOrderId = 17,
  kSlotGetWorkOrderString0 = 18,
  kSlotGetWorkOrderString1 = 19,
  kSlotGetWorkOrderString3 = 20,
};

}  // extern "C"
