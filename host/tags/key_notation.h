// A key as tags write it: standard ("Am", "F#", "Bb"), Camelot ("8A": the
// wheel's number, A minor, B major) or Open Key ("1m": its number, m minor,
// d major), from a key name of the summary ("A minor", "F# major").
#pragma once

#include <string>

namespace brenn {

enum class KeyNotation { kStandard, kCamelot, kOpenKey };

// "standard", "camelot" or "openkey"; false for another name.
bool ParseKeyNotation(const std::string& name, KeyNotation* notation);

// The key in the notation; "" for a name that is not "TONIC major" or
// "TONIC minor" with a tonic A to G and at most one # or b.
std::string KeyInNotation(const std::string& name, KeyNotation notation);

}  // namespace brenn
