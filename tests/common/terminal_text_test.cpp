// TerminalText: whatever bytes a name holds, what reaches the terminal is
// printable ASCII or well-formed UTF-8 without C1 controls; readable names
// pass unchanged.
#include <gtest/gtest.h>

#include <string>

#include "host/common/terminal_text.h"

namespace {

using brenn::TerminalText;

TEST(TerminalText, EscapesWhatATerminalWouldActOn) {
  const struct {
    std::string raw, shown;
  } cases[] = {
      {"song.flac", "song.flac"},
      {"a b/c\\d'\"$.wav", "a b/c\\d'\"$.wav"},                // printable ASCII, backslash too
      {"été музыка 音楽 🎵.ogg", "été музыка 音楽 🎵.ogg"},  // UTF-8 in any script
      {"\x1b]0;owned\x07x.wav", "\\x1b]0;owned\\x07x.wav"},    // OSC: retitles the terminal
      {"\x1b[2J\x1b[1;31mred", "\\x1b[2J\\x1b[1;31mred"},      // CSI: clears, recolours
      {"tab\there\nnew\rline", "tab\\x09here\\x0anew\\x0dline"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"del\x7f", "del\\x7f"},
      // CSI and NEL in UTF-8 are escaped, the no-break space is kept.
      {"c1 \xc2\x9b" "31m \xc2\x85 \xc2\xa0", "c1 \\xc2\\x9b31m \\xc2\\x85 \xc2\xa0"},
      {"raw c1 \x9b" "31m", "raw c1 \\x9b31m"},                // an 8-bit CSI byte
      {"latin1 caf\xe9.mp3", "latin1 caf\\xe9.mp3"},           // not UTF-8
      {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xc0\\xaf \\xe0\\x80\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"too high \xf4\x90\x80\x80", "too high \\xf4\\x90\\x80\\x80"},
      {"cut short \xe2\x82", "cut short \\xe2\\x82"},
      {"stray \x80\xbf", "stray \\x80\\xbf"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalText(c.raw), c.shown) << c.raw;
}

// The text writers and the message functions may both escape a name: the
// second pass changes nothing.
TEST(TerminalText, EscapingTwiceIsEscapingOnce) {
  for (const std::string raw : {"\x1b[31m\xc2\x9b\xff\tx", "plain", "\\x1b already"})
    EXPECT_EQ(TerminalText(TerminalText(raw)), TerminalText(raw)) << raw;
}

}  // namespace
