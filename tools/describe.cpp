// brenn describe: one line per track with its duration, tempo, key and
// whether it has a steady beat (host/track_summary).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/track_summary.h"
#include "tools/commands.h"
#include "tools/document_reader.h"
#include "tools/module_host.h"

namespace {

constexpr uint32_t kMaxChunkBytes = 64u << 20;

const char kDescribeHelp[] =
    "usage: brenn describe [OPTIONS] FILE|DOC...\n"
    "\n"
    "Prints one line per track: its duration, its tempo in BPM, its key as the mode\n"
    "with the number of sharps or flats and the two keys this leaves possible, and\n"
    "'weak beat' when the evidence for a steady beat is weak (speech, ambience, no\n"
    "beat). Each input is a fingerprint document file (one or several documents\n"
    "back to back; each is a track), - for documents on standard input, or an audio\n"
    "file, which is fingerprinted first.\n"
    "\n"
    "options:\n"
    "  --format FORMAT    text (default); csv: a header row and one row per track;\n"
    "                     json: one array of objects with file, document,\n"
    "                     duration_s, tempo_bpm, steady_beat, key_mode,\n"
    "                     key_accidentals, keys, blocks\n"
    "  --chunk BYTES      for audio inputs: bytes written to the module per call\n"
    "                     (default 4096, rounded down to whole frames)\n"
    "  --no-resample      for audio inputs: refuse rates the module does not accept\n"
    "  --module PATH      the module to load (default: libbrenn.so beside brenn)\n"
    "  -h, --help         this text\n"
    "\n"
    "tempo: the first 4 blocks are left out (when at least 8 blocks remain), as\n"
    "brenn compare does. For every block the long-term tempo L is recomputed from\n"
    "its two tempi and their share (values 63-65) as the module does; the block's\n"
    "onset rate R is L over its median interval between onset peaks (value 71,\n"
    "in beats). T is the median of L, R the median of R over the blocks. When R/T\n"
    "is within 4% of 1/2, 1, 2 or 4 the tempo is T, otherwise R halved while above\n"
    "180 BPM; rounded to 0.1 BPM. No plain mean is used: the first blocks can read\n"
    "244 BPM on a 120 BPM track. As tempo estimators are scored, the answer may be\n"
    "the double or the half of the tempo a listener taps.\n"
    "steady beat: at least half of the blocks have onsets and a dominant tempo\n"
    "that moved by at most 5% over the last 8 blocks (value 66), or whose two\n"
    "tempi (values 63, 64) each did.\n"
    "key: the most frequent mode and number of sharps or flats of the combined key\n"
    "estimate (values 50, 51) over the blocks; the block does not say which of\n"
    "sharps or flats, so two keys remain (one for none).\n"
    "\n"
    "examples:\n"
    "  brenn describe song.flac\n"
    "  brenn describe --format csv prints/*.xml > tracks.csv\n"
    "  brenn fingerprint music/ | brenn describe --format json -\n"
    "\n"
    "exit status: 0 all inputs described, 1 some failed, 2 usage error\n";

enum class Format { kText, kCsv, kJson };

struct Track {
  std::string file;
  size_t document = 0;  // 1-based within the file
  TrackSummary summary;
};

int Usage(const std::string& message) {
  std::fprintf(stderr, "brenn describe: %s\n(see brenn describe --help)\n", message.c_str());
  return 2;
}

std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// RFC 4180: quoted when it holds a comma, a quote or a line break.
std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string JoinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) out += (i > 0 ? " or " : "") + keys[i];
  return out;
}

// The documents of a document file, or of an audio file fingerprinted first.
bool LoadTracks(const std::string& path, const std::string& modulePath,
                const FingerprintOptions& options, ModuleHost* host, std::vector<Fingerprint>* fps,
                std::string* error) {
  std::string head;
  if (path != "-") {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      *error = path + ": cannot open: " + std::strerror(errno);
      return false;
    }
    char buffer[16];
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    head.assign(buffer, n);
  }
  if (path == "-" || LooksLikeDocument(head)) return ReadFingerprintFiles(path, fps, error);

  if (host->library == nullptr &&
      !LoadModule(modulePath.empty() ? ModulePathNextToProgram() : modulePath, host, error)) {
    return false;
  }
  FingerprintOutcome outcome;
  std::string why;
  if (!FingerprintAudioFile(*host, path, options, &outcome, &why)) {
    *error = path + ": " + why;
    return false;
  }
  fps->resize(1);
  ReadFailure failure;
  if (!ParseFingerprintDocument(outcome.document, &(*fps)[0], &failure)) {
    *error = path + ": the module's document does not read back: " + failure.message;
    return false;
  }
  return true;
}

std::string TextLine(const Track& t, bool several) {
  const TrackSummary& s = t.summary;
  std::string line = DisplayName(t.file);
  if (several) line += " (document " + std::to_string(t.document) + ")";
  line += ": " + Number(s.durationSeconds) + " s, ";
  line += s.tempoBpm > 0 ? Number(s.tempoBpm) + " BPM" : std::string("no tempo");
  if (!s.steadyBeat) line += " (weak beat)";
  return line + ", " + KeyText(s) + "\n";
}

std::string CsvRow(const Track& t) {
  const TrackSummary& s = t.summary;
  return CsvField(t.file) + "," + std::to_string(t.document) + "," + Number(s.durationSeconds) +
         "," + Number(s.tempoBpm) + "," + (s.steadyBeat ? "true" : "false") + "," +
         KeyModeName(s.keyMode) + "," + (s.keyAccidentals >= 0 ? std::to_string(s.keyAccidentals) : "") +
         "," + CsvField(JoinKeys(s.keys)) + "," + std::to_string(s.blocks) + "\n";
}

nlohmann::ordered_json JsonObject(const Track& t) {
  const TrackSummary& s = t.summary;
  nlohmann::ordered_json o;
  o["file"] = t.file;
  o["document"] = t.document;
  o["duration_s"] = s.durationSeconds;
  o["tempo_bpm"] = s.tempoBpm;
  o["steady_beat"] = s.steadyBeat;
  if (s.keyMode == KeyMode::kUnknown) {
    o["key_mode"] = nullptr;
    o["key_accidentals"] = nullptr;
  } else {
    o["key_mode"] = KeyModeName(s.keyMode);
    o["key_accidentals"] = s.keyAccidentals;
  }
  o["keys"] = s.keys;
  o["blocks"] = s.blocks;
  return o;
}

}  // namespace

int RunDescribe(int argc, char** argv) {
  Format format = Format::kText;
  std::string modulePath;
  FingerprintOptions options;
  bool optionsDone = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
      files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(kDescribeHelp, stdout);
      return 0;
    }
    std::string name = arg, value;
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (arg == "--format" || arg == "--module" || arg == "--chunk") {
      if (i + 1 >= argc) return Usage("option " + arg + " needs a value");
      value = argv[++i];
    }
    if (arg == "--no-resample") {
      options.resample = false;
    } else if (name == "--format") {
      if (value == "text") format = Format::kText;
      else if (value == "csv") format = Format::kCsv;
      else if (value == "json") format = Format::kJson;
      else return Usage("unknown format '" + value + "' (text, csv or json)");
    } else if (name == "--module") {
      modulePath = value;
    } else if (name == "--chunk") {
      char* end = nullptr;
      errno = 0;
      const unsigned long long number = std::strtoull(value.c_str(), &end, 10);
      if (value.empty() || value[0] == '-' || *end != '\0' || errno != 0 || number < 2 ||
          number > kMaxChunkBytes) {
        return Usage("--chunk needs a byte count from 2 to " + std::to_string(kMaxChunkBytes));
      }
      options.chunkBytes = uint32_t(number);
    } else {
      return Usage("unknown option '" + arg + "'");
    }
  }
  if (files.empty()) return Usage("give at least one input");
  size_t stdinInputs = 0;
  for (const std::string& f : files) stdinInputs += f == "-";
  if (stdinInputs > 1) return Usage("only one input can be standard input");

  ModuleHost host;
  std::vector<Track> tracks;
  std::vector<size_t> documentsOfFile;
  int status = 0;
  for (const std::string& file : files) {
    std::vector<Fingerprint> fps;
    std::string error;
    if (!LoadTracks(file, modulePath, options, &host, &fps, &error)) {
      std::fprintf(stderr, "brenn describe: %s\n", error.c_str());
      status = 1;
      continue;
    }
    documentsOfFile.push_back(fps.size());
    for (size_t d = 0; d < fps.size(); ++d) {
      Track t;
      t.file = file;
      t.document = d + 1;
      t.summary = SummariseTrack(fps[d].blocks, fps[d].header.durationMs / 1000.0);
      tracks.push_back(t);
    }
  }
  UnloadModule(&host);

  std::string out;
  if (format == Format::kCsv) {
    out = "file,document,duration_s,tempo_bpm,steady_beat,key_mode,key_accidentals,keys,blocks\n";
    for (const Track& t : tracks) out += CsvRow(t);
  } else if (format == Format::kJson) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Track& t : tracks) array.push_back(JsonObject(t));
    // Paths can hold any bytes; invalid UTF-8 becomes U+FFFD.
    out = array.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  } else {
    size_t k = 0;
    for (size_t f = 0; f < documentsOfFile.size(); ++f) {
      for (size_t d = 0; d < documentsOfFile[f]; ++d) out += TextLine(tracks[k++], documentsOfFile[f] > 1);
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}
