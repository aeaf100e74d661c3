// Many host threads at once: each queries the tables, reads their slots and
// fingerprints its own instances (with work orders) while the others do the
// same. The documents equal those of one thread; the ThreadSanitizer build
// runs this and must report nothing.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/document_check.h"
#include "tests/support/test_signals.h"
#include "tests/plugin/plugin_test_util.h"

namespace {

constexpr int kThreads = 16;
constexpr int kInstancesPerThread = 4;

struct Format {
  int32_t rate;
  int32_t channels;
};
constexpr Format kFormats[] = {{11025, 1}, {44100, 2}, {22050, 3}, {48000, 1}};

// The document without its two wall-clock lines.
std::string Timeless(const std::string& document) {
  std::string out;
  for (const std::string& line : plugintest::Lines(document)) {
    if (line.rfind("<COMP_TIME", 0) == 0 || line.rfind("<TOTAL_TIME", 0) == 0) continue;
    out += line;
    out += '\n';
  }
  return out;
}

// Instance i of a thread: its format, audio and work-order identifier follow
// from i alone, so every thread makes the same documents.
std::string Fingerprint(const testhost::Module& m, int i) {
  // The tables as a host sees them, queried again on every use.
  brenn_table_slot* siggen = m.query("siggen");
  brenn_table_slot* workorder = m.query("WorkOrder");
  if (siggen != m.siggen || workorder != m.workorder) return "<tables moved>";
  if (reinterpret_cast<brenn_text_fn>(siggen[BRENN_SLOT_GET_ALGORITHM_VERSION])() !=
      std::string("3.1")) {
    return "<version>";
  }
  const Format f = kFormats[i % 4];
  const std::vector<int16_t> pcm = testsignals::MakeInput(
      static_cast<uint32_t>(f.rate), static_cast<uint32_t>(f.channels), 6, 100u + i);
  plugintest::Instance inst(m);
  if (inst.Create(f.channels, f.rate) != 0) return "<create>";
  brenn_work_order* record = nullptr;
  reinterpret_cast<brenn_create_work_order_fn>(workorder[BRENN_SLOT_CREATE_WORKORDER])(&record,
                                                                                       inst.handle);
  const std::string id = "order-" + std::to_string(i) + (i % 2 ? "\n&<>" : "");
  reinterpret_cast<brenn_set_work_order_strings_fn>(workorder[BRENN_SLOT_SET_WORKORDER_STRINGS])(
      record, "s0", nullptr, id.c_str(), nullptr);
  inst.Write(pcm, 4096);
  if (inst.End() != 1) return "<end>";
  const std::string doc = inst.Document();
  reinterpret_cast<brenn_free_work_order_fn>(workorder[BRENN_SLOT_FREE_WORKORDER])(record);
  const std::string fault = doccheck::CheckDocument(doc);
  return fault.empty() ? Timeless(doc) : "<" + fault + ">";
}

TEST(Threads, SixteenThreadsGiveTheDocumentsOfOne) {
  testhost::Module m;
  std::vector<std::string> expected;
  for (int i = 0; i < kInstancesPerThread; ++i) expected.push_back(Fingerprint(m, i));
  for (const std::string& doc : expected) ASSERT_EQ(doc.front(), '<') << doc;

  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&m, &got, t] {
      // Each thread starts at a different instance so different formats overlap.
      for (int k = 0; k < kInstancesPerThread; ++k) {
        const int i = (k + t) % kInstancesPerThread;
        got[t].push_back(std::to_string(i) + Fingerprint(m, i));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(got[t].size(), static_cast<size_t>(kInstancesPerThread));
    for (const std::string& entry : got[t]) {
      const int i = entry[0] - '0';
      EXPECT_EQ(entry.substr(1), expected[static_cast<size_t>(i)])
          << "thread " << t << " instance " << i;
    }
  }
}

}  // namespace
