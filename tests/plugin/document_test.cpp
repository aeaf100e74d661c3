// The fingerprint document byte for byte, with and without a work order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/plugin/plugin_test_util.h"

namespace {

using plugintest::Between;
using plugintest::Instance;
using plugintest::kOneBlockSamples;
using plugintest::Lines;
using plugintest::TestAudio;

// The document of a one-block 11025 Hz mono stream; when setStrings is true a
// work order with the four strings is attached before the audio.
std::string OneBlockDocument(const testhost::Module& m, bool setStrings = false,
                             const char* s0 = nullptr, const char* s1 = nullptr,
                             const char* id = nullptr, const char* s3 = nullptr) {
  Instance inst(m);
  if (inst.Create(1, 11025) != 0) return "<create failed>";
  brenn_work_order* record = nullptr;
  const brenn_table_slot* w = m.workorder;
  if (setStrings) {
    if (reinterpret_cast<brenn_create_work_order_fn>(w[BRENN_SLOT_CREATE_WORKORDER])(
            &record, inst.handle) != 0)
      return "<work order failed>";
    reinterpret_cast<brenn_set_work_order_strings_fn>(w[BRENN_SLOT_SET_WORKORDER_STRINGS])(
        record, s0, s1, id, s3);
  }
  inst.Write(TestAudio(kOneBlockSamples, 1));
  const int32_t end = inst.End();
  std::string doc = end == 1 ? inst.Document() : "<end " + std::to_string(end) + ">";
  if (record) reinterpret_cast<brenn_free_work_order_fn>(w[BRENN_SLOT_FREE_WORKORDER])(record);
  return doc;
}

// The expected text, with the measured times and the payload of doc itself.
std::string Expected(const std::string& doc, const std::string& workOrderLine) {
  return "<FINGERPRINT ALG=\"Brenn\" VERSION=\"3.1\" BUILD=\"1.1\">\n"
         "<DATA TYPE=\"BINARY\" COUNT=\"320\" ENCODING=\"Base64\">" +
         Between(doc, "ENCODING=\"Base64\">", "</DATA>") +
         "</DATA>\n"
         "<COMP_TIME UNITS=\"ms\">" +
         Between(doc, "<COMP_TIME UNITS=\"ms\">", "</COMP_TIME>") +
         "</COMP_TIME>\n"
         "<TOTAL_TIME UNITS=\"ms\">" +
         Between(doc, "<TOTAL_TIME UNITS=\"ms\">", "</TOTAL_TIME>") +
         "</TOTAL_TIME>\n"
         "<AUDIO>\n"
         "<CHANNELS>1</CHANNELS>\n"
         "<SAMPLE_RATE>11025</SAMPLE_RATE>\n"
         "<SAMPLE_SIZE>16</SAMPLE_SIZE>\n"
         "<OFFSET UNITS=\"ms\">0</OFFSET>\n"
         "<DURATION UNITS=\"ms\">1815</DURATION>\n"
         "</AUDIO>\n" +
         workOrderLine + "</FINGERPRINT>\n";
}

bool IsDecimal(const std::string& s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

TEST(Document, OneBlockByteForByte) {
  testhost::Module m;
  const std::string doc = OneBlockDocument(m);
  EXPECT_EQ(doc, Expected(doc, ""));
  EXPECT_EQ(Lines(doc).size(), 12u);

  // Times are plain decimals; the total spans the time spent in the engine.
  const std::string comp = Between(doc, "<COMP_TIME UNITS=\"ms\">", "</COMP_TIME>");
  const std::string total = Between(doc, "<TOTAL_TIME UNITS=\"ms\">", "</TOTAL_TIME>");
  ASSERT_TRUE(IsDecimal(comp)) << comp;
  ASSERT_TRUE(IsDecimal(total)) << total;
  EXPECT_LE(std::stoll(comp), std::stoll(total));

  // 320 bytes = 3 * 106 + 2: 428 characters ending in a single '='.
  const std::string base64 = Between(doc, "ENCODING=\"Base64\">", "</DATA>");
  ASSERT_EQ(base64.size(), 428u);
  EXPECT_EQ(base64[427], '=');
  EXPECT_NE(base64[426], '=');
  const std::vector<uint8_t> payload = testhost::DecodeBase64(base64);
  ASSERT_EQ(payload.size(), 320u);
  EXPECT_EQ(plugintest::EncodeBase64(payload), base64);
  // The packed block's three zero bytes before its trailer.
  EXPECT_EQ(payload[316], 0);
  EXPECT_EQ(payload[317], 0);
  EXPECT_EQ(payload[318], 0);
}

TEST(Document, WorkOrderIdentifierLine) {
  testhost::Module m;
  // (one letter, empty, identifier, null): the third string is the identifier.
  const std::string doc = OneBlockDocument(m, true, "A", "", "WO-2024-17", nullptr);
  EXPECT_EQ(doc, Expected(doc, "<WORKORDER_ID>WO-2024-17</WORKORDER_ID>\n"));
  EXPECT_EQ(Lines(doc).size(), 13u);
}

TEST(Document, NoIdentifierNoLine) {
  testhost::Module m;
  for (const char* id : {static_cast<const char*>(nullptr), ""}) {
    const std::string doc = OneBlockDocument(m, true, "first", "second", id, "fourth");
    EXPECT_EQ(doc, Expected(doc, ""));
  }
}

// Markup characters in the identifier are escaped so the document stays
// well-formed; quotes need nothing in element content.
TEST(Document, IdentifierIsEscaped) {
  testhost::Module m;
  const std::string doc = OneBlockDocument(m, true, nullptr, nullptr, "a<b>&c \"d\" 'e' &amp;");
  EXPECT_EQ(doc, Expected(doc, "<WORKORDER_ID>a&lt;b&gt;&amp;c \"d\" 'e' &amp;amp;"
                               "</WORKORDER_ID>\n"));
}

TEST(Document, CountAndBase64GrowWithTheBlocks) {
  testhost::Module m;
  Instance inst(m);
  ASSERT_EQ(inst.Create(1, 11025), 0);
  ASSERT_EQ(inst.Write(TestAudio(70000, 1)), 0);
  ASSERT_EQ(inst.End(), 1);
  const std::string doc = inst.Document();
  const std::string count = Between(doc, "COUNT=\"", "\"");
  ASSERT_TRUE(IsDecimal(count)) << count;
  const uint32_t bytes = static_cast<uint32_t>(std::stoul(count));
  EXPECT_EQ(bytes % 320, 0u);
  EXPECT_GT(bytes, 320u);
  const std::string base64 = Between(doc, "ENCODING=\"Base64\">", "</DATA>");
  EXPECT_EQ(base64.size(), 4 * ((bytes + 2) / 3));
  EXPECT_EQ(plugintest::EncodeBase64(testhost::DecodeBase64(base64)), base64);
  EXPECT_EQ(testhost::Blocks(doc).size(), bytes / 320);
}

}  // namespace
