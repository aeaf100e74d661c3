// Writes COUNT 16-bit WAV files of SECONDS each into DIR, cut from the shipped
// clips joined and looped, each starting 7 s later than the one before.
//   bench_wavs DIR COUNT SECONDS [SAMPLES_DIR]
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/clips.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_wavs DIR COUNT SECONDS [SAMPLES_DIR]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int count = std::atoi(argv[2]);
  const double seconds = std::atof(argv[3]);
  try {
    const benchaudio::Pcm joined = benchaudio::JoinedClips(argc > 4 ? argv[4] : BRENN_SAMPLES_DIR);
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/clip%03d.wav", i);
      benchaudio::WriteWav(dir + name, benchaudio::Looped(joined, seconds, 7.0 * i));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_wavs: %s\n", e.what());
    return 1;
  }
  return 0;
}
