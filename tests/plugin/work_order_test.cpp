// Work-order records through the "workorder" table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/plugin/plugin_test_util.h"

namespace {

struct WorkOrders {
  const TableSlot* t;
  explicit WorkOrders(const testhost::Module& m) : t(m.workorder) {}
  int32_t Create(WorkOrderRecord** r, void* inst) const {
    return reinterpret_cast<CreateWorkOrderFn>(t[kSlotCreateWorkOrder])(r, inst);
  }
  int32_t Free(WorkOrderRecord* r) const {
    return reinterpret_cast<FreeWorkOrderFn>(t[kSlotFreeWorkOrder])(r);
  }
  int32_t Set(WorkOrderRecord* r, const char* a, const char* b, const char* c,
              const char* d) const {
    return reinterpret_cast<SetWorkOrderStringsFn>(t[kSlotSetWorkOrderStrings])(r, a, b, c, d);
  }
  const char* Get(uint32_t slot, WorkOrderRecord* r) const {
    return reinterpret_cast<WorkOrderTextFn>(t[slot])(r);
  }
};

constexpr uint32_t kGetters[] = {kSlotGetWorkOrderString0, kSlotGetWorkOrderString1,
                                 kSlotGetWorkOrderId, kSlotGetWorkOrderString3};

std::string Or(const char* s) { return s ? s : "<null>"; }

TEST(WorkOrder, StringRules) {
  testhost::Module m;
  WorkOrders w(m);
  plugintest::Instance inst(m);
  ASSERT_EQ(inst.Create(1, 11025), 0);
  WorkOrderRecord* record = nullptr;
  ASSERT_EQ(w.Create(&record, inst.handle), 0);
  ASSERT_NE(record, nullptr);
  for (uint32_t slot : kGetters) EXPECT_EQ(w.Get(slot, record), nullptr);

  // Non-empty strings are copied; empty and null ones leave their field.
  char id[] = "WO-1";
  ASSERT_EQ(w.Set(record, "A", "", id, nullptr), 0);
  id[0] = 'X';  // the record holds its own copy
  EXPECT_EQ(Or(w.Get(kSlotGetWorkOrderString0, record)), "A");
  EXPECT_EQ(Or(w.Get(kSlotGetWorkOrderString1, record)), "<null>");
  EXPECT_EQ(Or(w.Get(kSlotGetWorkOrderId, record)), "WO-1");
  EXPECT_EQ(Or(w.Get(kSlotGetWorkOrderString3, record)), "<null>");

  // A second call replaces only what it sets.
  ASSERT_EQ(w.Set(record, nullptr, "B", "WO-2", ""), 0);
  EXPECT_EQ(Or(w.Get(kSlotGetWorkOrderString0, record)), "A");
  EXPECT_EQ(Or(w.Get(kSlotGetWorkOrderString1, record)), "B");
  EXPECT_EQ(Or(w.Get(kSlotGetWorkOrderId, record)), "WO-2");
  EXPECT_EQ(Or(w.Get(kSlotGetWorkOrderString3, record)), "<null>");
  EXPECT_EQ(w.Free(record), 0);
}

TEST(WorkOrder, NullArguments) {
  testhost::Module m;
  WorkOrders w(m);
  plugintest::Instance inst(m);
  ASSERT_EQ(inst.Create(1, 11025), 0);
  WorkOrderRecord* record = nullptr;
  EXPECT_EQ(w.Create(nullptr, inst.handle), -1);
  EXPECT_EQ(w.Create(&record, nullptr), -1);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(w.Set(nullptr, "a", "b", "c", "d"), -1);
  EXPECT_EQ(w.Free(nullptr), -1);
  for (uint32_t slot : kGetters) EXPECT_EQ(w.Get(slot, nullptr), nullptr) << slot;
  // A record with no strings frees just itself.
  ASSERT_EQ(w.Create(&record, inst.handle), 0);
  EXPECT_EQ(w.Free(record), 0);
}

// The latest record attached to an instance names the document; a record
// outlives the instance it was attached to.
TEST(WorkOrder, LatestAttachedRecordIsUsed) {
  testhost::Module m;
  WorkOrders w(m);
  WorkOrderRecord* first = nullptr;
  WorkOrderRecord* second = nullptr;
  std::string doc;
  {
    plugintest::Instance inst(m);
    ASSERT_EQ(inst.Create(1, 11025), 0);
    ASSERT_EQ(w.Create(&first, inst.handle), 0);
    ASSERT_EQ(w.Set(first, nullptr, nullptr, "first", nullptr), 0);
    ASSERT_EQ(w.Create(&second, inst.handle), 0);
    ASSERT_EQ(w.Set(second, nullptr, nullptr, "second", nullptr), 0);
    inst.Write(plugintest::TestAudio(plugintest::kOneBlockSamples, 1));
    ASSERT_EQ(inst.End(), 1);
    doc = inst.Document();
  }
  const std::vector<std::string> lines = plugintest::Lines(doc);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[11], "<WORKORDER_ID>second</WORKORDER_ID>");
  EXPECT_EQ(Or(w.Get(kSlotGetWorkOrderId, first)), "first");
  EXPECT_EQ(w.Free(second), 0);
  EXPECT_EQ(w.Free(first), 0);
}

}  // namespace
