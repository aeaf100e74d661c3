// The module's single exported function and the three interface tables it
// hands out.
#include <cstddef>
#include <cstdint>

#include <cstdlib>

#include "plugin/host_interface.h"
#include "plugin/instance.h"
#include "plugin/work_order.h"

namespace {

// Fixed-result functions of the tables.
int32_t ReturnOneOfInt(int32_t) { return 1; }
int32_t ReturnOne() { return 1; }
int32_t ReturnTwoHundred() { return 200; }
int32_t ReturnZeroOfTwoInts(int32_t, int32_t) { return 0; }

// The tables, laid out slot by slot as the host reads them (one
// pointer-width field each). They are constants, filled when the module is
// loaded and never written: queries from any number of threads only read.
struct TableHeader {
  TableSlot zero0;
  const char* identifier;
  TableSlot one;
  TableSlot width;  // 128
  TableSlot zero4;
  IntOfIntFn oneOfInt;
  IntFn oneFn;
};

struct SigGenTable {
  TableHeader header;
  TableSlot kind;     // 1
  TableSlot size;     // the table's own size in bytes
  TableSlot version;  // 2
  CreateSigGenFn create;
  DestroySigGenFn destroy;
  TextFn description;
  TextFn algorithmName;
  TextFn algorithmVersion;
  WriteAudioFn writeAudio;
  GetFingerprintSizeFn fingerprintSize;
  GetFingerprintFn fingerprint;
  TableSlot zero18;
  TableSlot zero19;
};

struct WorkOrderTable {
  TableHeader header;
  TableSlot kind;     // 2
  TableSlot size;     // the table's own size in bytes
  TableSlot version;  // 0
  IntFn twoHundred;
  IntFn one;
  CreateWorkOrderFn create;
  FreeWorkOrderFn free;
  SetWorkOrderStringsFn setStrings;
  IntOfTwoIntsFn zeroOfTwo15;
  IntOfTwoIntsFn zeroOfTwo16;
  WorkOrderTextFn identifier;
  WorkOrderTextFn string0;
  WorkOrderTextFn string1;
  WorkOrderTextFn string3;
};

static_assert(sizeof(TableHeader) == kBaseTableFields * sizeof(TableSlot), "7 slots");
static_assert(sizeof(SigGenTable) == kSigGenTableFields * sizeof(TableSlot), "20 slots");
static_assert(sizeof(WorkOrderTable) == kWorkOrderTableFields * sizeof(TableSlot), "21 slots");
static_assert(offsetof(SigGenTable, create) == kSlotCreateSigGen * sizeof(TableSlot), "slot 10");
static_assert(offsetof(SigGenTable, fingerprint) == kSlotGetFingerprint * sizeof(TableSlot),
              "slot 17");
static_assert(offsetof(WorkOrderTable, create) == kSlotCreateWorkOrder * sizeof(TableSlot),
              "slot 12");
static_assert(offsetof(WorkOrderTable, string3) == kSlotGetWorkOrderString3 * sizeof(TableSlot),
              "slot 20");

constexpr TableHeader Header(const char* identifier) {
  return {0, identifier, 1, 128, 0, &ReturnOneOfInt, &ReturnOne};
}

constexpr TableHeader kBaseTable = Header("baseModuleID");

constexpr SigGenTable kSigGenTable = {
    Header("Brenn Feature Extraction Plugin"),
    1,
    sizeof(SigGenTable),
    2,
    &siggen::CreateSigGen,
    &siggen::DestroySigGen,
    &siggen::GetDescription,
    &siggen::GetAlgorithmName,
    &siggen::GetAlgorithmVersion,
    &siggen::WriteAudio,
    &siggen::GetFingerprintSize,
    &siggen::GetFingerprint,
    0,
    0,
};

constexpr WorkOrderTable kWorkOrderTable = {
    Header("workorderModuleID"),
    2,
    sizeof(WorkOrderTable),
    0,
    &ReturnTwoHundred,
    &ReturnOne,
    &workorder::CreateWorkOrder,
    &workorder::FreeWorkOrder,
    &workorder::SetWorkOrderStrings,
    &ReturnZeroOfTwoInts,
    &ReturnZeroOfTwoInts,
    &workorder::GetWorkOrderId,
    &workorder::GetWorkOrderString0,
    &workorder::GetWorkOrderString1,
    &workorder::GetWorkOrderString3,
};

// The host reads a table as an array of slots and never writes it.
template <typename Table>
TableSlot* Slots(const Table& table) {
  return const_cast<TableSlot*>(reinterpret_cast<const TableSlot*>(&table));
}

// ASCII case folding only: no locale is consulted.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool NameIs(const char* name, const char* interfaceName) {
  for (;; ++name, ++interfaceName) {
    if (FoldAscii(*name) != FoldAscii(*interfaceName)) return false;
    if (*name == '\0') return true;
  }
}

}  // namespace

// Without the C++ runtime library the module supplies the one runtime hook
// its classes refer to: a call of a pure virtual function (impossible outside
// construction and destruction) stops the program.
extern "C" void __cxa_pure_virtual() { std::abort(); }

extern "C" __attribute__((visibility("default"))) TableSlot* HalvoModuleQueryInterface(
    const char* name) {
  if (name == nullptr) return nullptr;
  if (NameIs(name, "HalvoModuleInterface")) return Slots(kBaseTable);
  if (NameIs(name, "siggen")) return Slots(kSigGenTable);
  if (NameIs(name, "workorder")) return Slots(kWorkOrderTable);
  return nullptr;
}
