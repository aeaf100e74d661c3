// The installed header of the module's tables, which the module itself is
// built from: a host written against it alone gets the results the header
// promises, call by call.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "include/brenn/module_interface.h"

namespace {

// A slot is a plain integer wide enough for a pointer, and the caller states through Fn what it
// holds. Nothing checks that choice: a signature that does not fit the slot still compiles and
// goes wrong only at the call.
template <typename Fn>
Fn At(const brenn_table_slot* table, int slot) {
  return reinterpret_cast<Fn>(table[slot]);
}

// ASSERT guards results that later steps need, such as a table or a live instance; EXPECT lets the
// remaining calls run after a mismatch.
TEST(ModuleInterface, CallsReturnWhatTheHeaderSays) {
  void* lib = dlopen(BRENN_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr);
  auto query = reinterpret_cast<brenn_query_interface_fn>(dlsym(lib, BRENN_QUERY_INTERFACE_SYMBOL));
  ASSERT_NE(query, nullptr);
  // A null name and an unknown one both yield null, so a host must check the table before indexing
  // it.
  EXPECT_EQ(query(nullptr), nullptr);
  EXPECT_EQ(query("nothing"), nullptr);
  const brenn_table_slot* siggen = query("SigGen");
  const brenn_table_slot* workorder = query("workorder");
  ASSERT_NE(siggen, nullptr);
  ASSERT_NE(workorder, nullptr);
  // This slot holds the table's own size in bytes, not a function, so it is read without At.
  EXPECT_EQ(siggen[BRENN_SLOT_SIGGEN_TABLE_BYTES], 20 * sizeof(brenn_table_slot));
  EXPECT_EQ(workorder[BRENN_SLOT_WORKORDER_TABLE_BYTES], 21 * sizeof(brenn_table_slot));
  EXPECT_STREQ(At<brenn_text_fn>(siggen, BRENN_SLOT_GET_ALGORITHM_VERSION)(), "3.1");
  // Here the slot itself is the text pointer, whereas the algorithm version above comes from
  // calling a function.
  EXPECT_STREQ(reinterpret_cast<const char*>(workorder[BRENN_SLOT_IDENTIFIER]), "workorderModuleID");
  EXPECT_EQ(At<brenn_int_of_int_fn>(siggen, BRENN_SLOT_HEADER_ONE_OF_INT)(-9), 1);
  EXPECT_EQ(At<brenn_int_fn>(workorder, BRENN_SLOT_HEADER_ONE)(), 1);
  EXPECT_EQ(At<brenn_int_fn>(workorder, BRENN_SLOT_WORKORDER_TWO_HUNDRED)(), 200);
  EXPECT_EQ(At<brenn_int_fn>(workorder, BRENN_SLOT_WORKORDER_ONE)(), 1);
  EXPECT_EQ(At<brenn_int_of_two_ints_fn>(workorder, BRENN_SLOT_WORKORDER_ZERO_B)(4, 5), 0);

  auto create = At<brenn_create_siggen_fn>(siggen, BRENN_SLOT_CREATE_SIGGEN);
  auto destroy = At<brenn_destroy_siggen_fn>(siggen, BRENN_SLOT_DESTROY_SIGGEN);
  auto write = At<brenn_write_audio_fn>(siggen, BRENN_SLOT_WRITE_AUDIO);
  auto size = At<brenn_get_fingerprint_size_fn>(siggen, BRENN_SLOT_GET_FINGERPRINT_SIZE);
  auto get = At<brenn_get_fingerprint_fn>(siggen, BRENN_SLOT_GET_FINGERPRINT);
  brenn_result_info info{};
  void* instance = nullptr;
  EXPECT_EQ(create(1, 44100, 16, 0, nullptr, &info), BRENN_RESULT_BAD_ARGUMENT);
  // The refused rate leaves the instance null, which is what makes the destroy below a bad
  // argument.
  EXPECT_EQ(create(1, 44101, 16, 0, &instance, &info), BRENN_RESULT_ENGINE_REFUSED);
  EXPECT_EQ(instance, nullptr);
  EXPECT_EQ(destroy(&instance, &info), BRENN_RESULT_BAD_ARGUMENT);
  // 99 is a marker: finding it unchanged after the call shows that info was not written.
  info.code = 99;
  EXPECT_EQ(write(nullptr, nullptr, 0, &info), BRENN_RESULT_BAD_ARGUMENT);
  EXPECT_EQ(info.code, 99);  // a null instance touches nothing

  // Too short, then long enough.
  ASSERT_EQ(create(1, 11025, 16, 0, &instance, nullptr), BRENN_RESULT_OK);
  std::vector<int16_t> pcm(11025);
  // Repeatable noise between -4000 and 3999. For i = 1 the shift gives 40503, the remainder is 503
  // and the sample is -3497.
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t((i * 2654435761u >> 16) % 8000 - 4000);
  // Lengths are in bytes, so 200 covers only 100 samples.
  EXPECT_EQ(write(instance, pcm.data(), 200, &info), BRENN_RESULT_OK);
  // A null buffer of length 0 ends the input, and this call reports whether a fingerprint came of
  // it.
  EXPECT_EQ(write(instance, nullptr, 0, &info), BRENN_RESULT_NO_FINGERPRINT);
  uint32_t length = 0;
  EXPECT_EQ(size(instance, &length, &info), BRENN_RESULT_NO_FINGERPRINT);
  EXPECT_EQ(destroy(&instance, &info), BRENN_RESULT_OK);
  EXPECT_EQ(instance, nullptr);

  ASSERT_EQ(create(1, 11025, 16, 0, &instance, &info), BRENN_RESULT_OK);
  brenn_work_order* record = nullptr;
  ASSERT_EQ(At<brenn_create_work_order_fn>(workorder, BRENN_SLOT_CREATE_WORKORDER)(&record, instance), 0);
  // The third string is the one read back as the work order's ID.
  EXPECT_EQ(At<brenn_set_work_order_strings_fn>(workorder, BRENN_SLOT_SET_WORKORDER_STRINGS)(record, "a", "",
                                                                                             "job 7", nullptr),
            0);
  EXPECT_STREQ(At<brenn_work_order_text_fn>(workorder, BRENN_SLOT_GET_WORKORDER_ID)(record), "job 7");
  EXPECT_EQ(At<brenn_work_order_text_fn>(workorder, BRENN_SLOT_GET_WORKORDER_STRING1)(record), nullptr);
  // Eight writes of 11025 samples, 22050 bytes each, give enough audio for a fingerprint.
  for (int second = 0; second < 8; ++second)
    ASSERT_EQ(write(instance, pcm.data(), uint32_t(pcm.size() * 2), &info), BRENN_RESULT_OK);
  EXPECT_EQ(write(instance, nullptr, 0, &info), BRENN_RESULT_FINGERPRINT_READY);
  EXPECT_EQ(size(instance, nullptr, &info), BRENN_RESULT_BAD_ARGUMENT);
  ASSERT_EQ(size(instance, &length, &info), BRENN_RESULT_OK);
  std::vector<char> text(length);
  // A buffer one byte short is refused without using up the fingerprint, as the next call still
  // gets it.
  EXPECT_EQ(get(instance, text.data(), length - 1, &info), BRENN_RESULT_BAD_ARGUMENT);
  ASSERT_EQ(get(instance, text.data(), length, &info), BRENN_RESULT_OK);
  // The reported size counts the terminating zero.
  EXPECT_EQ(std::strlen(text.data()) + 1, length);
  EXPECT_NE(std::string(text.data()).find("<WORKORDER_ID>job 7</WORKORDER_ID>\n</FINGERPRINT>\n"),
            std::string::npos);
  EXPECT_EQ(destroy(&instance, &info), BRENN_RESULT_OK);
  // The record outlives its instance and is freed by the host.
  EXPECT_EQ(At<brenn_free_work_order_fn>(workorder, BRENN_SLOT_FREE_WORKORDER)(record), 0);
  EXPECT_EQ(At<brenn_free_work_order_fn>(workorder, BRENN_SLOT_FREE_WORKORDER)(nullptr), -1);
  // The tables and the functions taken from them live in the module, so it is closed after the
  // last call.
  dlclose(lib);
}

}  // namespace
