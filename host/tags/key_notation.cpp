#include "host/tags/key_notation.h"

#include <utility>

namespace brenn {

namespace {

// The pitch class of a tonic ("C" 0, "F#" 6, "Bb" 10), or -1.
int PitchClass(const std::string& tonic) {
  static const int kNatural[7] = {9, 11, 0, 2, 4, 5, 7};  // A..G
  if (tonic.empty() || tonic.size() > 2 || tonic[0] < 'A' || tonic[0] > 'G') return -1;
  int pc = kNatural[tonic[0] - 'A'];
  if (tonic.size() == 2) {
    if (tonic[1] == '#') ++pc;
    else if (tonic[1] == 'b') --pc;
    else return -1;
  }
  return (pc + 12) % 12;
}

}  // namespace

bool ParseKeyNotation(const std::string& name, KeyNotation* notation) {
  if (name == "standard") *notation = KeyNotation::kStandard;
  else if (name == "camelot") *notation = KeyNotation::kCamelot;
  else if (name == "openkey") *notation = KeyNotation::kOpenKey;
  else return false;
  return true;
}

std::string KeyInNotation(const std::string& name, KeyNotation notation) {
  // "F\u266f major" and "B\u266d minor", as describe spells them, are "F# major" and "Bb minor".
  std::string keyName = name;
  for (const auto& [sign, ascii] : {std::pair<const char*, const char*>{"\u266f", "#"}, {"\u266d", "b"}}) {
    const size_t at = keyName.find(sign);
    if (at != std::string::npos) keyName.replace(at, std::string(sign).size(), ascii);
  }
  const size_t space = keyName.find(' ');
  if (space == std::string::npos) return "";
  const std::string tonic = keyName.substr(0, space), mode = keyName.substr(space + 1);
  const int pc = PitchClass(tonic);
  if (pc < 0 || (mode != "major" && mode != "minor")) return "";
  const bool minor = mode == "minor";
  if (notation == KeyNotation::kStandard) return minor ? tonic + "m" : tonic;
  // Both wheels go round the circle of fifths; a minor key sits with its
  // relative major (three semitones up). C major is Camelot 8B, Open Key 1d.
  const int fifths = ((minor ? pc + 3 : pc) * 7) % 12;  // steps of a fifth from C
  if (notation == KeyNotation::kCamelot) return std::to_string((fifths + 7) % 12 + 1) + (minor ? "A" : "B");
  return std::to_string(fifths + 1) + (minor ? "m" : "d");
}

}  // namespace brenn
