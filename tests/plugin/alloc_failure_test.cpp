// Allocation failures inside the module: every allocation of a whole
// session is made to fail in turn. Each failure must give one of the
// operation's documented codes, never a crash, and leave nothing allocated.
//
// The test program replaces malloc and friends (the module takes them from
// the program), so this file stays out of the sanitizer build, whose runtime
// owns them there.
#include <gtest/gtest.h>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/plugin/plugin_test_util.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);
}

namespace {

// Counting is on only around module calls; the n-th allocation fails.
struct AllocationCounter {
  bool active = false;
  long failAt = 0;  // 0: none fails
  long calls = 0;
  long live = 0;
};
AllocationCounter gCounter;

void* Counted(void* p) {
  if (p != nullptr) ++gCounter.live;
  return p;
}
bool FailNow() {
  if (!gCounter.active) return false;
  return ++gCounter.calls == gCounter.failAt;
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  if (!gCounter.active) return __libc_malloc(size);
  return FailNow() ? nullptr : Counted(__libc_malloc(size));
}
void* calloc(size_t count, size_t size) {
  if (!gCounter.active) return __libc_calloc(count, size);
  return FailNow() ? nullptr : Counted(__libc_calloc(count, size));
}
void* realloc(void* p, size_t size) {
  if (!gCounter.active) return __libc_realloc(p, size);
  if (FailNow()) return nullptr;
  void* q = __libc_realloc(p, size);
  if (p == nullptr) return Counted(q);
  return q;
}
void free(void* p) {
  if (gCounter.active && p != nullptr) --gCounter.live;
  __libc_free(p);
}
}

namespace {

// The module's C++ runtime allocates a cache for good the first time an
// allocation failure unwinds inside it (the engine's nothrow new). Failing
// the engine object once, uncounted, keeps that cache out of the counts.
void WarmUp(const testhost::Module& m) {
  void* inst = nullptr;
  gCounter = AllocationCounter{};
  gCounter.failAt = 2;
  gCounter.active = true;
  m.Create()(1, 11025, 16, 0, &inst, nullptr);
  gCounter.active = false;
  if (inst) m.Destroy()(&inst, nullptr);
}

struct Scope {
  explicit Scope(long failAt) {
    gCounter = AllocationCounter{};
    gCounter.failAt = failAt;
    gCounter.active = true;
  }
  ~Scope() { gCounter.active = false; }
};

struct Outcome {
  int32_t create = -1, createDetail = -1, order = -1, strings = -1, write = -1, end = -1,
          size = -1, get = -1, destroy = -1, freed = -1;
  bool instanceNullOnFailure = true;
  uint32_t length = 0;
  long calls = 0, live = 0;
};

// One whole session with the failFrom-th allocation failing. Buffers the test
// itself needs are made before counting starts.
Outcome RunSession(const testhost::Module& m, long failAt, const std::vector<int16_t>& pcm,
                   std::vector<char>* text) {
  const brenn_table_slot* w = m.workorder;
  Outcome o;
  brenn_result_info info{};
  void* inst = nullptr;
  brenn_work_order* record = nullptr;
  {
    Scope scope(failAt);
    o.create = m.Create()(1, 11025, 16, 0, &inst, &info);
    o.createDetail = info.detail;
    if (o.create != 0) {
      o.instanceNullOnFailure = inst == nullptr;
    } else {
      o.order = reinterpret_cast<brenn_create_work_order_fn>(w[BRENN_SLOT_CREATE_WORKORDER])(
          &record, inst);
      if (o.order == 0) {
        o.strings = reinterpret_cast<brenn_set_work_order_strings_fn>(
            w[BRENN_SLOT_SET_WORKORDER_STRINGS])(record, "a", "b", "id", "d");
      }
      const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
      const uint32_t half = static_cast<uint32_t>(pcm.size());  // bytes of half the samples
      o.write = m.Write()(inst, bytes, half, &info);
      const int32_t second = m.Write()(inst, bytes + half, half, &info);
      if (o.write == 0) o.write = second;
      o.end = m.Write()(inst, nullptr, 0, &info);
      o.size = m.Size()(inst, &o.length, &info);
      o.get = m.Get()(inst, text->data(), static_cast<uint32_t>(text->size()), &info);
      o.destroy = m.Destroy()(&inst, &info);
      if (record)
        o.freed = reinterpret_cast<brenn_free_work_order_fn>(w[BRENN_SLOT_FREE_WORKORDER])(record);
    }
    o.calls = gCounter.calls;
    o.live = gCounter.live;
  }
  return o;
}

TEST(AllocationFailure, EveryFailureIsReportedAndNothingLeaks) {
  testhost::Module m;
  WarmUp(m);
  const std::vector<int16_t> pcm = plugintest::TestAudio(plugintest::kOneBlockSamples, 1);
  std::vector<char> text(1 << 14);

  const Outcome clean = RunSession(m, 0, pcm, &text);
  ASSERT_EQ(clean.create, 0);
  ASSERT_EQ(clean.end, 1);
  ASSERT_EQ(clean.get, 0);
  ASSERT_EQ(clean.live, 0);
  const std::string cleanText(text.data());
  ASSERT_GT(clean.calls, 5);

  const std::set<int32_t> sizeCodes = {0, 2, 10};
  for (long k = 1; k <= clean.calls; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k) + " of " + std::to_string(clean.calls));
    const Outcome o = RunSession(m, k, pcm, &text);
    EXPECT_EQ(o.live, 0);
    if (o.create != 0) {
      // The instance, the engine object or the analysis core.
      EXPECT_TRUE(o.create == 10 || (o.create == 5 && o.createDetail == 2))
          << o.create << "/" << o.createDetail;
      EXPECT_TRUE(o.instanceNullOnFailure);
      continue;
    }
    EXPECT_TRUE(o.order == 0 || o.order == -1);
    if (o.order == 0) {
      EXPECT_TRUE(o.strings == 0 || o.strings == -1);
    }
    EXPECT_TRUE(o.write == 0 || o.write == 4) << o.write;
    EXPECT_TRUE(o.end == 1 || o.end == 2 || o.end == 4) << o.end;
    EXPECT_TRUE(sizeCodes.count(o.size)) << o.size;
    EXPECT_TRUE(sizeCodes.count(o.get)) << o.get;
    EXPECT_EQ(o.destroy, 0);
    if (o.order == 0) {
      EXPECT_EQ(o.freed, 0);
    }
    if (o.get == 0) {
      // A document that was delivered is whole, whichever step had to retry.
      const std::string doc(text.data());
      if (o.size == 0) {
        EXPECT_EQ(doc.size() + 1, o.length);
      }
      EXPECT_EQ(plugintest::Lines(doc).size(), o.strings == 0 ? 13u : 12u);
      EXPECT_EQ(doc.substr(doc.size() - 15), "</FINGERPRINT>\n");
    }
  }
}

// The first two allocations of a creation are the instance and the engine
// object: both fail the creation with 10 and leave no instance.
TEST(AllocationFailure, CreationOutOfMemory) {
  testhost::Module m;
  WarmUp(m);
  for (long k : {1L, 2L}) {
    brenn_result_info info{};
    void* inst = &info;
    long live = 0;
    int32_t result = 0;
    {
      Scope scope(k);
      result = m.Create()(2, 44100, 16, 0, &inst, &info);
      live = gCounter.live;
    }
    EXPECT_EQ(result, 10) << k;
    EXPECT_EQ(info.code, 10);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(live, 0);
  }
}

// A work order needs a live instance: without one nothing is allocated.
TEST(AllocationFailure, WorkOrderWithoutInstanceAllocatesNothing) {
  testhost::Module m;
  brenn_work_order* record = nullptr;
  int32_t result = 0;
  long calls = 0;
  {
    Scope scope(0);
    result = reinterpret_cast<brenn_create_work_order_fn>(m.workorder[BRENN_SLOT_CREATE_WORKORDER])(
        &record, nullptr);
    calls = gCounter.calls;
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(record, nullptr);
  EXPECT_EQ(calls, 0);
}

// A failed copy leaves the record as it was.
TEST(AllocationFailure, WorkOrderStringsAllOrNothing) {
  testhost::Module m;
  plugintest::Instance inst(m);
  ASSERT_EQ(inst.Create(1, 11025), 0);
  const brenn_table_slot* w = m.workorder;
  brenn_work_order* record = nullptr;
  ASSERT_EQ(reinterpret_cast<brenn_create_work_order_fn>(w[BRENN_SLOT_CREATE_WORKORDER])(
                &record, inst.handle),
            0);
  auto set = reinterpret_cast<brenn_set_work_order_strings_fn>(w[BRENN_SLOT_SET_WORKORDER_STRINGS]);
  auto id = reinterpret_cast<brenn_work_order_text_fn>(w[BRENN_SLOT_GET_WORKORDER_ID]);
  ASSERT_EQ(set(record, nullptr, nullptr, "old", nullptr), 0);
  for (long k = 1; k <= 3; ++k) {
    int32_t result = 0;
    long live = 0;
    {
      Scope scope(k);
      result = set(record, "a", "b", "new", nullptr);
      live = gCounter.live;
    }
    EXPECT_EQ(result, -1) << k;
    EXPECT_EQ(live, 0) << k;
    EXPECT_STREQ(id(record), "old");
  }
  EXPECT_EQ(reinterpret_cast<brenn_free_work_order_fn>(w[BRENN_SLOT_FREE_WORKORDER])(record), 0);
}

}  // namespace

#endif  // !__SANITIZE_ADDRESS__
