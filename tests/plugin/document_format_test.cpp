// The document builder on its own, for values no host session can reach:
// times past 2^31 ms, format fields past 2^31, payloads that are not whole
// packed blocks. The builder is linked into this program directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "plugin/document.h"
#include "tests/plugin/plugin_test_util.h"

namespace {

using plugintest::Between;

struct Built {
  bool ok = false;
  std::string text;
  uint32_t length = 0;
};

Built Build(const DocumentInputs& in) {
  Built b;
  char* text = nullptr;
  b.ok = BuildFingerprintDocument(in, &text, &b.length);
  if (b.ok) {
    b.text.assign(text);
    std::free(text);
  }
  return b;
}

DocumentInputs Inputs(const uint8_t* payload, uint32_t size) {
  DocumentInputs in{};
  in.payload = payload;
  in.payloadSize = size;
  in.channels = 1;
  in.sampleRate = 11025;
  in.bitsPerSample = 16;
  return in;
}

// Times are written as signed 32-bit values, the counts and the format as
// unsigned ones.
TEST(DocumentFormat, SignedTimesUnsignedCounts) {
  const uint8_t byte = 0;
  struct Case {
    int32_t computation, total;
    uint32_t channels, rate, duration;
    const char *comp, *tot, *chan, *rateText, *dur;
  };
  const Case cases[] = {
      {0, 2147483647, 0, 1, 0, "0", "2147483647", "0", "1", "0"},
      {-1, INT32_MIN, 4294967295u, 2147483648u, 4294967295u, "-1", "-2147483648", "4294967295",
       "2147483648", "4294967295"},
      {-10, 10, 1000000000u, 96000, 100, "-10", "10", "1000000000", "96000", "100"},
  };
  for (const Case& c : cases) {
    DocumentInputs in = Inputs(&byte, 1);
    in.computationMs = c.computation;
    in.totalMs = c.total;
    in.channels = c.channels;
    in.sampleRate = c.rate;
    in.durationMs = c.duration;
    in.offsetMs = c.duration;
    const Built b = Build(in);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(b.length, b.text.size() + 1);
    EXPECT_EQ(Between(b.text, "<COMP_TIME UNITS=\"ms\">", "</COMP_TIME>"), c.comp);
    EXPECT_EQ(Between(b.text, "<TOTAL_TIME UNITS=\"ms\">", "</TOTAL_TIME>"), c.tot);
    EXPECT_EQ(Between(b.text, "<CHANNELS>", "</CHANNELS>"), c.chan);
    EXPECT_EQ(Between(b.text, "<SAMPLE_RATE>", "</SAMPLE_RATE>"), c.rateText);
    EXPECT_EQ(Between(b.text, "<DURATION UNITS=\"ms\">", "</DURATION>"), c.dur);
    EXPECT_EQ(Between(b.text, "<OFFSET UNITS=\"ms\">", "</OFFSET>"), c.dur);
  }
}

TEST(DocumentFormat, Base64OfEveryRemainder) {
  struct Case {
    std::string bytes;
    const char* base64;
  };
  const Case cases[] = {
      {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},    {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8="},  {"\xFB\xFF\xBF", "+/+/"}, {std::string(1, '\0'), "AA=="},
  };
  for (const Case& c : cases) {
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    const uint32_t size = static_cast<uint32_t>(c.bytes.size());
    const Built b = Build(Inputs(data, size));
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(Between(b.text, "COUNT=\"", "\""), std::to_string(size));
    EXPECT_EQ(Between(b.text, "ENCODING=\"Base64\">", "</DATA>"), c.base64) << c.base64;
  }
}

TEST(DocumentFormat, NoPayloadNoDocument) {
  const uint8_t byte = 7;
  char sentinel = 'x';
  char* text = &sentinel;
  uint32_t length = 99;
  EXPECT_FALSE(BuildFingerprintDocument(Inputs(nullptr, 1), &text, &length));
  EXPECT_FALSE(BuildFingerprintDocument(Inputs(&byte, 0), &text, &length));
  EXPECT_EQ(text, &sentinel);
  EXPECT_EQ(length, 99u);
}

}  // namespace
