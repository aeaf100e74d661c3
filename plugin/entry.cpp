// The module's single exported function and the three interface tables it
// hands out.
#include <cstddef>
#include <cstdint>

#include <cstdlib>

#include "include/brenn/module_interface.h"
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
  brenn_table_slot zero0;
  const char* identifier;
  brenn_table_slot one;
  brenn_table_slot width;  // 128
  brenn_table_slot zero4;
  brenn_int_of_int_fn oneOfInt;
  brenn_int_fn oneFn;
};

struct SigGenTable {
  TableHeader header;
  brenn_table_slot kind;     // 1
  brenn_table_slot size;     // the table's own size in bytes
  brenn_table_slot version;  // 2
  brenn_create_siggen_fn create;
  brenn_destroy_siggen_fn destroy;
  brenn_text_fn description;
  brenn_text_fn algorithmName;
  brenn_text_fn algorithmVersion;
  brenn_write_audio_fn writeAudio;
  brenn_get_fingerprint_size_fn fingerprintSize;
  brenn_get_fingerprint_fn fingerprint;
  brenn_table_slot zero18;
  brenn_table_slot zero19;
};

struct WorkOrderTable {
  TableHeader header;
  brenn_table_slot kind;     // 2
  brenn_table_slot size;     // the table's own size in bytes
  brenn_table_slot version;  // 0
  brenn_int_fn twoHundred;
  brenn_int_fn one;
  brenn_create_work_order_fn create;
  brenn_free_work_order_fn free;
  brenn_set_work_order_strings_fn setStrings;
  brenn_int_of_two_ints_fn zeroOfTwo15;
  brenn_int_of_two_ints_fn zeroOfTwo16;
  brenn_work_order_text_fn identifier;
  brenn_work_order_text_fn string0;
  brenn_work_order_text_fn string1;
  brenn_work_order_text_fn string3;
};

// Every slot the installed header names sits where it says; the fields'
// types are its function types, so the two cannot drift apart.
constexpr size_t SlotOffset(uint32_t slot) { return slot * sizeof(brenn_table_slot); }
static_assert(sizeof(TableHeader) == SlotOffset(BRENN_BASE_TABLE_SLOTS), "7 slots");
static_assert(sizeof(SigGenTable) == SlotOffset(BRENN_SIGGEN_TABLE_SLOTS), "20 slots");
static_assert(sizeof(WorkOrderTable) == SlotOffset(BRENN_WORKORDER_TABLE_SLOTS), "21 slots");
static_assert(offsetof(TableHeader, identifier) == SlotOffset(BRENN_SLOT_IDENTIFIER) &&
                  offsetof(TableHeader, oneOfInt) == SlotOffset(BRENN_SLOT_HEADER_ONE_OF_INT) &&
                  offsetof(TableHeader, oneFn) == SlotOffset(BRENN_SLOT_HEADER_ONE),
              "header slots");
static_assert(
    offsetof(SigGenTable, size) == SlotOffset(BRENN_SLOT_SIGGEN_TABLE_BYTES) &&
        offsetof(SigGenTable, create) == SlotOffset(BRENN_SLOT_CREATE_SIGGEN) &&
        offsetof(SigGenTable, destroy) == SlotOffset(BRENN_SLOT_DESTROY_SIGGEN) &&
        offsetof(SigGenTable, description) == SlotOffset(BRENN_SLOT_GET_DESCRIPTION) &&
        offsetof(SigGenTable, algorithmName) == SlotOffset(BRENN_SLOT_GET_ALGORITHM_NAME) &&
        offsetof(SigGenTable, algorithmVersion) == SlotOffset(BRENN_SLOT_GET_ALGORITHM_VERSION) &&
        offsetof(SigGenTable, writeAudio) == SlotOffset(BRENN_SLOT_WRITE_AUDIO) &&
        offsetof(SigGenTable, fingerprintSize) == SlotOffset(BRENN_SLOT_GET_FINGERPRINT_SIZE) &&
        offsetof(SigGenTable, fingerprint) == SlotOffset(BRENN_SLOT_GET_FINGERPRINT),
    "siggen slots");
static_assert(
    offsetof(WorkOrderTable, size) == SlotOffset(BRENN_SLOT_WORKORDER_TABLE_BYTES) &&
        offsetof(WorkOrderTable, twoHundred) == SlotOffset(BRENN_SLOT_WORKORDER_TWO_HUNDRED) &&
        offsetof(WorkOrderTable, one) == SlotOffset(BRENN_SLOT_WORKORDER_ONE) &&
        offsetof(WorkOrderTable, create) == SlotOffset(BRENN_SLOT_CREATE_WORKORDER) &&
        offsetof(WorkOrderTable, free) == SlotOffset(BRENN_SLOT_FREE_WORKORDER) &&
        offsetof(WorkOrderTable, setStrings) == SlotOffset(BRENN_SLOT_SET_WORKORDER_STRINGS) &&
        offsetof(WorkOrderTable, zeroOfTwo15) == SlotOffset(BRENN_SLOT_WORKORDER_ZERO_A) &&
        offsetof(WorkOrderTable, zeroOfTwo16) == SlotOffset(BRENN_SLOT_WORKORDER_ZERO_B) &&
        offsetof(WorkOrderTable, identifier) == SlotOffset(BRENN_SLOT_GET_WORKORDER_ID) &&
        offsetof(WorkOrderTable, string0) == SlotOffset(BRENN_SLOT_GET_WORKORDER_STRING0) &&
        offsetof(WorkOrderTable, string1) == SlotOffset(BRENN_SLOT_GET_WORKORDER_STRING1) &&
        offsetof(WorkOrderTable, string3) == SlotOffset(BRENN_SLOT_GET_WORKORDER_STRING3),
    "workorder slots");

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
brenn_table_slot* Slots(const Table& table) {
  return const_cast<brenn_table_slot*>(reinterpret_cast<const brenn_table_slot*>(&table));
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

extern "C" __attribute__((visibility("default"))) brenn_table_slot* HalvoModuleQueryInterface(
    const char* name) {
  if (name == nullptr) return nullptr;
  if (NameIs(name, "HalvoModuleInterface")) return Slots(kBaseTable);
  if (NameIs(name, "siggen")) return Slots(kSigGenTable);
  if (NameIs(name, "workorder")) return Slots(kWorkOrderTable);
  return nullptr;
}
