// The host's audio reader on mutated audio files (WAV, AIFF, FLAC, Ogg, MP3
// seeds): the bytes become a file, which is opened as brenn fingerprint
// opens it and read to the end in buffers of 4096 bytes. Properties: no
// crash, leak or undefined behaviour; memory stays bounded (libFuzzer's
// -rss_limit_mb); every frame handed out is whole, at an accepted rate.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "format/format.h"
#include "host/audio/audio_input.h"
#include "tests/fuzz/scratch_file.h"

// libvorbis (under libsndfile) loses its info record on some damaged Ogg
// streams; that leak is the system library's, not the host's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbis.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::ScratchPath("audio");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  for (const bool resample : {true, false}) {
    brenn::AudioReader reader;
    std::string error;
    if (!reader.Open(path, resample, &error)) {
      if (error.empty()) std::abort();
      continue;
    }
    const int channels = reader.Channels();
    if (channels < 1 || channels > brenn::kMaxInputChannels || !IsModuleRate(uint32_t(reader.OutputRate())))
      std::abort();
    const int64_t frames = std::max<int64_t>(1, 2048 / channels);
    std::vector<int16_t> buffer(size_t(frames) * size_t(channels));
    // A mutated header may promise hours of audio from a few bytes; at most
    // a few seconds of output are read.
    int64_t total = 0;
    for (int64_t got; (got = reader.Read(buffer.data(), frames, &error)) > 0 && total < 20 * 96000;)
      total += got;
  }
  return 0;
}
