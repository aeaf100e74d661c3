// brenn describe: one line per track with its duration, tempo, key and
// whether it has a steady beat: from the audio itself for an audio input
// (host/document/track_analysis.h, in the same decoding pass as its
// fingerprint), from the feature blocks for a document
// (host/document/track_summary.h).
#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "format/format.h"
#include "host/common/terminal_text.h"
#include "host/document/block_table.h"
#include "host/document/track_analysis.h"
#include "host/document/track_summary.h"
#include "tools/command_line.h"

namespace brenn {

namespace {

// The --format choice after it has been checked. Output treats whatever is not kCsv or kJson as
// text, so a new format needs its own branch there as well as in RunDescribe.
enum class Format { kText, kCsv, kJson };

// One line, row or object of the output. The tracks stay in the order in which the inputs were
// given and their documents loaded.
struct Track {
  std::string file;
  size_t document = 0;  // 1-based within the file
  TrackDescription description;
};

// Sets the digits for text and CSV alike; JsonObject hands its doubles to the JSON library
// instead.
std::string Number(double v) { return FloatText(v); }

// A share as a help text states it: 0.04 is "4%".
std::string Percent(double share) { return command::Figure(share * 100) + "%"; }

// kTempoRatios as "1/2, 1, 2 or 4".
std::string RatiosText() {
  std::string out;
  const size_t n = std::size(kTempoRatios);
  for (size_t i = 0; i < n; ++i) {
    // A ratio below 1 is shown by its reciprocal: 0.5 gives 1 / 0.5 = 2 and so "1/2". This reads
    // well only for reciprocals of whole numbers; 0.75 would come out as "1/1.33333".
    const double r = kTempoRatios[i];
    out += (i == 0 ? "" : i + 1 == n ? " or " : ", ") +
           (r < 1 ? "1/" + command::Figure(1 / r) : command::Figure(r));
  }
  return out;
}

// Two possible keys become "C major or A minor", one stays as it is and none gives an empty
// string, which leaves the CSV field empty.
std::string JoinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (size_t i = 0; i < keys.size(); ++i) out += (i > 0 ? " or " : "") + keys[i];
  return out;
}

// Spaces separate the times, not commas, so that the list stays within one CSV column.
std::string JoinBeats(const std::vector<double>& beats) {
  std::string out;
  for (size_t i = 0; i < beats.size(); ++i) out += (i > 0 ? " " : "") + Number(beats[i]);
  return out;
}

std::string TextLine(const Track& t, bool several, bool beats) {
  const TrackDescription& d = t.description;
  std::string line = TerminalText(DisplayName(t.file));
  if (several) line += " (document " + std::to_string(t.document) + ")";
  line += ": " + Number(d.durationSeconds) + " s, " + DescriptionText(d) + "\n";
  if (beats && !d.beatSeconds.empty()) line += "  beats (s): " + JoinBeats(d.beatSeconds) + "\n";
  return line;
}

// The columns must stay in the order in which CsvRow writes its fields. There is no newline here
// because Output may still add beats_s.
const char kCsvHeader[] =
    "file,document,source,duration_s,tempo_bpm,tempo_confidence,steady_beat,key,camelot,open_key,"
    "key_confidence,key_mode,key_accidentals,keys,blocks";

std::string CsvRow(const Track& t, bool beats) {
  const TrackDescription& d = t.description;
  // The confidences are given only for a track measured from audio. For a document their fields
  // stay empty, so that a number there is not mistaken for a measurement.
  const bool audio = d.FromAudio();
  // The file name, the key and the list of keys go through CsvField; the other fields are joined
  // as they are and so must hold no comma, quote or newline. Accidentals of 0 are a real answer
  // and are printed, while a negative count leaves the field empty.
  std::string row = CsvField(t.file) + "," + std::to_string(t.document) + "," + d.source + "," +
                    Number(d.durationSeconds) + "," + Number(d.tempoBpm) + "," +
                    (audio ? Number(d.tempoConfidence) : "") + "," + (d.steadyBeat ? "true" : "false") + "," +
                    CsvField(d.key) + "," + d.camelot + "," + d.openKey + "," +
                    (audio && !d.key.empty() ? Number(d.keyConfidence) : "") + "," + KeyModeName(d.keyMode) +
                    "," + (d.keyAccidentals >= 0 ? std::to_string(d.keyAccidentals) : "") + "," +
                    CsvField(JoinKeys(d.keys)) + "," + std::to_string(d.blocks);
  // Added even when the track has no beats, since the header then has the beats_s column and each
  // row needs as many fields.
  if (beats) row += "," + JoinBeats(d.beatSeconds);
  return row + "\n";
}

nlohmann::ordered_json JsonObject(const Track& t, bool beats) {
  const TrackDescription& d = t.description;
  const bool audio = d.FromAudio();
  // An empty string becomes null, which a default-constructed ordered_json is, so that a reader
  // can tell "no key" without comparing text.
  const auto text = [](const std::string& v) { return v.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(v); };
  nlohmann::ordered_json o;
  o["file"] = t.file;
  o["document"] = t.document;
  o["source"] = d.source;
  o["duration_s"] = d.durationSeconds;
  o["tempo_bpm"] = d.tempoBpm;
  // Both branches are spelled as ordered_json because the conditional operator needs one common
  // type, which a double and nullptr do not have.
  o["tempo_confidence"] = audio ? nlohmann::ordered_json(d.tempoConfidence) : nlohmann::ordered_json();
  o["steady_beat"] = d.steadyBeat;
  o["key"] = text(d.key);
  o["camelot"] = text(d.camelot);
  o["open_key"] = text(d.openKey);
  o["key_confidence"] = audio && !d.key.empty() ? nlohmann::ordered_json(d.keyConfidence) : nlohmann::ordered_json();
  // The test here is on the mode, while CsvRow looks at the sign of keyAccidentals. The two
  // formats agree only while an unknown mode goes with a negative count, so a change to either
  // value must keep them paired.
  if (d.keyMode == KeyMode::kUnknown) {
    o["key_mode"] = nullptr;
    o["key_accidentals"] = nullptr;
  } else {
    o["key_mode"] = KeyModeName(d.keyMode);
    o["key_accidentals"] = d.keyAccidentals;
  }
  // A track without keys gets an empty array here, not null as the single key fields above do.
  o["keys"] = d.keys;
  o["blocks"] = d.blocks;
  if (beats) o["beats_s"] = d.beatSeconds;
  return o;
}

// A plain literal, as it takes no figure from a constant; the text that does is built by
// DescribeNotes.
const char kDescription[] =
    "Prints one line per track: its duration, its tempo in BPM, whether it has a\n"
    "steady beat, and its key. An INPUT is an audio file, a document file (one or\n"
    "several documents back to back; each is a track), a --format jsonl batch of\n"
    "brenn fingerprint (each line a track, named by its audio file), - for standard\n"
    "input, or a directory, searched as brenn fingerprint searches one for the\n"
    ".xml, .jsonl and .json files in it. An audio file is fingerprinted, and\n"
    "in the same decoding pass its tempo and key are measured from the audio itself\n"
    "(source audio): the tempo to 0.1 BPM with a confidence, and one key by name\n"
    "(\"A minor\", \"F\u266f major\", spelled as its key signature) with its Camelot\n"
    "(\"8A\") and Open Key (\"1m\") codes, or no key for silence, noise, speech and\n"
    "unpitched loops. A document alone keeps the reading of its feature blocks\n"
    "(source fingerprint): the mode and number of sharps or flats, which leave two\n"
    "keys possible.";

// Built at run time because its tolerances, ratios and limits are read from the constants: with 2
// tempo steps per BPM, say, the rounding would read 1 / 2 = "0.5 BPM". Figures typed into the
// literals, such as the 172 frames a second and the value numbers, do not follow and have to be
// kept right by hand.
std::string DescribeNotes() {
  return "audio: the decoded audio is mixed to mono at " + command::Figure(TrackAnalysis::kAnalysisRate) +
         " Hz. Tempo: a spectral-flux onset strength\n"
         "(172 frames a second) is autocorrelated; the beat period is the one whose\n"
         "multiples and subdivisions hold the most of it; its octave is measured\n"
         "(halved or divided by three while the onsets between the beats are strong),\n"
         "then refined to a hundredth of a frame. Key: the spectral peaks are folded into\n"
         "pitch classes around the measured tuning and matched with major and minor\n"
         "key profiles; no key when the peaks keep to no tuning or the match is weak.\n"
         "fingerprint: the first " + command::Figure(kWarmUpBlocks) + " blocks are left out (when at least " +
         command::Figure(2 * kWarmUpBlocks) + " blocks remain). For\n"
         "every block the long-term tempo L is recomputed from its two tempi and their\n"
         "share (values 63-65) as the module does; the block's onset rate R is L over\n"
         "its median interval between onset peaks (value 71, in beats). T is the median\n"
         "of L, R the median of R over the blocks. When R/T is within " + Percent(kRatioTolerance) + " of\n" +
         RatiosText() + " the tempo is T, otherwise R halved while above " + command::Figure(kOnsetRateCeiling) +
         " BPM;\nrounded to " + command::Figure(1.0 / kTempoStepsPerBpm) + " BPM. Steady beat: at least " +
         Percent(kSteadyBlocks) + " of the blocks have onsets and a\n"
         "dominant tempo that moved by at most " + Percent(kSteadySpread) + " over the last " +
         command::Figure(kSteadySpanBlocks) + " blocks (value 66),\n"
         "or whose two tempi (values 63, 64) each did. The key is the most frequent mode\n"
         "and number of sharps or flats of the combined key estimate (values 50, 51).\n"
         "\n"
         "examples:\n"
         "  brenn describe song.flac\n"
         "  brenn describe --beats --format json song.flac\n"
         "  brenn describe --format csv prints/ > tracks.csv\n"
         "  brenn fingerprint --format jsonl music/ | brenn describe --format json -\n"
         "\n"
         "exit status: 0 all inputs described, 1 some failed, 2 usage error (a batch's\n"
         "lines for files its own run failed on are noted, not failed again)";
}

// Every track of the inputs, described; *documentsOfFile gets the number of
// tracks of each input that loaded.
int DescribeInputs(const command::CommandLine& line, const std::vector<std::string>& files,
                   std::vector<Track>* tracks, std::set<std::string>* several) {
  std::vector<std::string> inputs;
  // From here on the status only ever goes from kOk to kFailed; an input that loads later does not
  // clear an earlier failure.
  int status = line.ExpandDirectories(files, &inputs) ? command::kOk : command::kFailed;
  InputOptions options = line.Inputs();
  // Asks for the analysis that the loop below looks for in l.analysis. It is set before the loader
  // is made from these options.
  options.fingerprint.analyse = true;
  InputLoader loader(options);
  for (const std::string& input : inputs) {
    // A fresh vector for each input lets its blocks be freed once they are described, so a long
    // list of inputs keeps only the descriptions in memory.
    std::vector<LoadedFingerprint> loaded;
    // The loop below runs even after a failure, because a batch that failed in part has still
    // appended its good lines.
    if (!line.Load(&loader, input, &loaded)) status = command::kFailed;
    for (const LoadedFingerprint& l : loaded) {
      // Dividing by 1000.0 keeps the fraction: 187500 ms is 187.5 s, where an integer division
      // would give 187. The summary is needed for audio too, as DescribeAudio takes it beside the
      // analysis.
      const TrackSummary blocks = SummariseTrack(l.fingerprint.blocks, l.fingerprint.header.durationMs / 1000.0);
      // A track with an analysis is described from the audio, any other from its blocks alone.
      tracks->push_back({l.file, l.document, l.analysis ? DescribeAudio(*l.analysis, blocks)
                                                        : DescribeFingerprint(blocks)});
      // A file of several documents numbers its tracks; batch lines are
      // named by their audio files.
      if (l.document > 1) several->insert(l.file);
    }
  }
  return status;
}

// Needs the finished list of tracks: that a file holds several documents shows only at its second
// one, when the first is already in the list. Printing while loading would leave that first track
// without its number.
std::string Output(Format format, const std::vector<Track>& tracks, const std::set<std::string>& several,
                   bool beats) {
  std::string out;
  if (format == Format::kCsv) {
    // The header is written even when no track loaded, unlike in brenn decode, whose output is
    // then empty.
    out = std::string(kCsvHeader) + (beats ? ",beats_s" : "") + "\n";
    for (const Track& t : tracks) out += CsvRow(t, beats);
  } else if (format == Format::kJson) {
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const Track& t : tracks) array.push_back(JsonObject(t, beats));
    out = JsonText(array) + "\n";
  } else {
    // The lookup is by file name, so every track of a file in the set is numbered, its first
    // included.
    for (const Track& t : tracks) out += TextLine(t, several.count(t.file) > 0, beats);
  }
  return out;
}

}  // namespace

// Parses and checks the arguments, has DescribeInputs load and describe each input, then prints
// all the tracks in one piece. Tracks that loaded are printed even when others failed, and the
// status tells of the failure.
int RunDescribe(const Command& self, int argc, char** argv) {
  command::CommandLine line(self, kDescription, DescribeNotes());
  std::vector<std::string> files;
  std::string formatName = "text";
  bool beats = false;
  line.App().add_option("INPUT", files, "audio files, documents, batches or directories")->type_name("");
  line.App().add_option("--format", formatName,
                 "text (default); csv: a header row and one row per track; json: one array of "
                 "objects with file, document, source, duration_s, tempo_bpm, tempo_confidence, "
                 "steady_beat, key, camelot, open_key, key_confidence, key_mode, key_accidentals, "
                 "keys, blocks")
      ->type_name("FORMAT");
  line.App().add_flag("--beats", beats, "also the beat times in seconds (beats_s), for a steady beat in audio");
  line.AddInputOptions();
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  // Left unset here because each branch below either sets it or returns, so it has a value
  // wherever it is used.
  Format format;
  if (formatName == "text") format = Format::kText;
  else if (formatName == "csv") format = Format::kCsv;
  else if (formatName == "json") format = Format::kJson;
  else return line.Usage("unknown format '" + formatName + "' (text, csv or json)");
  if (files.empty()) return line.Usage("give at least one INPUT");
  size_t stdinInputs = 0;
  // The comparison adds 1 for each "-" and 0 otherwise, so "describe - song.flac -" counts 2 and
  // is refused before any input is read.
  for (const std::string& f : files) stdinInputs += f == "-";
  if (stdinInputs > 1) return line.Usage("only one input can be standard input");

  std::vector<Track> tracks;
  std::set<std::string> several;
  const int status = DescribeInputs(line, files, &tracks, &several);
  const std::string out = Output(format, tracks, several, beats);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}

}  // namespace brenn
