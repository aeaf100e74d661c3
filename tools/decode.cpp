// brenn decode INPUT...: the blocks (or, with --meta, the fields) of
// fingerprints as CSV, JSON or JSON lines.
#include <cstdio>

#include "format/block_values.h"
#include "format/format.h"
#include "host/document/block_table.h"
#include "tools/command_line.h"

namespace brenn {

namespace {

// The value columns with their sections, meanings and units.
std::string ColumnsText() {
  std::string out;
  for (uint32_t v = 0; v < kBlockValues; ++v) {
    // SectionOf numbers the sections from 1 while the table starts at 0, hence the - 1.
    const BlockSectionInfo& s = kBlockSectionTable[SectionOf(v) - 1];
    // The heading is due when v reaches the first value of its section, with an empty line before
    // every heading but the first. A section with first 16 and count 8 would read "(values
    // 16-23)".
    if (v == s.first)
      out += (v > 0 ? "\n" : "") + std::string(s.name) + " (values " + std::to_string(s.first) + "-" +
             std::to_string(s.first + s.count - 1) + ")\n";
    // A row longer than 319 characters would be cut and lose its newline, running into the next
    // one, so the names, meanings and units in the table must stay short enough.
    char line[320];
    std::snprintf(line, sizeof line, "%3u  %-40s %s (%s)\n", v, kBlockValueTable[v].name,
                  kBlockValueTable[v].meaning, kBlockValueTable[v].unit);
    out += line;
  }
  return out;
}

}  // namespace

// Loads all the inputs, builds the whole output in memory and writes it once. An input that fails
// does not hold back the documents that loaded: they are printed and the status is 1.
int RunDecode(const Command& self, int argc, char** argv) {
  // Kept in a variable because both the description and the help of --columns state it.
  const std::string values = command::Figure(kBlockValues);
  command::CommandLine line(
      self,
      "Checks fingerprints strictly (every line, the Base64 payload, COUNT, the zero\n"
      "bytes and the trailer byte of every packed block) and prints their feature\n"
      "blocks as one table: one row per block of every document, with the columns\n"
      "file, document (1, 2, ... within its file), block (0, 1, ...), start_s (start\n"
      "of the block's " + command::Figure(kBlockWindowSeconds, 3) +
          " s analysis window, clamped at 0), centre_s (its centre)\n"
      "and the " + values + " values (" + kBlockValueTable[0].name + " ... " +
          kBlockValueTable[kBlockValues - 1].name + ", 9 significant\n"
      "digits). An INPUT is a document file (one or several documents), a\n"
      "--format jsonl batch of brenn fingerprint (its path becomes file), - for\n"
      "standard input, a directory, searched as brenn fingerprint searches one for\n"
      "the .xml, .jsonl and .json files in it, or an audio file, which is\n"
      "fingerprinted first.",
      "formats:\n"
      "  csv    (default) a header row, then the rows; no comment lines\n"
      "  json   one JSON array of documents: their fields and a \"blocks\" array\n"
      "  jsonl  one JSON object per document and line\n"
      "  --meta prints the documents' fields (format, duration, counts, times) in\n"
      "         place of the blocks: one CSV row, or JSON object, per document\n"
      "\n"
      "examples:\n"
      "  brenn decode song.xml > song.csv\n"
      "  brenn fingerprint song.flac | brenn decode --format json -\n"
      "  brenn decode --meta prints/ > prints.csv\n"
      "  python3 -c 'import pandas; print(pandas.read_csv(\"song.csv\"))'\n"
      "\n"
      "exit status: 0 all inputs decoded, 1 some failed, 2 usage error (a batch's\n"
      "lines for files its own run failed on are noted, not failed again)");
  std::vector<std::string> files;
  std::string format = "csv";
  bool meta = false, columns = false;
  line.App().add_option("INPUT", files, "documents, batches, directories or audio files")->type_name("");
  line.App().add_option("--format", format, "csv (default), json or jsonl")->type_name("FORMAT");
  line.App().add_flag("--meta", meta, "the documents' fields instead of their blocks");
  line.App().add_flag("--columns", columns, "list the " + values + " value columns with their meanings and units");
  line.AddInputOptions();
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  if (format != "csv" && format != "json" && format != "jsonl")
    return line.Usage("unknown format '" + format + "' (csv, json or jsonl)");
  // Comes before the check for an INPUT, so --columns works alone and leaves any inputs given
  // unread. A wrong --format is still refused first.
  if (columns) {
    std::fputs(ColumnsText().c_str(), stdout);
    return command::kOk;
  }
  if (files.empty()) return line.Usage("give at least one INPUT");

  std::vector<std::string> inputs;
  // A false result is kept in ok but does not stop the run, since the other arguments may still
  // have given inputs.
  bool ok = line.ExpandDirectories(files, &inputs);
  InputLoader loader(line.Inputs());
  std::vector<LoadedFingerprint> loaded;
  // LoadAll comes first so that it runs even when ok is already false; "&& ok" then keeps the
  // earlier failure from being forgotten.
  ok = line.LoadAll(&loader, inputs, &loaded) && ok;
  std::string out;
  if (format == "csv") {
    // No header when nothing was read: an empty output is no table.
    if (!loaded.empty()) out = meta ? MetaCsvHeader() : BlockCsvHeader();
    for (const LoadedFingerprint& l : loaded) out += meta ? MetaCsvRow(l) : BlockCsvRows(l);
  } else if (format == "json") {
    // ordered_json keeps the keys in the order they were added, where plain nlohmann::json would
    // sort them. With nothing loaded an empty array is still printed, so the output stays valid
    // JSON.
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const LoadedFingerprint& l : loaded) all.push_back(DocumentJson(l, !meta));
    out = JsonText(all) + "\n";
  } else {
    // Each document ends its own line, so with nothing loaded the output is empty, as for CSV.
    for (const LoadedFingerprint& l : loaded) out += JsonText(DocumentJson(l, !meta)) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return ok ? command::kOk : command::kFailed;
}

}  // namespace brenn
