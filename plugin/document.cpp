#include "plugin/document.h"

#include <cstdlib>
#include <cstring>

namespace {

// Standard Base64 alphabet.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// U+FFFD in UTF-8.
constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the well-formed UTF-8 character of an XML-allowed code point at
// s (s[0] >= 0x20), or 0 when there is none. Only the shortest form is valid;
// surrogates, code points above U+10FFFF, U+FFFE and U+FFFF are not.
uint32_t Utf8CharacterLength(const unsigned char* s) {
  const unsigned char c = s[0];
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return IsContinuation(s[1]) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (s[1] < lo || s[1] > hi || !IsContinuation(s[2])) return 0;
    if (c == 0xEF && s[1] == 0xBF && (s[2] == 0xBE || s[2] == 0xBF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (s[1] < lo || s[1] > hi || !IsContinuation(s[2]) || !IsContinuation(s[3])) return 0;
    return 4;
  }
  return 0;
}

// Bytes one U+FFFD stands for at an invalid sequence: the lead byte and the
// continuation bytes that followed it (at most three), so that a truncated
// character gives one replacement. A terminating 0 is never a continuation
// byte, so the scan stops at it.
uint32_t InvalidSequenceLength(const unsigned char* s) {
  uint32_t n = 1;
  if (s[0] >= 0xC0) {
    while (n < 4 && IsContinuation(s[n])) ++n;
  }
  return n;
}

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
  // Element content of any bytes, so that the document stays well-formed
  // XML with one element per line: the three markup characters as entities;
  // line feed, carriage return and tab, and DEL, as character references;
  // every byte that is not part of a character XML can hold (other control
  // characters, invalid or overlong UTF-8, surrogates, U+FFFE and U+FFFF)
  // as U+FFFD, the replacement character. Other text is written unchanged.
  void PutEscaped(const char* text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s != 0) {
      const unsigned char c = *s;
      switch (c) {
        case '&': Put("&amp;"); ++s; continue;
        case '<': Put("&lt;"); ++s; continue;
        case '>': Put("&gt;"); ++s; continue;
        case '\t': Put("&#9;"); ++s; continue;
        case '\n': Put("&#10;"); ++s; continue;
        case '\r': Put("&#13;"); ++s; continue;
        case 0x7F: Put("&#127;"); ++s; continue;
        default: break;
      }
      if (c < 0x20) {
        Put(kReplacement);
        ++s;
        continue;
      }
      const uint32_t n = Utf8CharacterLength(s);
      if (n == 0) {
        Put(kReplacement);
        s += InvalidSequenceLength(s);
        continue;
      }
      Put(reinterpret_cast<const char*>(s), n);
      s += n;
    }
  }
};

// The text up to the payload's Base64.
void WriteHead(const DocumentInputs& in, TextWriter* w) {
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
}

// The text after the payload's Base64.
void WriteTail(const DocumentInputs& in, TextWriter* w) {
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

DocumentPayload BytesPayload(const uint8_t* bytes) {
  const auto read = [](const void* context, uint32_t offset, uint32_t n, uint8_t* out) {
    std::memcpy(out, static_cast<const uint8_t*>(context) + offset, n);
    return true;
  };
  return DocumentPayload{read, bytes};
}

bool MakeFingerprintDocument(const DocumentInputs& inputs, FingerprintDocument* document) {
  if (inputs.payloadSize == 0) return false;
  TextWriter head{nullptr, 0};
  WriteHead(inputs, &head);
  TextWriter tail{nullptr, 0};
  WriteTail(inputs, &tail);
  // The text length, its terminating 0 included, is kept as a 32-bit count.
  const uint64_t length = head.length + Base64Length(inputs.payloadSize) + tail.length;
  if (length >= UINT32_MAX) return false;
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(head.length + tail.length)));
  if (text == nullptr) return false;
  TextWriter writer{text, 0};
  WriteHead(inputs, &writer);
  WriteTail(inputs, &writer);
  document->around = text;
  document->headLength = static_cast<uint32_t>(head.length);
  document->tailLength = static_cast<uint32_t>(tail.length);
  document->payloadSize = inputs.payloadSize;
  document->textLength = static_cast<uint32_t>(length + 1);
  return true;
}

static_assert(kPayloadPiece % 3 == 0, "a piece is whole Base64 groups");

bool WriteFingerprintDocument(const FingerprintDocument& document, const DocumentPayload& payload,
                              char* out) {
  std::memcpy(out, document.around, document.headLength);
  out += document.headLength;
  uint8_t piece[kPayloadPiece];
  for (uint32_t offset = 0; offset < document.payloadSize; offset += kPayloadPiece) {
    const uint32_t rest = document.payloadSize - offset;
    const uint32_t n = rest < kPayloadPiece ? rest : kPayloadPiece;
    if (!payload.read(payload.context, offset, n, piece)) return false;
    // Every piece but the last is a whole number of 3-byte groups, so the
    // pieces' Base64 texts follow one another as the whole payload's does.
    EncodeBase64(piece, n, out);
    out += Base64Length(n);
  }
  std::memcpy(out, document.around + document.headLength, document.tailLength);
  out[document.tailLength] = '\0';
  return true;
}

void ReleaseFingerprintDocument(FingerprintDocument* document) {
  std::free(document->around);
  *document = FingerprintDocument{};
}
