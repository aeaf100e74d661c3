// Tempo and key written into an audio file's own tags, where the tools that
// organise music look for them:
//
//   MP3            ID3v2 TBPM and TKEY (the tag's own version kept)
//   FLAC           Vorbis comments BPM and INITIALKEY
//   Ogg Vorbis     the same
//   Opus           the same
//   M4A / MP4      tmpo and the freeform ----:com.apple.iTunes:initialkey
//   WavPack        APE BPM and INITIALKEY
//
// Only those fields change: every other tag, frame and picture stays as it
// was, and TagLib rewrites the tag blocks alone, never the audio. The tempo
// is written as a whole number of BPM (what TBPM and tmpo hold, and what
// beets reads), the key as given.
#pragma once

#include <string>

namespace brenn {

struct TempoKey {
  double tempoBpm = 0;  // 0: the tempo is left as it is
  std::string key;      // "Am", "F#", "8A", ...; empty: the key is left as it is
};

// What the file's tags hold now, in the fields above ("" when absent).
struct TagValues {
  std::string bpm;
  std::string key;
};

// Whether brenn writes tags in files of this name's extension (.mp3, .flac,
// .ogg, .oga, .opus, .m4a, .mp4, .m4b, .wv; any case).
bool TaggableName(const std::string& path);

// Writes values into path's tags (dryRun: only checks that they could be
// written). *before gets what the fields held. False with *error (one
// line: "read-only file", "not a file TagLib reads as ...") when the file
// cannot be tagged; the file is then unchanged. A file without any write
// permission bit is read-only here for root too.
bool WriteTempoKey(const std::string& path, const TempoKey& values, bool dryRun, TagValues* before,
                   std::string* error);

// The fields as the file holds them; false with *error.
bool ReadTempoKey(const std::string& path, TagValues* values, std::string* error);

}  // namespace brenn
