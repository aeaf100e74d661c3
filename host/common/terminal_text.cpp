#include "host/common/terminal_text.h"

#include <cstdint>

namespace brenn {

namespace {

// The length of the well-formed UTF-8 sequence of two or more bytes at
// text[at] that encodes no C1 control, else 0.
size_t PrintableSequence(std::string_view text, size_t at) {
  const uint8_t lead = uint8_t(text[at]);
  size_t length;
  uint32_t low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const uint8_t c = uint8_t(text[at + k]);
    if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return 0;
  }
  if (lead == 0xC2 && uint8_t(text[at + 1]) <= 0x9F) return 0;  // U+0080..U+009F, the C1 controls
  return length;
}

}  // namespace

std::string TerminalText(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const uint8_t c = uint8_t(text[at]);
    if (c >= 0x20 && c < 0x7F) {
      out += char(c);
      ++at;
      continue;
    }
    const size_t length = c >= 0x80 ? PrintableSequence(text, at) : 0;
    if (length > 0) {
      out.append(text.substr(at, length));
      at += length;
      continue;
    }
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
    ++at;
  }
  return out;
}

}  // namespace brenn
