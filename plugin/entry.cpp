// The module's single exported function and the three interface tables it
// hands out.
#include <cstdint>

#include "plugin/host_interface.h"
#include "plugin/instance.h"
#include "plugin/work_order.h"

namespace {

// Fields of the header every table starts with.
enum HeaderField : uint32_t {
  kFieldIdentifier = 1,
  kFieldHeader2 = 2,
  kFieldHeader3 = 3,
  kFieldOneOfInt = 5,
  kFieldOne = 6,
  kFieldKind = 7,
  kFieldSize = 8,
  kFieldVersion = 9,
};

// The interface tables: zero at load time, refilled with the same values on
// every query. They are the module's only mutable statics.
TableSlot gBaseTable[kBaseTableFields];
TableSlot gSigGenTable[kSigGenTableFields];
TableSlot gWorkOrderTable[kWorkOrderTableFields];

// Fixed-result functions of the tables.
int32_t ReturnOneOfInt(int32_t) { return 1; }
int32_t ReturnOne() { return 1; }
int32_t ReturnTwoHundred() { return 200; }
int32_t ReturnZeroOfTwoInts(int32_t, int32_t) { return 0; }

template <typename Fn>
TableSlot SlotOf(Fn* fn) {
  return reinterpret_cast<TableSlot>(fn);
}
TableSlot SlotOf(const char* text) { return reinterpret_cast<TableSlot>(text); }

// Concurrent queries store identical values; relaxed atomic stores keep
// that free of data races.
void Store(TableSlot* table, uint32_t field, TableSlot value) {
  __atomic_store_n(&table[field], value, __ATOMIC_RELAXED);
}

void FillHeader(TableSlot* table, const char* identifier) {
  Store(table, kFieldIdentifier, SlotOf(identifier));
  Store(table, kFieldHeader2, 1);
  Store(table, kFieldHeader3, 128);
  Store(table, kFieldOneOfInt, SlotOf(&ReturnOneOfInt));
  Store(table, kFieldOne, SlotOf(&ReturnOne));
}

void FillSigGenTable() {
  TableSlot* t = gSigGenTable;
  FillHeader(t, "Brenn Feature Extraction Plugin");
  Store(t, kFieldKind, 1);
  Store(t, kFieldSize, sizeof(gSigGenTable));
  Store(t, kFieldVersion, 2);
  Store(t, kSlotCreateSigGen, SlotOf(&siggen::CreateSigGen));
  Store(t, kSlotDestroySigGen, SlotOf(&siggen::DestroySigGen));
  Store(t, kSlotGetDescription, SlotOf(&siggen::GetDescription));
  Store(t, kSlotGetAlgorithmName, SlotOf(&siggen::GetAlgorithmName));
  Store(t, kSlotGetAlgorithmVersion, SlotOf(&siggen::GetAlgorithmVersion));
  Store(t, kSlotWriteAudio, SlotOf(&siggen::WriteAudio));
  Store(t, kSlotGetFingerprintSize, SlotOf(&siggen::GetFingerprintSize));
  Store(t, kSlotGetFingerprint, SlotOf(&siggen::GetFingerprint));
  Store(t, 18, 0);
  Store(t, 19, 0);
}

void FillWorkOrderTable() {
  TableSlot* t = gWorkOrderTable;
  FillHeader(t, "workorderModuleID");
  Store(t, kFieldKind, 2);
  Store(t, kFieldSize, sizeof(gWorkOrderTable));
  Store(t, kFieldVersion, 0);
  Store(t, 10, SlotOf(&ReturnTwoHundred));
  Store(t, 11, SlotOf(&ReturnOne));
  Store(t, kSlotCreateWorkOrder, SlotOf(&workorder::CreateWorkOrder));
  Store(t, kSlotFreeWorkOrder, SlotOf(&workorder::FreeWorkOrder));
  Store(t, kSlotSetWorkOrderStrings, SlotOf(&workorder::SetWorkOrderStrings));
  Store(t, 15, SlotOf(&ReturnZeroOfTwoInts));
  Store(t, 16, SlotOf(&ReturnZeroOfTwoInts));
  Store(t, kSlotGetWorkOrderId, SlotOf(&workorder::GetWorkOrderId));
  Store(t, kSlotGetWorkOrderString0, SlotOf(&workorder::GetWorkOrderString0));
  Store(t, kSlotGetWorkOrderString1, SlotOf(&workorder::GetWorkOrderString1));
  Store(t, kSlotGetWorkOrderString3, SlotOf(&workorder::GetWorkOrderString3));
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

extern "C" __attribute__((visibility("default"))) TableSlot* HalvoModuleQueryInterface(
    const char* name) {
  FillHeader(gBaseTable, "baseModuleID");
  if (name == nullptr) return nullptr;
  if (NameIs(name, "HalvoModuleInterface")) return gBaseTable;
  if (NameIs(name, "siggen")) {
    FillSigGenTable();
    return gSigGenTable;
  }
  if (NameIs(name, "workorder")) {
    FillWorkOrderTable();
    return gWorkOrderTable;
  }
  return nullptr;
}
