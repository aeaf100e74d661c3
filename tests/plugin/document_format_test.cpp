// The document builder on its own, for values no host session can reach:
// times past 2^31 ms, format fields past 2^31, payloads that are not whole
// packed blocks. The builder is linked into this program directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/document.h"
#include "tests/support/document_check.h"
#include "tests/plugin/plugin_test_util.h"

namespace {

using plugintest::Between;

struct Built {
  bool ok = false;
  std::string text;
  uint32_t length = 0;
};

// The document made and written whole, as the instance writes it into the
// host's buffer.
Built Build(const DocumentInputs& in, const uint8_t* payload) {
  Built b;
  FingerprintDocument document{};
  b.ok = MakeFingerprintDocument(in, &document);
  if (b.ok) {
    std::string text(document.textLength, 'x');
    b.ok = WriteFingerprintDocument(document, BytesPayload(payload), &text[0]);
    EXPECT_EQ(text.back(), '\0');
    b.text.assign(text.c_str());
    b.length = document.textLength;
    ReleaseFingerprintDocument(&document);
    EXPECT_EQ(document.around, nullptr);
  }
  return b;
}

DocumentInputs Inputs(uint32_t size) {
  DocumentInputs in{};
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
    DocumentInputs in = Inputs(1);
    in.computationMs = c.computation;
    in.totalMs = c.total;
    in.channels = c.channels;
    in.sampleRate = c.rate;
    in.durationMs = c.duration;
    in.offsetMs = c.duration;
    const Built b = Build(in, &byte);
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
    const Built b = Build(Inputs(size), data);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(Between(b.text, "COUNT=\"", "\""), std::to_string(size));
    EXPECT_EQ(Between(b.text, "ENCODING=\"Base64\">", "</DATA>"), c.base64) << c.base64;
  }
}

// Payloads longer than one piece: the Base64 of the pieces reads as that of
// the whole payload, whatever is left for the last piece.
TEST(DocumentFormat, PayloadWrittenInPiecesReadsAsOne) {
  std::vector<uint8_t> payload(4 * kPayloadPiece);
  uint32_t seed = 3;
  for (uint8_t& v : payload) v = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  for (uint32_t size : {kPayloadPiece - 1, kPayloadPiece, kPayloadPiece + 1, 2 * kPayloadPiece + 2,
                        4 * kPayloadPiece}) {
    const Built b = Build(Inputs(size), payload.data());
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(Between(b.text, "ENCODING=\"Base64\">", "</DATA>"),
              plugintest::EncodeBase64(std::vector<uint8_t>(payload.begin(), payload.begin() + size)))
        << size;
    EXPECT_EQ(b.length, b.text.size() + 1);
  }
}

TEST(DocumentFormat, NoPayloadNoDocumentAndUnreadablePayloadFails) {
  FingerprintDocument document{};
  document.textLength = 99;
  EXPECT_FALSE(MakeFingerprintDocument(Inputs(0), &document));
  EXPECT_EQ(document.around, nullptr);
  EXPECT_EQ(document.textLength, 99u);

  ASSERT_TRUE(MakeFingerprintDocument(Inputs(2 * kPayloadPiece), &document));
  const DocumentPayload failing{
      [](const void*, uint32_t offset, uint32_t, uint8_t* out) {
        std::memset(out, 0, kPayloadPiece);
        return offset == 0;
      },
      nullptr};
  std::string text(document.textLength, 'x');
  EXPECT_FALSE(WriteFingerprintDocument(document, failing, &text[0]));
  ReleaseFingerprintDocument(&document);
}

}  // namespace

namespace {

// Any bytes in the identifier leave a well-formed document of one element
// per line; text made of characters XML can hold comes back unchanged once
// its references are resolved, and nothing else is lost but the bytes that
// become U+FFFD.
TEST(DocumentFormat, IdentifierOfAnyBytesKeepsTheDocumentWellFormed) {
  uint8_t payload[320] = {};
  uint32_t seed = 7;
  const auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 24;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string id;
    const uint32_t length = 1 + next() % 24;
    for (uint32_t i = 0; i < length; ++i) {
      // Mostly bytes around the interesting ranges: controls, markup, UTF-8 leads.
      const uint32_t kind = next() % 4;
      uint8_t b = static_cast<uint8_t>(kind == 0 ? next() % 0x20 : kind == 1 ? 0x80 + next() % 0x80
                                                                              : next());
      if (b == 0) b = '\n';
      id += static_cast<char>(b);
    }
    DocumentInputs in = Inputs(sizeof payload);
    in.workOrderId = id.c_str();
    const Built b = Build(in, payload);
    ASSERT_TRUE(b.ok);
    doccheck::DocumentFacts facts;
    ASSERT_EQ(doccheck::CheckDocument(b.text, &facts), "") << testing::PrintToString(id);
    ASSERT_TRUE(facts.hasWorkOrderId);
    // Each byte of the identifier is either kept or part of a replacement.
    EXPECT_LE(facts.workOrderId.size(), 3 * id.size());
  }
}

struct EscapeCase {
  const char* id;
  const char* written;
};

TEST(DocumentFormat, IdentifierBytesAndHowTheyAreWritten) {
  const EscapeCase cases[] = {
      {"WO-2024-17", "WO-2024-17"},
      {"a<b>&c \"d\" 'e'", "a&lt;b&gt;&amp;c \"d\" 'e'"},
      {"two\nlines", "two&#10;lines"},
      {"cr\r\nlf", "cr&#13;&#10;lf"},
      {"tab\there", "tab&#9;here"},
      {"bell\a esc\x1b del\x7f", "bell\xEF\xBF\xBD esc\xEF\xBF\xBD del&#127;"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xB5"},
      {"cut \xC3", "cut \xEF\xBF\xBD"},
      {"cut \xE2\x82 x", "cut \xEF\xBF\xBD x"},
      {"stray \x80\xBF", "stray \xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong \xC0\xAF \xE0\x80\xAF", "overlong \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD"},
      {"nonchar \xEF\xBF\xBE \xEF\xBF\xBD", "nonchar \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"beyond \xF4\x90\x80\x80 \xF5\x80", "beyond \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"\xC2\x85\xC2\xA0", "\xC2\x85\xC2\xA0"},  // C1 and no-break space are XML characters
  };
  uint8_t payload[320] = {};
  for (const EscapeCase& c : cases) {
    DocumentInputs in = Inputs(sizeof payload);
    in.workOrderId = c.id;
    const Built b = Build(in, payload);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(Between(b.text, "<WORKORDER_ID>", "</WORKORDER_ID>\n"), c.written)
        << testing::PrintToString(std::string(c.id));
    EXPECT_EQ(doccheck::CheckDocument(b.text), "") << testing::PrintToString(std::string(c.id));
  }
}

}  // namespace
