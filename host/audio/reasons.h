// How the audio readers word a failure: plain words first, for everyone,
// then in parentheses what the decoders themselves said, each under its
// name, for those who ask (brenn fingerprint --verbose):
//
//   not an audio file this program can read (libsndfile: Format not
//   recognised; FFmpeg: Invalid data found when processing input)
//
// The decoders never print on their own: libsndfile and FFmpeg report
// through their return values and FFmpeg's log hook, and libmpg123, which
// libsndfile leaves printing on standard error, is made quiet
// (audio_input.cpp).
#pragma once

#include <string>

namespace brenn {

// A file that no decoder reads.
constexpr char kNotAudio[] = "not an audio file this program can read";
// What starts each decoder's own words.
constexpr char kSndfileWords[] = "libsndfile: ";
constexpr char kFfmpegWords[] = "FFmpeg: ";

// The plain words of a reason and the decoders' words after them (empty
// when there are none): the parenthesis that opens with a decoder's name
// and closes the reason.
inline void SplitReason(const std::string& reason, std::string* plain, std::string* detail) {
  size_t at = std::string::npos;
  for (const char* name : {kSndfileWords, kFfmpegWords}) {
    const size_t found = reason.find(std::string(" (") + name);
    if (found < at) at = found;
  }
  if (at == std::string::npos || reason.empty() || reason.back() != ')') {
    *plain = reason;
    detail->clear();
    return;
  }
  *plain = reason.substr(0, at);
  *detail = reason.substr(at + 2, reason.size() - at - 3);
}

}  // namespace brenn
