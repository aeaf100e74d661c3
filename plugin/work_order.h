// Work-order records: four host strings attached to a signature-generator
// instance; the third is the identifier written into its document.
#pragma once

#include <cstdint>

#include "include/brenn/module_interface.h"

// What the installed header leaves opaque: five pointer-width fields, all
// zero when created.
struct brenn_work_order {
  char* string0;
  char* string1;
  char* identifier;
  char* string3;
  uintptr_t reserved;  // always 0
};
static_assert(sizeof(brenn_work_order) == 5 * sizeof(void*), "five pointer-width fields");

class SigGenInstance;

namespace workorder {

// The functions of the "workorder" table; the first three fail with -1.
int32_t CreateWorkOrder(brenn_work_order** record, void* instance);
int32_t FreeWorkOrder(brenn_work_order* record);
int32_t SetWorkOrderStrings(brenn_work_order* record, const char* s0, const char* s1,
                            const char* id, const char* s3);
const char* GetWorkOrderId(brenn_work_order* record);
const char* GetWorkOrderString0(brenn_work_order* record);
const char* GetWorkOrderString1(brenn_work_order* record);
const char* GetWorkOrderString3(brenn_work_order* record);

// The instance a record is attached to forgets it when the record is freed,
// and the record forgets its instance when the instance is destroyed or
// attaches another record: no order of calls reaches freed memory.
void ForgetInstance(brenn_work_order* record);

}  // namespace workorder
