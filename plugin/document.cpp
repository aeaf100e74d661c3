#include "plugin/document.h"

#include <cstdlib>
#include <cstring>


namespace {

// Standard Base64 alphabet.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Writes the document, or only counts its characters while out is null, so
// that one routine fixes both the size of the allocation and its content.
struct TextWriter {
  char* out;
  uint64_t length;

  void Put(const char* s, uint64_t n) {
    if (out) std::memcpy(out + length, s, n);
    length += n;
  }
  void Put(const char* s) { Put(s, std::strlen(s)); }
  void PutUnsigned(uint32_t v) {
    char digits[10];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    char text[10];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    Put(text, static_cast<uint64_t>(n));
  }
  void PutSigned(int32_t v) {
    if (v < 0) {
      Put("-", 1);
      // Magnitude in unsigned arithmetic: -2^31 has no positive int32.
      PutUnsigned(0u - static_cast<uint32_t>(v));
    } else {
      PutUnsigned(static_cast<uint32_t>(v));
    }
  }
  // Element content: the three characters that would break the markup.
  void PutEscaped(const char* s) {
    for (; *s != '\0'; ++s) {
      switch (*s) {
        case '&': Put("&amp;"); break;
        case '<': Put("&lt;"); break;
        case '>': Put("&gt;"); break;
        default: Put(s, 1); break;
      }
    }
  }
  void PutBase64(const uint8_t* data, uint32_t size) {
    if (out) EncodeBase64(data, size, out + length);
    length += Base64Length(size);
  }
};

void WriteDocument(const DocumentInputs& in, TextWriter* w) {
  w->Put("<FINGERPRINT ALG=\"");
  w->Put(kAlgorithmName);
  w->Put("\" ");
  w->Put("VERSION=\"");
  w->Put(kAlgorithmVersion);
  w->Put("\" ");
  w->Put("BUILD=\"");
  w->Put(kBuildText);
  w->Put("\">\n");
  w->Put("<DATA TYPE=\"BINARY\" COUNT=\"");
  w->PutUnsigned(in.payloadSize);
  w->Put("\" ENCODING=\"Base64\">");
  w->PutBase64(in.payload, in.payloadSize);
  w->Put("</DATA>\n");
  w->Put("<COMP_TIME UNITS=\"ms\">");
  w->PutSigned(in.computationMs);
  w->Put("</COMP_TIME>\n");
  w->Put("<TOTAL_TIME UNITS=\"ms\">");
  w->PutSigned(in.totalMs);
  w->Put("</TOTAL_TIME>\n");
  w->Put("<AUDIO>\n");
  w->Put("<CHANNELS>");
  w->PutUnsigned(in.channels);
  w->Put("</CHANNELS>\n");
  w->Put("<SAMPLE_RATE>");
  w->PutUnsigned(in.sampleRate);
  w->Put("</SAMPLE_RATE>\n");
  w->Put("<SAMPLE_SIZE>");
  w->PutUnsigned(in.bitsPerSample);
  w->Put("</SAMPLE_SIZE>\n");
  w->Put("<OFFSET UNITS=\"ms\">");
  w->PutUnsigned(in.offsetMs);
  w->Put("</OFFSET>\n");
  w->Put("<DURATION UNITS=\"ms\">");
  w->PutUnsigned(in.durationMs);
  w->Put("</DURATION>\n");
  w->Put("</AUDIO>\n");
  if (in.workOrderId != nullptr && in.workOrderId[0] != '\0') {
    w->Put("<WORKORDER_ID>");
    w->PutEscaped(in.workOrderId);
    w->Put("</WORKORDER_ID>\n");
  }
  w->Put("</FINGERPRINT>\n");
}

}  // namespace

uint64_t Base64Length(uint32_t size) { return 4 * ((static_cast<uint64_t>(size) + 2) / 3); }

void EncodeBase64(const uint8_t* data, uint32_t size, char* out) {
  uint32_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *out++ = kBase64Alphabet[(v >> 18) & 63];
    *out++ = kBase64Alphabet[(v >> 12) & 63];
    *out++ = kBase64Alphabet[(v >> 6) & 63];
    *out++ = kBase64Alphabet[v & 63];
  }
  const uint32_t rest = size - i;
  if (rest == 0) return;
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  *out++ = kBase64Alphabet[(v >> 18) & 63];
  *out++ = kBase64Alphabet[(v >> 12) & 63];
  *out++ = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  *out++ = '=';
}

bool BuildFingerprintDocument(const DocumentInputs& inputs, char** text, uint32_t* textLength) {
  if (inputs.payload == nullptr || inputs.payloadSize == 0) return false;
  TextWriter counter{nullptr, 0};
  WriteDocument(inputs, &counter);
  // The text length, its terminating 0 included, is kept as a 32-bit count.
  if (counter.length >= UINT32_MAX || counter.length >= SIZE_MAX) return false;
  char* buffer = static_cast<char*>(std::malloc(static_cast<size_t>(counter.length) + 1));
  if (buffer == nullptr) return false;
  TextWriter writer{buffer, 0};
  WriteDocument(inputs, &writer);
  buffer[writer.length] = '\0';
  *text = buffer;
  *textLength = static_cast<uint32_t>(writer.length + 1);
  return true;
}
