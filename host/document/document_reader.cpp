#include "host/document/document_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "format/packing.h"

namespace brenn {

namespace {

// A short, printable excerpt of what was found, for error messages.
std::string Excerpt(std::string_view s, size_t from = 0) {
  if (from >= s.size()) return "the end of the line";
  constexpr size_t kMax = 40;
  std::string out = "\"";
  size_t i = from;
  for (; i < s.size() && i < from + kMax; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += char(c);
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    }
  }
  out += '"';
  if (i < s.size()) out += "...";
  return out;
}

// Walks a line piece by piece; the first mismatch is kept.
struct LineMatcher {
  std::string_view line;
  size_t pos = 0;
  bool ok = true;

  explicit LineMatcher(std::string_view l) : line(l) {}

  bool Literal(const char* text) {
    if (!ok) return false;
    const size_t n = std::strlen(text);
    if (line.compare(pos, n, text) != 0) return ok = false;
    pos += n;
    return true;
  }
  // Everything up to (not including) the next stop character, which must exist.
  bool Until(char stop, std::string* value) {
    if (!ok) return false;
    const size_t end = line.find(stop, pos);
    if (end == std::string::npos) return ok = false;
    value->assign(line.substr(pos, end - pos));
    pos = end;
    return true;
  }
  bool AtEnd() {
    if (ok && pos != line.size()) ok = false;
    return ok;
  }
};

// Decimal with no sign, no leading zeros, within 32 bits.
bool ParseUnsigned(const std::string& s, uint32_t* value) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v > UINT32_MAX) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// As ParseUnsigned, with an optional minus sign ("-0" is not written).
bool ParseSigned(const std::string& s, int32_t* value) {
  const bool negative = !s.empty() && s[0] == '-';
  uint32_t magnitude = 0;
  if (!ParseUnsigned(negative ? s.substr(1) : s, &magnitude)) return false;
  if (negative) {
    if (magnitude == 0 || magnitude > 2147483648u) return false;
    *value = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  } else {
    if (magnitude > 2147483647u) return false;
    *value = static_cast<int32_t>(magnitude);
  }
  return true;
}

int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The next UTF-8 character of s at *at as a code point, advancing *at; -1
// for a byte that does not start a well-formed sequence (overlong forms and
// surrogates included).
int32_t NextCodePoint(const std::string& s, size_t* at) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size(), i = *at;
  const unsigned char c = p[i];
  if (c < 0x80) {
    *at = i + 1;
    return c;
  }
  size_t len = 0;
  int32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return -1;
  }
  if (i + len > n) return -1;
  for (size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (p[i + k] & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return -1;
  *at = i + len;
  return cp;
}

// The characters an XML document may hold.
bool IsXmlChar(int32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

void AppendUtf8(int32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += char(cp);
  } else if (cp < 0x800) {
    *out += char(0xC0 | (cp >> 6));
    *out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += char(0xE0 | (cp >> 12));
    *out += char(0x80 | ((cp >> 6) & 0x3F));
    *out += char(0x80 | (cp & 0x3F));
  } else {
    *out += char(0xF0 | (cp >> 18));
    *out += char(0x80 | ((cp >> 12) & 0x3F));
    *out += char(0x80 | ((cp >> 6) & 0x3F));
    *out += char(0x80 | (cp & 0x3F));
  }
}

// A character reference "&#DDD;" or "&#xHHH;" at raw[at]; its code point
// (0 when it is not one) and its length.
int32_t CharacterReference(const std::string& raw, size_t at, size_t* length) {
  if (raw.compare(at, 2, "&#") != 0) return 0;
  size_t i = at + 2;
  const bool hex = i < raw.size() && raw[i] == 'x';
  if (hex) ++i;
  const size_t digitsStart = i;
  int64_t cp = 0;
  for (; i < raw.size() && i - digitsStart < 8; ++i) {
    const char c = raw[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (hex && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (hex && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    cp = cp * (hex ? 16 : 10) + d;
  }
  if (i == digitsStart || i >= raw.size() || raw[i] != ';' || cp > 0x10FFFF) return 0;
  *length = i + 1 - at;
  return int32_t(cp);
}

// Checks element text as XML character data and decodes it: well-formed
// UTF-8 of characters XML holds, no "<", and "&" only in the references
// &amp; &lt; &gt; or a character reference to a character XML
// holds (the module writes no other). A raw carriage return is refused (it would not read back as
// itself). On failure *badAt is the offset and *why says what is wrong.
bool DecodeXmlText(const std::string& raw, std::string* text, size_t* badAt, std::string* why) {
  static const struct {
    const char* name;
    char value;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
  text->clear();
  for (size_t i = 0; i < raw.size();) {
    *badAt = i;
    if (raw[i] == '<') {
      *why = "an unescaped \"<\"";
      return false;
    }
    if (raw[i] == '&') {
      bool matched = false;
      for (const auto& e : kEntities) {
        const size_t n = std::strlen(e.name);
        if (raw.compare(i, n, e.name) == 0) {
          *text += e.value;
          i += n;
          matched = true;
          break;
        }
      }
      if (matched) continue;
      size_t length = 0;
      const int32_t cp = CharacterReference(raw, i, &length);
      if (length == 0) {
        *why = "\"&\" that starts no reference (&amp; &lt; &gt; &#N; &#xH;)";
        return false;
      }
      if (!IsXmlChar(cp)) {
        *why = "a reference to a character XML cannot hold";
        return false;
      }
      AppendUtf8(cp, text);
      i += length;
      continue;
    }
    const size_t start = i;
    const int32_t cp = NextCodePoint(raw, &i);
    if (cp < 0) {
      *why = "bytes that are not UTF-8";
      return false;
    }
    if (!IsXmlChar(cp) || cp == '\r') {
      *why = cp == '\r' ? "a raw carriage return" : "a control character";
      return false;
    }
    text->append(raw, start, i - start);
  }
  return true;
}

// An attribute value the module writes as it is: printable UTF-8 without
// markup, references or control characters.
bool CheckPlainAttribute(const std::string& raw, size_t* badAt, std::string* why) {
  for (size_t i = 0; i < raw.size();) {
    *badAt = i;
    if (raw[i] == '<' || raw[i] == '&') {
      *why = std::string("markup (\"") + raw[i] + "\")";
      return false;
    }
    const int32_t cp = NextCodePoint(raw, &i);
    if (cp < 0) {
      *why = "bytes that are not UTF-8";
      return false;
    }
    if (!IsXmlChar(cp) || cp < 0x20 || cp == 0x7F) {
      *why = "a control character";
      return false;
    }
  }
  return true;
}


// The lines of the text one at a time, with their numbers.
class LineReader {
 public:
  // Reads from offset start, whose line has the number firstLine.
  LineReader(const std::string& text, size_t start, uint32_t firstLine)
      : text_(text), pos_(start), number_(firstLine - 1) {}

  bool AtEnd() const { return pos_ >= text_.size(); }
  uint32_t Number() const { return number_; }
  size_t Offset() const { return pos_; }
  bool RestStartsWith(const std::string& s) const { return text_.compare(pos_, s.size(), s) == 0; }
  // Steps over empty lines (a line feed alone).
  void SkipEmptyLines() {
    while (pos_ < text_.size() && text_[pos_] == '\n') {
      ++pos_;
      ++number_;
    }
  }

  // The next line without its line feed, a view of the text (a document's
  // data line is most of it); *terminated tells whether the line feed was
  // there. False at the end of the text.
  bool Next(std::string_view* line, bool* terminated) {
    if (AtEnd()) {
      ++number_;
      return false;
    }
    ++number_;
    const size_t end = text_.find('\n', pos_);
    if (end == std::string::npos) {
      *line = std::string_view(text_).substr(pos_);
      pos_ = text_.size();
      *terminated = false;
    } else {
      *line = std::string_view(text_).substr(pos_, end - pos_);
      pos_ = end + 1;
      *terminated = true;
    }
    return true;
  }

 private:
  const std::string& text_;
  size_t pos_;
  uint32_t number_;
};

class Parser {
 public:
  // With more set, another document may follow this one; *more then tells
  // where it starts and on which line.
  Parser(const std::string& text, size_t start, uint32_t firstLine, Fingerprint* out,
         ReadFailure* failure, size_t* more = nullptr, uint32_t* moreLine = nullptr)
      : lines_(text, start, firstLine), out_(out), failure_(failure), more_(more), moreLine_(moreLine) {}

  bool Run() {
    DocumentHeader& h = out_->header;
    if (!FirstLine() || !DataLine()) return false;
    if (!NumberLine("<COMP_TIME UNITS=\"ms\">", "</COMP_TIME>", nullptr, &h.computationMs) ||
        !NumberLine("<TOTAL_TIME UNITS=\"ms\">", "</TOTAL_TIME>", nullptr, &h.totalMs) ||
        !PlainLine("<AUDIO>") ||
        !NumberLine("<CHANNELS>", "</CHANNELS>", &h.channels, nullptr) ||
        !NumberLine("<SAMPLE_RATE>", "</SAMPLE_RATE>", &h.sampleRate, nullptr) ||
        !NumberLine("<SAMPLE_SIZE>", "</SAMPLE_SIZE>", &h.sampleSize, nullptr) ||
        !NumberLine("<OFFSET UNITS=\"ms\">", "</OFFSET>", &h.offsetMs, nullptr) ||
        !NumberLine("<DURATION UNITS=\"ms\">", "</DURATION>", &h.durationMs, nullptr) ||
        !PlainLine("</AUDIO>")) {
      return false;
    }
    if (!Take("<WORKORDER_ID>...</WORKORDER_ID> or </FINGERPRINT>")) return false;
    if (line_.compare(0, 14, "<WORKORDER_ID>") == 0) {
      if (!WorkOrderLine()) return false;
      if (!Take("</FINGERPRINT>")) return false;
    }
    if (line_ != "</FINGERPRINT>") {
      if (line_ == "</FINGERPRINT>\r" && CarriageReturn()) return false;
      return Expected("</FINGERPRINT>");
    }
    if (!Terminated()) return false;
    if (more_ != nullptr) {
      // Documents in a stream may be parted, and ended, by empty lines (a
      // shell's echo or jq -r adds one to each).
      *more_ = std::string::npos;
      lines_.SkipEmptyLines();
    }
    if (!lines_.AtEnd() && more_ != nullptr && lines_.RestStartsWith("<FINGERPRINT ")) {
      *more_ = lines_.Offset();
      *moreLine_ = lines_.Number() + 1;
      return true;
    }
    if (!lines_.AtEnd()) {
      std::string_view rest;
      bool terminated = false;
      lines_.Next(&rest, &terminated);
      return Fail(lines_.Number(),
                  "expected the end of the document after </FINGERPRINT>, found " +
                      (rest.empty() ? std::string("an empty line") : Excerpt(rest)));
    }
    return true;
  }

 private:
  bool Fail(uint32_t line, const std::string& message) {
    failure_->line = line;
    failure_->message = message;
    return false;
  }
  bool Expected(const std::string& what, size_t column = 0) {
    std::string found = line_.empty() ? std::string("an empty line") : Excerpt(line_, column);
    if (column > 0) found += " at column " + std::to_string(column + 1);
    return Fail(lines_.Number(), "expected " + what + ", found " + found);
  }

  // Reads the next line into line_; at the end of the text, fails naming what was expected.
  bool Take(const std::string& what) {
    if (!lines_.Next(&line_, &terminated_))
      return Fail(lines_.Number(), "expected " + what + ", found the end of the document");
    return true;
  }
  // A matched line must end in exactly one line feed.
  bool Terminated() {
    if (!terminated_)
      return Fail(lines_.Number(), "the line does not end in a line feed (truncated document?)");
    return true;
  }
  // True (with the failure recorded) when the line ends in a carriage return.
  bool CarriageReturn() {
    if (line_.empty() || line_.back() != '\r') return false;
    Fail(lines_.Number(), "the line ends in a carriage return; documents use line feeds only");
    return true;
  }

  bool PlainLine(const char* text) {
    if (!Take(text)) return false;
    if (line_ != text) {
      if (line_.size() == std::strlen(text) + 1 && CarriageReturn()) return false;
      return Expected(text);
    }
    return Terminated();
  }

  // <OPEN>number</CLOSE>, unsigned into *u or signed into *s.
  bool NumberLine(const char* open, const char* close, uint32_t* u, int32_t* s) {
    const std::string what = std::string(open) + "NUMBER" + close;
    if (!Take(what)) return false;
    LineMatcher m(line_);
    std::string digits;
    if (!m.Literal(open)) return Expected(what);
    if (!m.Until('<', &digits) || !m.Literal(close) || !m.AtEnd()) {
      if (CarriageReturn()) return false;
      return Expected(what, m.pos);
    }
    const bool parsed = u ? ParseUnsigned(digits, u) : ParseSigned(digits, s);
    if (!parsed)
      return Fail(lines_.Number(), std::string("expected ") + (u ? "an unsigned" : "a signed") +
                                       " 32-bit decimal number in " + open + ", found " +
                                       (digits.empty() ? std::string("nothing") : Excerpt(digits)));
    return Terminated();
  }

  bool FirstLine() {
    const char* what = "<FINGERPRINT ALG=\"...\" VERSION=\"...\" BUILD=\"...\">";
    if (!Take(what)) return false;
    DocumentHeader& h = out_->header;
    LineMatcher m(line_);
    m.Literal("<FINGERPRINT ALG=\"") && m.Until('"', &h.algorithm) && m.Literal("\" VERSION=\"") &&
        m.Until('"', &h.version) && m.Literal("\" BUILD=\"") && m.Until('"', &h.build) &&
        m.Literal("\">") && m.AtEnd();
    if (!m.ok) {
      if (CarriageReturn()) return false;
      return Expected(what, m.pos);
    }
    if (h.algorithm != kDocumentAlgorithm)
      return Fail(1, "the document is of algorithm " + Excerpt(h.algorithm) + ", not " +
                         kDocumentAlgorithm);
    if (h.version != kDocumentVersion)
      return Fail(1, "the document is of version " + Excerpt(h.version) +
                         "; this reader knows version " + kDocumentVersion);
    if (h.build.empty()) return Fail(1, "expected a BUILD text, found an empty one");
    size_t bad = 0;
    std::string why;
    if (!CheckPlainAttribute(h.build, &bad, &why))
      return Fail(lines_.Number(), "the BUILD text holds " + why + " at column " +
                                       std::to_string(m.pos - 2 - h.build.size() + bad + 1));
    return Terminated();
  }

  bool DataLine() {
    const char* what = "<DATA TYPE=\"BINARY\" COUNT=\"...\" ENCODING=\"Base64\">";
    if (!Take(std::string(what) + "...</DATA>")) return false;
    LineMatcher m(line_);
    std::string countText;
    m.Literal("<DATA TYPE=\"BINARY\" COUNT=\"") && m.Until('"', &countText) &&
        m.Literal("\" ENCODING=\"Base64\">");
    if (!m.ok) return Expected(what, m.pos);
    const size_t start = m.pos;
    const char* close = "</DATA>";
    const size_t closeLength = std::strlen(close);
    if (line_.size() < start + closeLength ||
        line_.compare(line_.size() - closeLength, closeLength, close) != 0) {
      if (CarriageReturn()) return false;
      return Fail(lines_.Number(), std::string("expected the Base64 text to end in </DATA> on the same line") +
                                       (terminated_ ? "" : " (truncated document?)"));
    }
    const uint32_t line = lines_.Number();
    DocumentHeader& h = out_->header;
    if (!ParseUnsigned(countText, &h.count))
      return Fail(line, "expected COUNT to be an unsigned 32-bit decimal number, found " +
                            Excerpt(countText));
    if (h.count == 0 || h.count % kPackedBlockBytes != 0)
      return Fail(line, "COUNT " + countText + " is not a positive multiple of " +
                            std::to_string(kPackedBlockBytes) + " (the packed block size)");
    const size_t textLength = line_.size() - closeLength - start;
    const uint64_t expectedLength = 4 * ((uint64_t(h.count) + 2) / 3);
    if (textLength != expectedLength)
      return Fail(line, "COUNT " + countText + " needs " + std::to_string(expectedLength) +
                            " Base64 characters, found " + std::to_string(textLength));
    std::vector<uint8_t> payload;
    size_t bad = 0;
    if (!DecodeBase64(line_.data() + start, textLength, &payload, &bad))
      return Fail(line, "invalid Base64 at column " + std::to_string(start + bad + 1) +
                            ": " + Excerpt(line_, start + bad));
    if (payload.size() != h.count)
      return Fail(line, "the Base64 text holds " + std::to_string(payload.size()) +
                            " bytes, COUNT says " + countText);
    std::string why;
    if (!UnpackBlocks(payload.data(), payload.size(), &out_->blocks, &why)) return Fail(line, why);
    return Terminated();
  }

  bool WorkOrderLine() {
    const char* close = "</WORKORDER_ID>";
    const size_t closeLength = std::strlen(close);
    if (line_.size() < 14 + closeLength ||
        line_.compare(line_.size() - closeLength, closeLength, close) != 0) {
      if (CarriageReturn()) return false;
      return Fail(lines_.Number(), "expected </WORKORDER_ID> at the end of the line");
    }
    DocumentHeader& h = out_->header;
    const std::string raw(line_.substr(14, line_.size() - 14 - closeLength));
    if (raw.empty())
      return Fail(lines_.Number(), "expected a work-order identifier, found an empty one");
    std::string id, why;
    size_t bad = 0;
    if (!DecodeXmlText(raw, &id, &bad, &why))
      return Fail(lines_.Number(), "the work-order identifier holds " + why + " at column " +
                                       std::to_string(15 + bad) + ": " + Excerpt(raw, bad));
    h.hasWorkOrderId = true;
    h.workOrderId = id;
    h.workOrderIdText = raw;
    return Terminated();
  }

  LineReader lines_;
  Fingerprint* out_;
  ReadFailure* failure_;
  size_t* more_;
  uint32_t* moreLine_;
  std::string_view line_;  // the line being read, in the text
  bool terminated_ = false;
};

}  // namespace

bool DecodeBase64(const char* text, size_t length, std::vector<uint8_t>* out, size_t* badOffset) {
  out->clear();
  *badOffset = 0;
  if (length % 4 != 0) {
    *badOffset = length - length % 4;
    return false;
  }
  out->reserve(length / 4 * 3);
  for (size_t g = 0; g < length; g += 4) {
    const bool last = g + 4 == length;
    int d[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[g + k]);
      if (c == '=' && last && k >= 2) {
        // "=" only closes the text: "xx==" or "xxx=".
        if (k == 2 && text[g + 3] != '=') {
          *badOffset = g + k;
          return false;
        }
        d[k] = 0;
        ++pads;
        continue;
      }
      d[k] = Base64Digit(c);
      if (d[k] < 0 || pads > 0) {
        *badOffset = g + k;
        return false;
      }
    }
    const uint32_t bits = uint32_t(d[0]) << 18 | uint32_t(d[1]) << 12 | uint32_t(d[2]) << 6 | uint32_t(d[3]);
    // The bits below the last byte of a padded group must be zero.
    if ((pads == 2 && (bits & 0xFFFF) != 0) || (pads == 1 && (bits & 0xFF) != 0)) {
      *badOffset = g + 3 - pads;
      return false;
    }
    out->push_back(uint8_t(bits >> 16));
    if (pads < 2) out->push_back(uint8_t(bits >> 8));
    if (pads < 1) out->push_back(uint8_t(bits));
  }
  return true;
}

bool UnpackBlocks(const uint8_t* data, size_t size, std::vector<FeatureBlock>* blocks,
                  std::string* why) {
  blocks->clear();
  if (size == 0 || size % kPackedBlockBytes != 0) {
    *why = "the payload of " + std::to_string(size) + " bytes is not a whole number of " +
           std::to_string(kPackedBlockBytes) + "-byte blocks";
    return false;
  }
  const size_t count = size / kPackedBlockBytes;
  blocks->resize(count);
  for (size_t b = 0; b < count; ++b) {
    const uint8_t* packed = data + b * kPackedBlockBytes;
    for (uint32_t k = kBlockBytes; k < kBlockBytes + 3; ++k) {
      if (packed[k] != 0) {
        char text[96];
        std::snprintf(text, sizeof text, "block %zu: byte %u is 0x%02X, expected 0", b, k, packed[k]);
        *why = text;
        return false;
      }
    }
    uint8_t plain[kBlockBytes];
    ScrambleBlockBytes(packed, plain);
    std::memcpy((*blocks)[b].values, plain, kBlockBytes);
  }
  // Block b takes value 63 of block b mod 33 (engine/packing.h).
  for (size_t b = 0; b < count; ++b) {
    const size_t p = TrailerSourceBlock(b);
    const uint8_t expected = TrailerByte(b, (*blocks)[p].values[kTempoSlowBpm]);
    const uint8_t found = data[b * kPackedBlockBytes + kBlockBytes + 3];
    if (found != expected) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "block %zu: trailer byte is 0x%02X, expected 0x%02X (from value 63 of block %zu)",
                    b, found, expected, p);
      *why = text;
      blocks->clear();
      return false;
    }
  }
  return true;
}

bool ParseFingerprintDocument(const std::string& text, Fingerprint* fingerprint,
                              ReadFailure* failure) {
  *fingerprint = Fingerprint();
  *failure = ReadFailure();
  if (text.empty()) {
    failure->message = "the file is empty";
    return false;
  }
  Parser parser(text, 0, 1, fingerprint, failure);
  if (parser.Run()) return true;
  *fingerprint = Fingerprint();
  return false;
}

bool ParseFingerprintDocuments(const std::string& text, std::vector<Fingerprint>* fingerprints,
                               ReadFailure* failure) {
  fingerprints->clear();
  *failure = ReadFailure();
  if (text.empty()) {
    failure->message = "the file is empty";
    return false;
  }
  size_t start = 0;
  uint32_t line = 1;
  while (start != std::string::npos) {
    fingerprints->emplace_back();
    size_t next = std::string::npos;
    uint32_t nextLine = 0;
    Parser parser(text, start, line, &fingerprints->back(), failure, &next, &nextLine);
    if (!parser.Run()) {
      fingerprints->clear();
      return false;
    }
    start = next;
    line = nextLine;
  }
  return true;
}

// The whole file ("-": standard input), refusing anything over kMaxDocumentBytes.
bool ReadText(const std::string& path, std::string* text, std::string* error) {
  const bool useStdin = path == "-";
  FILE* f = useStdin ? stdin : std::fopen(path.c_str(), "rb");
  const std::string name = DisplayName(path);
  if (f == nullptr) {
    *error = name + ": cannot open: " + std::strerror(errno);
    return false;
  }
  text->clear();
  char buffer[65536];
  bool tooLarge = false, readError = false;
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    if (n > 0) {
      if (text->size() + n > kMaxDocumentBytes) {
        tooLarge = true;
        break;
      }
      text->append(buffer, n);
    }
    if (n < sizeof buffer) {
      readError = std::ferror(f) != 0;
      break;
    }
  }
  const int readErrno = errno;
  if (!useStdin) std::fclose(f);
  if (readError) {
    *error = name + ": cannot read: " + std::strerror(readErrno);
    return false;
  }
  if (tooLarge) {
    *error = name + ": larger than " + std::to_string(kMaxDocumentBytes >> 20) +
             " MiB, too large for a fingerprint document";
    return false;
  }
  return true;
}

namespace {

std::string Where(const std::string& path, const ReadFailure& failure) {
  return DisplayName(path) + (failure.line > 0 ? ":" + std::to_string(failure.line) : std::string()) +
         ": " + failure.message;
}

}  // namespace

std::string DisplayName(const std::string& path) { return path == "-" ? "(standard input)" : path; }

bool ReadFingerprintFile(const std::string& path, Fingerprint* fingerprint, std::string* error) {
  std::string text;
  if (!ReadText(path, &text, error)) return false;
  ReadFailure failure;
  if (!ParseFingerprintDocument(text, fingerprint, &failure)) {
    *error = Where(path, failure);
    return false;
  }
  return true;
}

bool ReadFingerprintFiles(const std::string& path, std::vector<Fingerprint>* fingerprints,
                          std::string* error) {
  std::string text;
  if (!ReadText(path, &text, error)) return false;
  ReadFailure failure;
  if (!ParseFingerprintDocuments(text, fingerprints, &failure)) {
    *error = Where(path, failure);
    return false;
  }
  return true;
}

std::string WriteFingerprintDocument(const Fingerprint& fp) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const DocumentHeader& h = fp.header;
  std::vector<uint8_t> payload(fp.blocks.size() * kPackedBlockBytes, 0);
  for (size_t b = 0; b < fp.blocks.size(); ++b) {
    uint8_t* packed = payload.data() + b * kPackedBlockBytes;
    uint8_t plain[kBlockBytes];
    std::memcpy(plain, fp.blocks[b].values, kBlockBytes);
    ScrambleBlockBytes(plain, packed);
    packed[kBlockBytes + 3] = TrailerByte(b, fp.blocks[TrailerSourceBlock(b)].values[kTempoSlowBpm]);
  }
  std::string base64;
  base64.reserve((payload.size() + 2) / 3 * 4);
  for (size_t i = 0; i < payload.size(); i += 3) {
    const size_t n = payload.size() - i;
    const uint32_t v = uint32_t(payload[i]) << 16 | (n > 1 ? uint32_t(payload[i + 1]) << 8 : 0) |
                       (n > 2 ? payload[i + 2] : 0);
    base64 += kAlphabet[v >> 18 & 63];
    base64 += kAlphabet[v >> 12 & 63];
    base64 += n > 1 ? kAlphabet[v >> 6 & 63] : '=';
    base64 += n > 2 ? kAlphabet[v & 63] : '=';
  }
  const auto u = [](uint32_t v) { return std::to_string(v); };
  std::string out = "<FINGERPRINT ALG=\"" + h.algorithm + "\" VERSION=\"" + h.version + "\" BUILD=\"" +
                    h.build + "\">\n";
  out += "<DATA TYPE=\"BINARY\" COUNT=\"" + u(uint32_t(payload.size())) + "\" ENCODING=\"Base64\">" +
         base64 + "</DATA>\n";
  out += "<COMP_TIME UNITS=\"ms\">" + std::to_string(h.computationMs) + "</COMP_TIME>\n";
  out += "<TOTAL_TIME UNITS=\"ms\">" + std::to_string(h.totalMs) + "</TOTAL_TIME>\n";
  out += "<AUDIO>\n";
  out += "<CHANNELS>" + u(h.channels) + "</CHANNELS>\n";
  out += "<SAMPLE_RATE>" + u(h.sampleRate) + "</SAMPLE_RATE>\n";
  out += "<SAMPLE_SIZE>" + u(h.sampleSize) + "</SAMPLE_SIZE>\n";
  out += "<OFFSET UNITS=\"ms\">" + u(h.offsetMs) + "</OFFSET>\n";
  out += "<DURATION UNITS=\"ms\">" + u(h.durationMs) + "</DURATION>\n";
  out += "</AUDIO>\n";
  if (h.hasWorkOrderId) out += "<WORKORDER_ID>" + h.workOrderIdText + "</WORKORDER_ID>\n";
  out += "</FINGERPRINT>\n";
  return out;
}

bool LooksLikeDocument(const std::string& head) { return head.compare(0, 13, "<FINGERPRINT ") == 0; }

}  // namespace brenn
