// Loading and unloading the module many times in one process leaves nothing
// behind: the module brings no C++ runtime of its own whose pools would stay
// allocated after each unload. valgrind checks the same run for leaks.
#include <gtest/gtest.h>
#include <malloc.h>

#include "tests/plugin/plugin_test_util.h"

namespace {

// One load: query the tables and, when `use` is set, make an instance and a
// work order; then unload.
void LoadUseUnload(bool use) {
  testhost::Module m;
  ASSERT_STREQ(reinterpret_cast<brenn_text_fn>(m.siggen[BRENN_SLOT_GET_ALGORITHM_NAME])(), "Brenn");
  if (!use) return;
  plugintest::Instance inst(m);
  ASSERT_EQ(inst.Create(2, 44100), 0);
  brenn_work_order* record = nullptr;
  ASSERT_EQ(reinterpret_cast<brenn_create_work_order_fn>(m.workorder[BRENN_SLOT_CREATE_WORKORDER])(
                &record, inst.handle),
            0);
  ASSERT_EQ(inst.Write(plugintest::TestAudio(1024, 2)), 0);
  EXPECT_EQ(inst.End(), 2);
  EXPECT_EQ(
      reinterpret_cast<brenn_free_work_order_fn>(m.workorder[BRENN_SLOT_FREE_WORKORDER])(record),
      0);
  EXPECT_EQ(m.Destroy()(&inst.handle, &inst.info), 0);
}

TEST(LoadUnload, AThousandLoadsLeaveTheHeapAsItWas) {
  LoadUseUnload(true);  // the C library's own first-use allocations
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 1000; ++i) {
    LoadUseUnload(i % 100 == 0);
    if (HasFatalFailure()) return;
  }
  const size_t after = mallinfo2().uordblks;
  // A leak of even 64 bytes a load would show as 64 KB.
  EXPECT_LT(after, before + 16 * 1024) << "heap in use grew from " << before << " to " << after;
}

}  // namespace
