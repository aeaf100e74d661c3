// brenn describe: one line per track with its duration, tempo, key and
// whether it has a steady beat (host/track_summary).
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/format.h"
#include "host/document/block_table.h"
#include "host/document/track_summary.h"
#include "tools/command_line.h"

namespace brenn {

namespace {

enum class Format { kText, kCsv, kJson };

struct Track {
  std::string file;
  size_t document = 0;  // 1-based within the file
  TrackSummary summary;
};

std::string Number(double v) { return FloatText(v); }

std::string JoinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) out += (i > 0 ? " or " : "") + keys[i];
  return out;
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

int RunDescribe(const Command& self, int argc, char** argv) {
  command::CommandLine line(self,
      "Prints one line per track: its duration, its tempo in BPM, its key as the mode\n"
      "with the number of sharps or flats and the two keys this leaves possible, and\n"
      "'weak beat' when the evidence for a steady beat is weak (speech, ambience, no\n"
      "beat). An INPUT is a document file (one or several documents back to back;\n"
      "each is a track), a --format jsonl batch of brenn fingerprint (each line a\n"
      "track, named by its audio file), - for standard input, a directory, searched\n"
      "as brenn fingerprint searches one for the .xml, .jsonl and .json files in it,\n"
      "or an audio file, which is fingerprinted first. A document names no audio\n"
      "file: its track is named by the file it is in.",
      "tempo: the first " + command::Figure(kWarmUpBlocks) + " blocks are left out (when at least " +
          command::Figure(2 * kWarmUpBlocks) + " blocks remain), as\n"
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
      "  brenn describe --format csv prints/ > tracks.csv\n"
      "  brenn fingerprint --format jsonl music/ | brenn describe --format json -\n"
      "\n"
      "exit status: 0 all inputs described, 1 some failed, 2 usage error (a batch's\n"
      "lines for files its own run failed on are noted, not failed again)");
  std::vector<std::string> files;
  std::string formatName = "text";
  line.App().add_option("INPUT", files, "documents, batches, directories or audio files")->type_name("");
  line.App().add_option("--format", formatName,
                 "text (default); csv: a header row and one row per track; json: one array of "
                 "objects with file, document, duration_s, tempo_bpm, steady_beat, key_mode, "
                 "key_accidentals, keys, blocks")
      ->type_name("FORMAT");
  line.AddInputOptions();
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  Format format;
  if (formatName == "text") format = Format::kText;
  else if (formatName == "csv") format = Format::kCsv;
  else if (formatName == "json") format = Format::kJson;
  else return line.Usage("unknown format '" + formatName + "' (text, csv or json)");
  if (files.empty()) return line.Usage("give at least one INPUT");
  size_t stdinInputs = 0;
  for (const std::string& f : files) stdinInputs += f == "-";
  if (stdinInputs > 1) return line.Usage("only one input can be standard input");

  std::vector<std::string> inputs;
  int status = line.ExpandDirectories(files, &inputs) ? command::kOk : command::kFailed;
  InputLoader loader(line.Inputs());
  std::vector<Track> tracks;
  // The files that hold more than one document: their tracks are numbered.
  std::set<std::string> several;
  for (const std::string& input : inputs) {
    std::vector<LoadedFingerprint> loaded;
    if (!line.Load(&loader, input, &loaded)) status = command::kFailed;
    for (const LoadedFingerprint& l : loaded) {
      Track t;
      t.file = l.file;
      t.document = l.document;
      t.summary = SummariseTrack(l.fingerprint.blocks, l.fingerprint.header.durationMs / 1000.0);
      tracks.push_back(t);
      if (l.document > 1) several.insert(l.file);
    }
  }

  std::string out;
  if (format == Format::kCsv) {
    out = "file,document,duration_s,tempo_bpm,steady_beat,key_mode,key_accidentals,keys,blocks\n";
    for (const Track& t : tracks) out += CsvRow(t);
  } else if (format == Format::kJson) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Track& t : tracks) array.push_back(JsonObject(t));
    out = JsonText(array) + "\n";
  } else {
    for (const Track& t : tracks) out += TextLine(t, several.count(t.file) > 0);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}

}  // namespace brenn
