// describe_analyse FILE...: the track analysis of each audio file, one JSON
// object a line (file, tempo_bpm, tempo_confidence, steady_beat, key,
// camelot, open_key, key_confidence and how they were reached), for
// bench/describe/run_bench.py. Files are read as the brenn program reads
// them, at their own rate.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/audio/audio_input.h"
#include "host/document/track_analysis.h"

namespace {

bool Analyse(const std::string& path, nlohmann::ordered_json* o) {
  brenn::AudioReader reader;
  std::string error;
  if (!reader.Open(path, true, &error)) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  brenn::TrackAnalysis analysis(reader.OutputRate(), reader.Channels());
  std::vector<int16_t> pcm(size_t(8192) * size_t(reader.Channels()));
  for (;;) {
    const int64_t n = reader.Read(pcm.data(), 8192, &error);
    if (n < 0) {
      std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
      return false;
    }
    if (n == 0) break;
    analysis.Feed(pcm.data(), size_t(n));
  }
  const brenn::TrackAnalysisResult r = analysis.Finish();
  (*o)["file"] = path;
  (*o)["duration_s"] = r.durationSeconds;
  (*o)["tempo_bpm"] = r.tempoBpm;
  (*o)["tempo_confidence"] = r.tempoConfidence;
  (*o)["steady_beat"] = r.steadyBeat;
  if (r.key.empty()) {
    (*o)["key"] = nullptr;
  } else {
    (*o)["key"] = r.key;
    (*o)["key_tonic"] = r.keyTonic;
    (*o)["key_mode"] = r.keyMode == KeyMode::kMajor ? "major" : "minor";
    (*o)["camelot"] = r.camelot;
    (*o)["open_key"] = r.openKey;
  }
  (*o)["key_confidence"] = r.keyConfidence;
  (*o)["tuning_cents"] = r.tuningCents;
  (*o)["tuning_coherence"] = r.tuningCoherence;
  (*o)["key_correlation"] = r.keyCorrelation;
  (*o)["pitch_spread"] = r.pitchSpread;
  (*o)["half_beat_share"] = r.halfBeatShare;
  (*o)["beats"] = r.beatSeconds.size();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    nlohmann::ordered_json o;
    if (!Analyse(argv[i], &o)) {
      status = 1;
      continue;
    }
    std::printf("%s\n", o.dump().c_str());
    std::fflush(stdout);
  }
  return status;
}
