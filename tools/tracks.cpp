// brenn tracks: the library's tracks with the facts of their files and the
// summary stored with them, read without SQLite.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/document/block_table.h"
#include "host/common/terminal_text.h"
#include "host/library/library.h"
#include "tools/command_line.h"
#include "tools/track_columns.h"

namespace brenn {

namespace {

// "2024-05-01T12:00:00Z" (UTC), or "" for a time that was not recorded.
std::string IsoTime(int64_t seconds) {
  if (seconds <= 0) return "";
  const std::time_t t = std::time_t(seconds);
  std::tm utc{};
  // Converts into a local struct, and in UTC, as the Z at the end of the text promises.
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// The cells after the file's own must keep the order of the header that RunTracks writes:
// tempo_bpm, steady_beat, keys, key, blocks, indexed_at. With the nine file columns that makes 15
// cells a row, and an unknown value still takes up its empty cell so that the later ones do not
// shift.
std::string CsvRow(const TrackRow& r) {
  const TrackSummaryColumns& s = r.summary;
  // Without a stored summary the tempo and beat cells are empty, which keeps "not known" apart
  // from 0 and false.
  return command::FileCsvCells(r.facts) + "," + (s.present ? FloatText(s.tempoBpm) : "") + "," +
         (s.present ? (s.steadyBeat ? "true" : "false") : "") + "," + CsvField(s.keys) + "," +
         CsvField(command::SingleKey(s)) + "," + std::to_string(r.blockCount) + "," + IsoTime(r.indexedAt) + "\n";
}

// Fields appear in the order they are added here, since ordered_json keeps insertion order. A
// default-constructed value is null, which is how an unknown field is written.
nlohmann::ordered_json JsonObject(const TrackRow& r) {
  const TrackSummaryColumns& s = r.summary;
  nlohmann::ordered_json o;
  command::AddFileJson(r.facts, &o);
  const std::string key = command::SingleKey(s);
  // Parsing the printed form back gives JSON the same rounded tempo that CSV shows. A summary that
  // is present with a tempo of 0 gives the number 0 here, where the text line says "no tempo".
  o["tempo_bpm"] = s.present ? nlohmann::ordered_json(std::strtod(FloatText(s.tempoBpm).c_str(), nullptr))
                             : nlohmann::ordered_json();
  o["steady_beat"] = s.present ? nlohmann::ordered_json(s.steadyBeat) : nlohmann::ordered_json();
  o["keys"] = s.present && !s.keys.empty() ? nlohmann::ordered_json(s.keys) : nlohmann::ordered_json();
  o["key"] = key.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(key);
  o["blocks"] = r.blockCount;
  o["indexed_at"] = r.indexedAt > 0 ? nlohmann::ordered_json(IsoTime(r.indexedAt)) : nlohmann::ordered_json();
  return o;
}

// Unlike the CSV and JSON forms, the text leaves unknown parts out. It also prints the keys as
// stored, so a summary with two names shows both, and only this form escapes the path for the
// terminal.
std::string TextLine(const TrackRow& r) {
  const TrackSummaryColumns& s = r.summary;
  std::string line = TerminalText(DisplayName(r.facts.path)) + ": " + command::FileText(r.facts);
  if (s.present) {
    line += ", " + (s.tempoBpm > 0 ? FloatText(s.tempoBpm) + " BPM" : std::string("no tempo"));
    if (!s.keys.empty()) line += ", " + s.keys;
  }
  if (r.indexedAt > 0) line += ", indexed " + IsoTime(r.indexedAt);
  return line + "\n";
}

}  // namespace

// Reads the matching rows, builds the whole output in memory and writes it once, so a library that
// cannot be read leaves standard output empty.
int RunTracks(const Command& self, int argc, char** argv) {
  command::CommandLine line(self,
      "Prints the library's tracks, sorted by path: each file's format and codec, its\n"
      "bit rate where known, rate, channels, duration and size, the tempo and key\n"
      "brenn describe found, and when it was indexed. A PREFIX keeps the tracks whose\n"
      "absolute path starts with it (made absolute from here; end it with / to\n"
      "mean a folder and nothing beside it).",
      "formats: text (default); csv: a header row and one row per track, columns\n"
      "path, format, codec, lossless, bit_rate (bits/s), rate (the file's, Hz),\n"
      "channels, duration_s, size (bytes), tempo_bpm, steady_beat, keys, key (the\n"
      "one key, empty while the summary names two), blocks, indexed_at (UTC); json:\n"
      "one array of objects with the same fields (null where unknown).\n"
      "bit_rate is exact for PCM, the stream's own figure where the container\n"
      "tells one, else the file's size over its length (tags and pictures count);\n"
      "tracks indexed before brenn recorded codecs show empty cells until they\n"
      "are indexed again.\n"
      "\n"
      "examples:\n"
      "  brenn tracks ~/Music/Abba/\n"
      "  brenn tracks --format csv > tracks.csv\n"
      "\n"
      "exit status: 0 ok, 1 the library could not be read, 2 usage error");
  std::string db = DefaultLibraryPath(), format = "text";
  // Left empty when no PREFIX is given, in which case the list is not narrowed.
  std::vector<std::string> prefixes;
  line.App().add_option("PREFIX", prefixes, "list only the tracks under these paths")->type_name("");
  line.App().add_option("--db", db, "the library database")->type_name("PATH");
  line.App().add_option("--format", format, "text, csv or json")->check(CLI::IsMember({"text", "csv", "json"}))
      ->type_name("FORMAT");
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  Library library;
  std::string error;
  std::vector<TrackRow> rows;
  if (!library.Open(db, Library::Mode::kRead, &error)) {
    line.Report(error);
    return command::kFailed;
  }
  // The rows are printed below in the order they come back; nothing here sorts them.
  if (!library.TrackList(prefixes, &rows, &error)) {
    line.Report(db, error);
    return command::kFailed;
  }
  std::string out;
  if (format == "csv") {
    // These names continue FileCsvHeader and have to match the cells that CsvRow adds after
    // FileCsvCells, in number and order.
    out = command::FileCsvHeader() + ",tempo_bpm,steady_beat,keys,key,blocks,indexed_at\n";
    for (const TrackRow& r : rows) out += CsvRow(r);
  } else if (format == "json") {
    // Starts as an array and not as null, so a library without tracks still prints a valid empty
    // list.
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const TrackRow& r : rows) all.push_back(JsonObject(r));
    out = JsonText(all) + "\n";
  } else {
    for (const TrackRow& r : rows) out += TextLine(r);
    // Only the text form says that nothing was found, and it does so on standard error; csv prints
    // its header alone and json an empty array. The exit status is 0 in all three cases.
    if (rows.empty()) line.Report(prefixes.empty() ? "the library holds no tracks" : "no track under these paths");
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return command::kOk;
}

}  // namespace brenn
