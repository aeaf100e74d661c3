// The C interface of libbrenn_host.so as a C program sees it: codes and
// messages instead of exceptions, NULL handled everywhere, messages per
// thread, objects that outlive what made them.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capi/brenn_host.h"

namespace {

// Tests the C interface through its public header, using two sample recordings, generated silence
// and deliberately bad arguments. The tests cover refused NULLs, error messages kept per thread, a
// fingerprint that is used after its module is freed, and the codes returned for unusable audio or
// options. Most calls share the module that Module() loads once; the lifetime test loads its own
// because it has to free it.
const std::string kSamples = BRENN_SAMPLES_DIR;
// Built from kSamples, so it must stay below it: globals in one source file are initialised in the
// order they are defined.
const std::string kPiano = kSamples + "/piano-greensleeves-12s.ogg";
const std::string kDance = kSamples + "/electronic-dance-12s.ogg";

brenn_module* Module() {
  // The initialiser runs on the first call only, and the module is kept for the whole run. If
  // loading fails, the failure is recorded in the test that called first, and later callers get
  // whatever pointer was stored then.
  static brenn_module* module = [] {
    brenn_module* m = nullptr;
    EXPECT_EQ(brenn_module_load(nullptr, &m), BRENN_OK) << brenn_last_error();
    return m;
  }();
  return module;
}

TEST(CApi, NullArgumentsAreRefusedWithACodeAndOutputsCleared) {
  // Starts as a non-null dummy, so the check for nullptr below proves that the failing call itself
  // cleared the output. The dummy must never be dereferenced or freed.
  brenn_fingerprint* fp = reinterpret_cast<brenn_fingerprint*>(1);
  EXPECT_EQ(brenn_fingerprint_file(nullptr, kPiano.c_str(), nullptr, &fp), BRENN_E_ARGUMENT);
  EXPECT_EQ(fp, nullptr);
  EXPECT_STRNE(brenn_last_error(), "");
  EXPECT_EQ(brenn_fingerprint_file(Module(), nullptr, nullptr, &fp), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_fingerprint_file(Module(), kPiano.c_str(), nullptr, nullptr), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_fingerprint_pcm_s16(Module(), nullptr, 100, 1, 11025, nullptr, &fp), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_decode(nullptr, 10, &fp), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_module_load(nullptr, nullptr), BRENN_E_ARGUMENT);
  brenn_comparison c;
  EXPECT_EQ(brenn_compare(nullptr, nullptr, &c), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_describe(nullptr, nullptr), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_library_open("x", 7, nullptr), BRENN_E_ARGUMENT);
  brenn_library* lib = nullptr;
  // The output pointer is valid this time, so the refusal must come from the other arguments.
  EXPECT_EQ(brenn_library_open("x", 7, &lib), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_library_match(nullptr, nullptr, 0, nullptr), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_library_add_document(nullptr, nullptr, nullptr, 0), BRENN_E_ARGUMENT);
  // Accessors and frees take NULL quietly.
  EXPECT_EQ(brenn_fingerprint_block_count(nullptr), 0u);
  EXPECT_EQ(brenn_fingerprint_values(nullptr), nullptr);
  EXPECT_STREQ(brenn_fingerprint_document(nullptr, nullptr), "");
  EXPECT_STREQ(brenn_matches_path(nullptr, 0), "");
  EXPECT_EQ(brenn_groups_size(nullptr, 3), 0u);
  EXPECT_EQ(brenn_column_name(BRENN_BLOCK_VALUES), nullptr);
  brenn_fingerprint_free(nullptr);
  brenn_module_free(nullptr);
  brenn_library_close(nullptr);
  brenn_matches_free(nullptr);
  brenn_groups_free(nullptr);
  brenn_index_report_free(nullptr);
  brenn_paths_free(nullptr);
  for (int s = 0; s <= 12; ++s) EXPECT_NE(brenn_status_text(s), nullptr);
  EXPECT_EQ(brenn_api_version(), BRENN_HOST_API_VERSION);
}

TEST(CApi, MessagesArePerThread) {
  brenn_fingerprint* fp = nullptr;
  ASSERT_EQ(brenn_fingerprint_file(Module(), "/nonexistent/a.wav", nullptr, &fp), BRENN_E_IO);
  // Copied into a string, because later failing calls may change what the returned pointer shows.
  const std::string mine = brenn_last_error();
  EXPECT_EQ(mine, "/nonexistent/a.wav: no such file");
  std::string theirs;
  std::thread t([&] {
    theirs = brenn_last_error();  // nothing failed on this thread yet
    brenn_fingerprint* other = nullptr;
    // The length 12 covers exactly the text "<FINGERPRINT", an opening tag that is cut off, so
    // decoding has to fail and leave a message on this thread.
    brenn_decode("<FINGERPRINT", 12, &other);
    theirs += "|" + std::string(brenn_last_error());
  });
  // The join must come before theirs is read, since the other thread writes it without a lock.
  t.join();
  // The separator in first place shows that the new thread began with an empty message, although
  // this thread had already failed.
  EXPECT_EQ(theirs.substr(0, 1), "|");
  EXPECT_NE(theirs.find("document:"), std::string::npos);
  // The failure on the other thread must not have replaced this thread's message.
  EXPECT_EQ(brenn_last_error(), mine);
}

TEST(CApi, AFingerprintOutlivesItsModuleAndDecodesToItself) {
  brenn_module* module = nullptr;
  ASSERT_EQ(brenn_module_load(nullptr, &module), BRENN_OK) << brenn_last_error();
  EXPECT_STREQ(brenn_module_algorithm(module), "Brenn");
  brenn_fingerprint* fp = nullptr;
  ASSERT_EQ(brenn_fingerprint_file(module, kDance.c_str(), nullptr, &fp), BRENN_OK) << brenn_last_error();
  // Freed before the fingerprint is read, so all later uses of fp check that it does not depend on
  // the module.
  brenn_module_free(module);
  size_t length = 0;
  const char* doc = brenn_fingerprint_document(fp, &length);
  // Equal lengths also show that the text has no NUL inside. This is an assertion because the
  // decoding below relies on the length.
  ASSERT_EQ(std::strlen(doc), length);
  brenn_fingerprint* again = nullptr;
  ASSERT_EQ(brenn_decode(doc, length, &again), BRENN_OK) << brenn_last_error();
  const uint64_t n = brenn_fingerprint_block_count(fp);
  ASSERT_EQ(brenn_fingerprint_block_count(again), n);
  // Compares bytes, not floats, so the round trip through the document must keep every bit of the
  // n blocks.
  EXPECT_EQ(std::memcmp(brenn_fingerprint_values(fp), brenn_fingerprint_values(again),
                        n * BRENN_BLOCK_VALUES * sizeof(float)),
            0);
  EXPECT_STREQ(brenn_fingerprint_document(again, nullptr), doc);
  brenn_comparison c;
  ASSERT_EQ(brenn_compare(fp, again, &c), BRENN_OK);
  EXPECT_EQ(c.similarity, 1.0);
  brenn_summary s;
  ASSERT_EQ(brenn_describe(again, &s), BRENN_OK);
  EXPECT_EQ(s.tempo_bpm, 140.0);
  EXPECT_STREQ(s.key_mode, "major");
  brenn_track_facts facts;
  ASSERT_EQ(brenn_fingerprint_facts(fp, &facts), BRENN_OK);
  EXPECT_EQ(facts.input_rate, 44100);
  EXPECT_NE(std::string(facts.path).find("electronic-dance-12s.ogg"), std::string::npos);
  ASSERT_EQ(brenn_fingerprint_facts(again, &facts), BRENN_OK);
  EXPECT_STREQ(facts.path, "");  // a document knows no file
  brenn_fingerprint_free(again);
  brenn_fingerprint_free(fp);
}

TEST(CApi, FailuresOfTheAudioAreCodes) {
  brenn_fingerprint* fp = nullptr;
  // 5000 zero samples at 11025 Hz mono last about 0.45 seconds, which has to be reported as too
  // short rather than as a bad argument.
  std::vector<int16_t> silence(5000);
  EXPECT_EQ(brenn_fingerprint_pcm_s16(Module(), silence.data(), silence.size(), 1, 11025, nullptr, &fp),
            BRENN_E_TOO_SHORT);
  EXPECT_EQ(fp, nullptr);
  EXPECT_EQ(brenn_fingerprint_pcm_s16(Module(), silence.data(), 100, 256, 11025, nullptr, &fp),
            BRENN_E_ARGUMENT);
  brenn_options o;
  brenn_options_init(&o);
  EXPECT_EQ(o.chunk_bytes, 4096u);
  EXPECT_EQ(o.rate, 0);
  o.chunk_bytes = 0;
  EXPECT_EQ(brenn_fingerprint_file(Module(), kPiano.c_str(), &o, &fp), BRENN_E_ARGUMENT);
  // Restores the default chunk size, so the rate is the one thing wrong in the next call.
  brenn_options_init(&o);
  o.rate = 12345;  // not one of the module's rates
  EXPECT_EQ(brenn_fingerprint_file(Module(), kPiano.c_str(), &o, &fp), BRENN_E_ARGUMENT);
  EXPECT_NE(std::string(brenn_last_error()).find("12345"), std::string::npos);
  o.rate = 22050;  // converted first: the document states the rate
  ASSERT_EQ(brenn_fingerprint_file(Module(), kPiano.c_str(), &o, &fp), BRENN_OK);
  EXPECT_EQ(brenn_fingerprint_sample_rate(fp), 22050u);
  brenn_fingerprint_free(fp);
  fp = nullptr;
  // The file exists but holds no audio, so the code differs from the BRENN_E_IO that a missing
  // file gives.
  EXPECT_EQ(brenn_fingerprint_file(Module(), BRENN_SAMPLES_DIR "/README.md", nullptr, &fp), BRENN_E_AUDIO);
  brenn_module* m = nullptr;
  EXPECT_EQ(brenn_module_load(BRENN_SAMPLES_DIR "/README.md", &m), BRENN_E_MODULE);
  EXPECT_EQ(m, nullptr);
}

}  // namespace
