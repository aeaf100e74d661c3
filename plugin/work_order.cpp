#include "plugin/work_order.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "plugin/instance.h"

namespace workorder {
namespace {

constexpr int32_t kFailed = -1;

// A record as allocated: the host sees only the five fields; the link to the
// instance it is attached to sits in front of them.
struct AttachedRecord {
  SigGenInstance* instance;  // null once detached
  brenn_work_order record;
};

AttachedRecord* Allocation(brenn_work_order* record) {
  return reinterpret_cast<AttachedRecord*>(reinterpret_cast<char*>(record) -
                                           offsetof(AttachedRecord, record));
}

// A heap copy of s, or null when s is null or empty (nothing to store).
// *failed is set when a copy was needed and could not be allocated.
char* CopyIfSet(const char* s, bool* failed) {
  if (s == nullptr || s[0] == '\0') return nullptr;
  const size_t n = std::strlen(s) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy == nullptr) {
    *failed = true;
    return nullptr;
  }
  std::memcpy(copy, s, n);
  return copy;
}

}  // namespace

int32_t CreateWorkOrder(brenn_work_order** record, void* instance) {
  // A record is only ever made for a live instance to refer to.
  if (record == nullptr || instance == nullptr) return kFailed;
  auto* created = static_cast<AttachedRecord*>(std::calloc(1, sizeof(AttachedRecord)));
  if (created == nullptr) return kFailed;
  auto* owner = static_cast<SigGenInstance*>(instance);
  owner->AttachWorkOrder(&created->record);
  created->instance = owner;
  *record = &created->record;
  return 0;
}

int32_t FreeWorkOrder(brenn_work_order* record) {
  if (record == nullptr) return kFailed;
  AttachedRecord* allocation = Allocation(record);
  if (allocation->instance != nullptr) allocation->instance->DetachWorkOrder(record);
  std::free(record->identifier);
  std::free(record->string3);
  std::free(record->string1);
  std::free(record->string0);
  std::free(allocation);
  return 0;
}

int32_t SetWorkOrderStrings(brenn_work_order* record, const char* s0, const char* s1,
                            const char* id, const char* s3) {
  if (record == nullptr) return kFailed;
  // Make every copy first so that a failed allocation leaves the record as it was.
  bool failed = false;
  char* copies[4] = {CopyIfSet(s0, &failed), CopyIfSet(s1, &failed), CopyIfSet(id, &failed),
                     CopyIfSet(s3, &failed)};
  if (failed) {
    for (char* c : copies) std::free(c);
    return kFailed;
  }
  char** fields[4] = {&record->string0, &record->string1, &record->identifier, &record->string3};
  for (int i = 0; i < 4; ++i) {
    if (copies[i] == nullptr) continue;
    std::free(*fields[i]);
    *fields[i] = copies[i];
  }
  return 0;
}

const char* GetWorkOrderId(brenn_work_order* record) {
  return record != nullptr ? record->identifier : nullptr;
}
const char* GetWorkOrderString0(brenn_work_order* record) {
  return record != nullptr ? record->string0 : nullptr;
}
const char* GetWorkOrderString1(brenn_work_order* record) {
  return record != nullptr ? record->string1 : nullptr;
}
const char* GetWorkOrderString3(brenn_work_order* record) {
  return record != nullptr ? record->string3 : nullptr;
}

void ForgetInstance(brenn_work_order* record) { Allocation(record)->instance = nullptr; }

}  // namespace workorder
