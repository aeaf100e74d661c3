// brenn decode INPUT...: the blocks (or, with --meta, the fields) of
// fingerprints as CSV, JSON or JSON lines.
#include <cstdio>

#include "format/block_values.h"
#include "host/document/block_table.h"
#include "tools/command_line.h"
#include "tools/commands.h"

namespace brenn {

namespace {

// The 79 value columns with their sections, meanings and units.
std::string ColumnsText() {
  std::string out;
  for (uint32_t v = 0; v < kBlockValues; ++v) {
    const BlockSectionInfo& s = kBlockSectionTable[SectionOf(v) - 1];
    if (v == s.first)
      out += (v > 0 ? "\n" : "") + std::string(s.name) + " (values " + std::to_string(s.first) + "-" +
             std::to_string(s.first + s.count - 1) + ")\n";
    char line[320];
    std::snprintf(line, sizeof line, "%3u  %-40s %s (%s)\n", v, kBlockValueTable[v].name,
                  kBlockValueTable[v].meaning, kBlockValueTable[v].unit);
    out += line;
  }
  return out;
}

}  // namespace

int RunDecode(int argc, char** argv) {
  CLI::App app{"", "decode"};
  command::Setup(
      &app,
      "Checks fingerprints strictly (every line, the Base64 payload, COUNT, the zero\n"
      "bytes and the trailer byte of every packed block) and prints their feature\n"
      "blocks as one table: one row per block of every document, with the columns\n"
      "file, document (1, 2, ... within its file), block (0, 1, ...), start_s (start\n"
      "of the block's 5.94 s analysis window, clamped at 0), centre_s (its centre)\n"
      "and the 79 values (cepstrum_centre_0 ... pair_asymmetry_std, 9 significant\n"
      "digits). An INPUT is a document file (one or several documents), a\n"
      "--format jsonl batch of brenn fingerprint (its path becomes file), - for\n"
      "standard input, or an audio file, which is fingerprinted first.",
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
      "  python3 -c 'import pandas; print(pandas.read_csv(\"song.csv\"))'\n"
      "\n"
      "exit status: 0 all inputs decoded, 1 some failed, 2 usage error");
  std::vector<std::string> files;
  std::string format = "csv";
  bool meta = false, columns = false;
  command::InputFlags flags;
  app.add_option("INPUT", files, "documents, batches or audio files")->type_name("");
  app.add_option("--format", format, "csv (default), json or jsonl")->type_name("FORMAT");
  app.add_flag("--meta", meta, "the documents' fields instead of their blocks");
  app.add_flag("--columns", columns, "list the 79 value columns with their meanings and units");
  command::AddInputOptions(&app, &flags);
  const int parsed = command::Parse(&app, argc, argv);
  if (parsed != command::kRun) return parsed;
  if (format != "csv" && format != "json" && format != "jsonl")
    return command::Usage(app, "unknown format '" + format + "' (csv, json or jsonl)");
  InputOptions options;
  std::string message;
  if (!command::ToInputOptions(flags, &options, &message)) return command::Usage(app, message);
  if (columns) {
    std::fputs(ColumnsText().c_str(), stdout);
    return command::kOk;
  }
  if (files.empty()) return command::Usage(app, "give at least one INPUT");

  InputLoader loader(options);
  std::vector<LoadedFingerprint> loaded;
  const bool ok = command::LoadAll(app, &loader, files, &loaded);
  std::string out;
  if (format == "csv") {
    // No header when nothing was read: an empty output is no table.
    if (!loaded.empty()) out = meta ? MetaCsvHeader() : BlockCsvHeader();
    for (const LoadedFingerprint& l : loaded) out += meta ? MetaCsvRow(l) : BlockCsvRows(l);
  } else if (format == "json") {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const LoadedFingerprint& l : loaded) all.push_back(DocumentJson(l, !meta));
    out = JsonText(all) + "\n";
  } else {
    for (const LoadedFingerprint& l : loaded) out += JsonText(DocumentJson(l, !meta)) + "\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return ok ? command::kOk : command::kFailed;
}

}  // namespace brenn
