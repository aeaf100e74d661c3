// A strict structural check of a fingerprint document, for the tests and the
// fuzz targets: one element per line in the fixed order, decimal numbers,
// valid Base64 whose decoded size is COUNT, and a WORKORDER_ID that is
// well-formed XML text (valid UTF-8 of characters XML can hold, markup only
// as the references the module writes).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace doccheck {

// CheckDocument fills a local copy and hands it over only when the whole document passes. The
// strict order of its checks is what makes these values meaningful together, for example that
// count equals the decoded payload size.
struct DocumentFacts {
  uint32_t count = 0;  // COUNT, the payload bytes
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t bitsPerSample = 0;
  uint32_t durationMs = 0;
  bool hasWorkOrderId = false;
  std::string workOrderId;  // with its references resolved
};

// The gaps are deliberate: most controls below 0x20, the surrogates 0xD800 to 0xDFFF, and 0xFFFE
// and 0xFFFF all fail. DEL (0x7F) passes here, so CheckText has to refuse its raw form itself.
inline bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Picks the shortest form by range and does no checking of c, so CheckText calls IsXmlChar first.
// For example 233 (0xE9) takes the two-byte branch and gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 =
// 0xA9.
inline void AppendUtf8(uint32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 character at text[i] (shortest form only); 0 bytes when
// the sequence is not valid.
inline size_t DecodeUtf8(const std::string& text, size_t i, uint32_t* c) {
  // Reading past the end yields 0, which is not a continuation byte, so a sequence cut off by the
  // end of the text fails in the loop below. At k = 0 the same 0 would pass as a one-byte
  // character, so the caller must keep i inside the text.
  const auto byte = [&](size_t k) -> uint32_t {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  const uint32_t b0 = byte(0);
  size_t n;
  uint32_t min;
  if (b0 < 0x80) {
    *c = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, min = 0x80, *c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, min = 0x800, *c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, *c = b0 & 0x07;
  } else {
    // Lands here for a stray continuation byte (0x80 to 0xBF) or a lead byte of 0xF8 and above.
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    *c = (*c << 6) | (byte(k) & 0x3F);
  }
  // The comparison with min rejects overlong forms: 0xC0 0x80 decodes to 0, below the 0x80 a
  // two-byte sequence must reach. Surrogates, such as 0xED 0xA0 0x80 for 0xD800, and values past
  // the Unicode range fail too.
  if (*c < min || *c > 0x10FFFF || (*c >= 0xD800 && *c <= 0xDFFF)) return 0;
  return n;
}

// Element content as this module writes it; "" when it is well-formed, else
// the reason. *text receives the content with its references resolved.
inline std::string CheckText(const std::string& content, std::string* text) {
  text->clear();
  for (size_t i = 0; i < content.size();) {
    const unsigned char b = static_cast<unsigned char>(content[i]);
    if (b == '<' || b == '>') return "raw markup character in text";
    // Stricter than IsXmlChar: tab, line feed, carriage return and DEL are legal XML characters
    // but must appear here as numeric references, such as &#9; for a tab.
    if (b < 0x20 || b == 0x7F) return "raw control byte " + std::to_string(b) + " in text";
    if (b == '&') {
      const size_t semi = content.find(';', i);
      // The limit leaves at most nine characters between "&" and ";", so a numeric reference has
      // at most eight digits. That keeps std::stoul below from throwing and its result, at most
      // 99999999, within uint32_t.
      if (semi == std::string::npos || semi - i > 10) return "unterminated reference";
      const std::string name = content.substr(i + 1, semi - i - 1);
      if (name == "amp") {
        *text += '&';
      } else if (name == "lt") {
        *text += '<';
      } else if (name == "gt") {
        *text += '>';
      } else if (name.size() >= 2 && name[0] == '#' &&
                 name.find_first_not_of("0123456789", 1) == std::string::npos) {
        const uint32_t c = static_cast<uint32_t>(std::stoul(name.substr(1)));
        // A reference can name a number that is no character at all, such as &#0; or &#55296;, so
        // the value is checked before it is encoded.
        if (!IsXmlChar(c)) return "reference to a character XML cannot hold";
        AppendUtf8(c, text);
      } else {
        return "unknown reference &" + name + ";";
      }
      i = semi + 1;
      continue;
    }
    uint32_t c = 0;
    const size_t n = DecodeUtf8(content, i, &c);
    if (n == 0) return "invalid UTF-8 at byte " + std::to_string(i);
    if (!IsXmlChar(c)) return "character XML cannot hold";
    // The bytes are copied as they stand, since DecodeUtf8 has already shown them to be the
    // shortest form.
    text->append(content, i, n);
    i += n;
  }
  return {};
}

// Accepts one spelling per number: "0" passes, "07" and "+7" do not. Ten digits at most keep x far
// inside 64 bits, so the comparison with UINT32_MAX sees the true value and not a wrapped one. *v
// is untouched on failure.
inline bool ParseUnsigned(const std::string& s, uint32_t* v) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
  }
  if (x > UINT32_MAX) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

// The magnitude is parsed without its sign, so the negative side may reach 0x80000000, one more
// than the positive side. "-0" is refused, and "-" or "--5" fail inside ParseUnsigned.
inline bool ParseSigned(const std::string& s) {
  uint32_t v = 0;
  if (!s.empty() && s[0] == '-') return ParseUnsigned(s.substr(1), &v) && v != 0 && v <= 0x80000000u;
  return ParseUnsigned(s, &v) && v <= 0x7FFFFFFFu;
}

// Decoded bytes of standard Base64 with "=" padding; false when invalid.
inline bool DecodeBase64(const std::string& text, uint64_t* size) {
  if (text.size() % 4 != 0) return false;
  uint64_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (letter) continue;
    // "=" only in the last two places, and "x=" before "=" never "=x".
    if (c != '=' || i + 2 < text.size()) return false;
    // In a group ending "x=", the second-to-last place may hold "=" only if the last does too:
    // "QQ==" and "QUI=" pass, "QQ=A" does not.
    if (i + 2 == text.size() && text[i + 1] != '=') return false;
  }
  // Each group of four stands for three bytes, less one per "=": "QQ==" gives 3 - 2 = 1. Empty
  // text is valid and gives 0.
  n = text.size() / 4 * 3;
  if (!text.empty() && text.back() == '=') --n;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --n;
  *size = n;
  return true;
}

// "" when doc is a well-formed document, else the first fault found.
inline std::string CheckDocument(const std::string& doc, DocumentFacts* facts = nullptr) {
  DocumentFacts f;
  if (doc.empty() || doc.back() != '\n') return "does not end in a line feed";
  if (doc.find('\r') != std::string::npos) return "carriage return";
  if (doc.find('\0') != std::string::npos) return "NUL byte";
  std::vector<std::string> lines;
  // The document is known to end in a line feed, so find succeeds for each start and nl is never
  // npos.
  for (size_t start = 0; start < doc.size();) {
    const size_t nl = doc.find('\n', start);
    lines.push_back(doc.substr(start, nl - start));
    start = nl + 1;
  }
  // This has to precede the fixed indexes below, which reach lines[10] in either case and
  // lines[11] when there are 13 lines.
  if (lines.size() != 12 && lines.size() != 13) {
    return "expected 12 or 13 lines, got " + std::to_string(lines.size());
  }
  // Content of a one-line element <open>content</close>, or false.
  const auto element = [](const std::string& line, const std::string& open,
                          const std::string& close, std::string* content) {
    // Without this test the two tags could match overlapping parts of a short line, and the length
    // passed to substr would wrap around.
    if (line.size() < open.size() + close.size()) return false;
    if (line.compare(0, open.size(), open) != 0) return false;
    if (line.compare(line.size() - close.size(), close.size(), close) != 0) return false;
    *content = line.substr(open.size(), line.size() - open.size() - close.size());
    return true;
  };
  if (lines[0] != "<FINGERPRINT ALG=\"Brenn\" VERSION=\"3.1\" BUILD=\"1.1\">") {
    return "start tag: " + lines[0];
  }
  std::string v;
  if (!element(lines[1], "<DATA TYPE=\"BINARY\" COUNT=\"", "</DATA>", &v)) return "DATA line";
  // The opening text given to element stops inside the COUNT attribute, so v still holds the
  // number, the rest of the tag and the payload. The text searched for is 20 characters long,
  // hence the quote + 20 below.
  const size_t quote = v.find("\" ENCODING=\"Base64\">");
  if (quote == std::string::npos) return "DATA attributes";
  if (!ParseUnsigned(v.substr(0, quote), &f.count)) return "COUNT";
  uint64_t decoded = 0;
  if (!DecodeBase64(v.substr(quote + 20), &decoded)) return "Base64 payload";
  if (decoded != f.count) return "COUNT disagrees with the payload";
  // A zero count is named separately because 0 % 320 is 0. One block of 320 bytes is 428 Base64
  // characters with one "=": 107 * 3 - 1 = 320.
  if (f.count == 0 || f.count % 320 != 0) return "COUNT is not whole packed blocks";
  if (!element(lines[2], "<COMP_TIME UNITS=\"ms\">", "</COMP_TIME>", &v) || !ParseSigned(v)) {
    return "COMP_TIME";
  }
  if (!element(lines[3], "<TOTAL_TIME UNITS=\"ms\">", "</TOTAL_TIME>", &v) || !ParseSigned(v)) {
    return "TOTAL_TIME";
  }
  if (lines[4] != "<AUDIO>") return "AUDIO start tag";
  struct Field {
    const char* open;
    const char* close;
    uint32_t* value;
  };
  uint32_t offset = 0;
  const Field fields[] = {
      {"<CHANNELS>", "</CHANNELS>", &f.channels},
      {"<SAMPLE_RATE>", "</SAMPLE_RATE>", &f.sampleRate},
      {"<SAMPLE_SIZE>", "</SAMPLE_SIZE>", &f.bitsPerSample},
      {"<OFFSET UNITS=\"ms\">", "</OFFSET>", &offset},
      {"<DURATION UNITS=\"ms\">", "</DURATION>", &f.durationMs},
  };
  for (size_t i = 0; i < 5; ++i) {
    if (!element(lines[5 + i], fields[i].open, fields[i].close, &v) ||
        !ParseUnsigned(v, fields[i].value)) {
      return std::string("element ") + fields[i].open;
    }
  }
  if (offset != 0) return "OFFSET is not 0";
  if (lines[10] != "</AUDIO>") return "AUDIO end tag";
  if (lines.size() == 13) {
    if (!element(lines[11], "<WORKORDER_ID>", "</WORKORDER_ID>", &v)) return "WORKORDER_ID line";
    // An absent identifier is shown by leaving the whole line out, which gives 12 lines, so an
    // empty element counts as a fault.
    if (v.empty()) return "empty WORKORDER_ID";
    const std::string fault = CheckText(v, &f.workOrderId);
    if (!fault.empty()) return "WORKORDER_ID: " + fault;
    f.hasWorkOrderId = true;
  }
  if (lines.back() != "</FINGERPRINT>") return "end tag";
  // On a fault the caller's struct keeps whatever it held before the call.
  if (facts != nullptr) *facts = f;
  return {};
}

}  // namespace doccheck
