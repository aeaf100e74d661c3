// bench/read_audio FILE...: reads each file as `brenn fingerprint` does (the
// same reader and options, on this thread) and throws the samples away; the
// decoding part of a fingerprint run, for bench/programs.sh.
#include <cstdio>
#include <string>
#include <vector>

#include "host/audio/audio_input.h"

int main(int argc, char** argv) {
  std::vector<int16_t> buffer;
  for (int i = 1; i < argc; ++i) {
    brenn::AudioReader reader;
    std::string error;
    if (!reader.Open(argv[i], brenn::ReadOptions{}, &error)) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
      return 1;
    }
    constexpr int64_t kFrames = 65536;
    buffer.resize(size_t(kFrames) * size_t(reader.Channels()));
    int64_t frames = 0, got;
    while ((got = reader.Read(buffer.data(), kFrames, &error)) > 0) frames += got;
    if (got < 0) {
      std::fprintf(stderr, "%s: %s\n", argv[i], error.c_str());
      return 1;
    }
    std::printf("%s: %lld frames at %d Hz, %d channels (%s)\n", argv[i], static_cast<long long>(frames),
                reader.OutputRate(), reader.Channels(), reader.Info().format.c_str());
  }
  return 0;
}
