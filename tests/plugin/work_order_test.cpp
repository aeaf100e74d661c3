// Work-order records through the "workorder" table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/plugin/plugin_test_util.h"

namespace {

struct WorkOrders {
  const brenn_table_slot* t;
  explicit WorkOrders(const testhost::Module& m) : t(m.workorder) {}
  int32_t Create(brenn_work_order** r, void* inst) const {
    return reinterpret_cast<brenn_create_work_order_fn>(t[BRENN_SLOT_CREATE_WORKORDER])(r, inst);
  }
  int32_t Free(brenn_work_order* r) const {
    return reinterpret_cast<brenn_free_work_order_fn>(t[BRENN_SLOT_FREE_WORKORDER])(r);
  }
  int32_t Set(brenn_work_order* r, const char* a, const char* b, const char* c,
              const char* d) const {
    return reinterpret_cast<brenn_set_work_order_strings_fn>(t[BRENN_SLOT_SET_WORKORDER_STRINGS])(
        r, a, b, c, d);
  }
  const char* Get(uint32_t slot, brenn_work_order* r) const {
    return reinterpret_cast<brenn_work_order_text_fn>(t[slot])(r);
  }
};

constexpr uint32_t kGetters[] = {BRENN_SLOT_GET_WORKORDER_STRING0, BRENN_SLOT_GET_WORKORDER_STRING1,
                                 BRENN_SLOT_GET_WORKORDER_ID, BRENN_SLOT_GET_WORKORDER_STRING3};

std::string Or(const char* s) { return s ? s : "<null>"; }

TEST(WorkOrder, StringRules) {
  testhost::Module m;
  WorkOrders w(m);
  plugintest::Instance inst(m);
  ASSERT_EQ(inst.Create(1, 11025), 0);
  brenn_work_order* record = nullptr;
  ASSERT_EQ(w.Create(&record, inst.handle), 0);
  ASSERT_NE(record, nullptr);
  for (uint32_t slot : kGetters) EXPECT_EQ(w.Get(slot, record), nullptr);

  // Non-empty strings are copied; empty and null ones leave their field.
  char id[] = "WO-1";
  ASSERT_EQ(w.Set(record, "A", "", id, nullptr), 0);
  id[0] = 'X';  // the record holds its own copy
  EXPECT_EQ(Or(w.Get(BRENN_SLOT_GET_WORKORDER_STRING0, record)), "A");
  EXPECT_EQ(Or(w.Get(BRENN_SLOT_GET_WORKORDER_STRING1, record)), "<null>");
  EXPECT_EQ(Or(w.Get(BRENN_SLOT_GET_WORKORDER_ID, record)), "WO-1");
  EXPECT_EQ(Or(w.Get(BRENN_SLOT_GET_WORKORDER_STRING3, record)), "<null>");

  // A second call replaces only what it sets.
  ASSERT_EQ(w.Set(record, nullptr, "B", "WO-2", ""), 0);
  EXPECT_EQ(Or(w.Get(BRENN_SLOT_GET_WORKORDER_STRING0, record)), "A");
  EXPECT_EQ(Or(w.Get(BRENN_SLOT_GET_WORKORDER_STRING1, record)), "B");
  EXPECT_EQ(Or(w.Get(BRENN_SLOT_GET_WORKORDER_ID, record)), "WO-2");
  EXPECT_EQ(Or(w.Get(BRENN_SLOT_GET_WORKORDER_STRING3, record)), "<null>");
  EXPECT_EQ(w.Free(record), 0);
}

TEST(WorkOrder, NullArguments) {
  testhost::Module m;
  WorkOrders w(m);
  plugintest::Instance inst(m);
  ASSERT_EQ(inst.Create(1, 11025), 0);
  brenn_work_order* record = nullptr;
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
  brenn_work_order* first = nullptr;
  brenn_work_order* second = nullptr;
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
  EXPECT_EQ(Or(w.Get(BRENN_SLOT_GET_WORKORDER_ID, first)), "first");
  EXPECT_EQ(w.Free(second), 0);
  EXPECT_EQ(w.Free(first), 0);
}

// Freeing a record detaches it and destroying an instance detaches its
// record, in whatever order the host does things: the document carries the
// identifier of the record attached when it is built, or none, and nothing
// reads freed memory (the sanitizer build runs this).
TEST(WorkOrder, FreeingAndDestroyingInAnyOrderDetach) {
  testhost::Module m;
  WorkOrders w(m);
  const std::vector<int16_t> audio = plugintest::TestAudio(plugintest::kOneBlockSamples, 1);
  enum Step { kFreeFirst, kFreeSecond };
  struct Case {
    std::vector<Step> beforeDocument;
    const char* expected;  // the identifier line's text, or null for no line
  };
  const Case cases[] = {
      {{}, "second"},
      {{kFreeSecond}, nullptr},          // the latest record went: none is attached
      {{kFreeFirst}, "second"},          // a replaced record does not detach its successor
      {{kFreeFirst, kFreeSecond}, nullptr},
  };
  for (const Case& c : cases) {
    plugintest::Instance inst(m);
    ASSERT_EQ(inst.Create(1, 11025), 0);
    brenn_work_order* records[2] = {};
    ASSERT_EQ(w.Create(&records[0], inst.handle), 0);
    ASSERT_EQ(w.Set(records[0], nullptr, nullptr, "first", nullptr), 0);
    ASSERT_EQ(w.Create(&records[1], inst.handle), 0);
    ASSERT_EQ(w.Set(records[1], nullptr, nullptr, "second", nullptr), 0);
    for (Step s : c.beforeDocument) {
      EXPECT_EQ(w.Free(records[s]), 0);
      records[s] = nullptr;
    }
    inst.Write(audio);
    ASSERT_EQ(inst.End(), 1);
    const std::string doc = inst.Document();
    const std::vector<std::string> lines = plugintest::Lines(doc);
    if (c.expected == nullptr) {
      EXPECT_EQ(lines.size(), 12u) << doc;
    } else {
      ASSERT_EQ(lines.size(), 13u) << doc;
      EXPECT_EQ(lines[11], std::string("<WORKORDER_ID>") + c.expected + "</WORKORDER_ID>");
    }
    // Destroy the instance, then free what is left: the records no longer
    // refer to it.
    EXPECT_EQ(m.Destroy()(&inst.handle, &inst.info), 0);
    for (brenn_work_order* r : records) {
      if (r == nullptr) continue;
      EXPECT_EQ(w.Set(r, "a", nullptr, "later", nullptr), 0);
      EXPECT_EQ(w.Free(r), 0);
    }
  }
}

// A record freed before the audio, and one whose instance is destroyed before
// it is freed, on two instances at once.
TEST(WorkOrder, RecordsOfTwoInstancesStayApart) {
  testhost::Module m;
  WorkOrders w(m);
  plugintest::Instance a(m), b(m);
  ASSERT_EQ(a.Create(1, 11025), 0);
  ASSERT_EQ(b.Create(1, 11025), 0);
  brenn_work_order* ra = nullptr;
  brenn_work_order* rb = nullptr;
  ASSERT_EQ(w.Create(&ra, a.handle), 0);
  ASSERT_EQ(w.Create(&rb, b.handle), 0);
  ASSERT_EQ(w.Set(ra, nullptr, nullptr, "for-a", nullptr), 0);
  ASSERT_EQ(w.Set(rb, nullptr, nullptr, "for-b", nullptr), 0);
  EXPECT_EQ(w.Free(ra), 0);
  const std::vector<int16_t> audio = plugintest::TestAudio(plugintest::kOneBlockSamples, 1);
  a.Write(audio);
  b.Write(audio);
  ASSERT_EQ(a.End(), 1);
  ASSERT_EQ(b.End(), 1);
  EXPECT_EQ(plugintest::Lines(a.Document()).size(), 12u);
  EXPECT_EQ(plugintest::Between(b.Document(), "<WORKORDER_ID>", "</WORKORDER_ID>"), "for-b");
  EXPECT_EQ(m.Destroy()(&b.handle, &b.info), 0);
  EXPECT_EQ(Or(w.Get(BRENN_SLOT_GET_WORKORDER_ID, rb)), "for-b");
  EXPECT_EQ(w.Free(rb), 0);
}

}  // namespace
