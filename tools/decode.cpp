// brenn decode: checks fingerprint documents and prints their feature blocks
// as CSV or JSON, one row per block under the names of tools/block_columns.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tools/block_columns.h"
#include "tools/commands.h"
#include "tools/document_reader.h"
#include "tools/json.h"

namespace {

const char kDecodeHelp[] =
    "usage: brenn decode [--format csv|json] DOC.xml...\n"
    "\n"
    "Checks fingerprint documents strictly (every line, the Base64 payload, COUNT,\n"
    "the zero bytes and the trailer byte of every packed block) and prints their\n"
    "feature blocks: one row per block with its time and its 79 values.\n"
    "A file may hold several documents back to back (as brenn fingerprint prints\n"
    "them); each is printed in turn, numbered in the 'document' field. A file that\n"
    "fails a check is reported with its line number and skipped.\n"
    "DOC.xml may be - for standard input.\n"
    "\n"
    "options:\n"
    "  --format csv    (default) a '# name: value' comment header with the document's\n"
    "                  fields, a row of column names, then one row per block\n"
    "  --format json   one JSON object per document, each on its own line\n"
    "  --columns       list the 79 value columns with their sections and meanings\n"
    "  -h, --help      this text\n"
    "\n"
    "columns: block (0, 1, ...), start_s (start of the block's 5.94 s analysis\n"
    "window, clamped at 0), centre_s (its centre), then the 79 values\n"
    "(cepstrum_centre_0 ... pair_asymmetry_std); values are printed with 9\n"
    "significant digits, enough to read back the same single-precision bits.\n"
    "\n"
    "examples:\n"
    "  brenn decode song.xml > song.csv\n"
    "  brenn fingerprint song.flac | brenn decode --format json -\n"
    "\n"
    "exit status: 0 all documents decoded, 1 some failed, 2 usage error\n";

std::string Number(double v) {
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// JSON has no NaN or infinity: those become null.
std::string JsonNumber(double v) { return std::isfinite(v) ? Number(v) : "null"; }

// Comment text with control characters shown as \xNN (a header line stays one line).
std::string CommentText(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02X", c);
      out += esc;
    } else {
      out += char(c);
    }
  }
  return out;
}

void WriteCsv(const std::string& path, size_t document, const Fingerprint& fp, std::string* out) {
  const DocumentHeader& h = fp.header;
  *out += "# file: " + CommentText(path) + "\n";
  *out += "# document: " + std::to_string(document) + "\n";
  *out += "# algorithm: " + CommentText(h.algorithm) + "\n";
  *out += "# version: " + CommentText(h.version) + "\n";
  *out += "# build: " + CommentText(h.build) + "\n";
  *out += "# count_bytes: " + std::to_string(h.count) + "\n";
  *out += "# blocks: " + std::to_string(fp.blocks.size()) + "\n";
  *out += "# computation_ms: " + std::to_string(h.computationMs) + "\n";
  *out += "# total_ms: " + std::to_string(h.totalMs) + "\n";
  *out += "# channels: " + std::to_string(h.channels) + "\n";
  *out += "# sample_rate_hz: " + std::to_string(h.sampleRate) + "\n";
  *out += "# sample_size_bits: " + std::to_string(h.sampleSize) + "\n";
  *out += "# offset_ms: " + std::to_string(h.offsetMs) + "\n";
  *out += "# duration_ms: " + std::to_string(h.durationMs) + "\n";
  if (h.hasWorkOrderId) *out += "# workorder_id: " + CommentText(h.workOrderId) + "\n";
  *out += "block,start_s,centre_s";
  for (const BlockColumn& c : kBlockColumns) {
    *out += ',';
    *out += c.name;
  }
  *out += '\n';
  for (size_t b = 0; b < fp.blocks.size(); ++b) {
    *out += std::to_string(b) + ',' + Number(BlockStartSeconds(b)) + ',' +
            Number(BlockCentreSeconds(b));
    for (float v : fp.blocks[b].values) *out += ',' + Number(double(v));
    *out += '\n';
  }
}

void WriteJson(const std::string& path, size_t document, const Fingerprint& fp, std::string* out) {
  const DocumentHeader& h = fp.header;
  *out += "{\"file\":" + JsonString(path);
  *out += ",\"document\":" + std::to_string(document);
  *out += ",\"algorithm\":" + JsonString(h.algorithm);
  *out += ",\"version\":" + JsonString(h.version);
  *out += ",\"build\":" + JsonString(h.build);
  *out += ",\"count_bytes\":" + std::to_string(h.count);
  *out += ",\"block_count\":" + std::to_string(fp.blocks.size());
  *out += ",\"computation_ms\":" + std::to_string(h.computationMs);
  *out += ",\"total_ms\":" + std::to_string(h.totalMs);
  *out += ",\"channels\":" + std::to_string(h.channels);
  *out += ",\"sample_rate_hz\":" + std::to_string(h.sampleRate);
  *out += ",\"sample_size_bits\":" + std::to_string(h.sampleSize);
  *out += ",\"offset_ms\":" + std::to_string(h.offsetMs);
  *out += ",\"duration_ms\":" + std::to_string(h.durationMs);
  if (h.hasWorkOrderId) *out += ",\"workorder_id\":" + JsonString(h.workOrderId);
  *out += ",\"blocks\":[";
  for (size_t b = 0; b < fp.blocks.size(); ++b) {
    if (b > 0) *out += ',';
    *out += "{\"block\":" + std::to_string(b) + ",\"start_s\":" + Number(BlockStartSeconds(b)) +
            ",\"centre_s\":" + Number(BlockCentreSeconds(b));
    for (uint32_t v = 0; v < kBlockValues; ++v) {
      *out += ",\"";
      *out += kBlockColumns[v].name;
      *out += "\":" + JsonNumber(double(fp.blocks[b].values[v]));
    }
    *out += '}';
  }
  *out += "]}\n";
}

// The column table as text: index, name, meaning, under a heading per section.
void WriteColumns() {
  std::string out;
  for (uint32_t v = 0; v < kBlockValues; ++v) {
    const BlockSection& s = kBlockSections[SectionOfValue(v)];
    if (v == s.first) {
      out += (v > 0 ? "\n" : "") + std::string(s.name) + " (values " + std::to_string(s.first) + "-" +
             std::to_string(s.first + s.count - 1) + ")\n";
    }
    char line[256];
    std::snprintf(line, sizeof line, "%3u  %-40s %s\n", v, kBlockColumns[v].name, kBlockColumns[v].meaning);
    out += line;
  }
  std::fputs(out.c_str(), stdout);
}

int Usage(const std::string& message) {
  std::fprintf(stderr, "brenn decode: %s\n(see brenn decode --help)\n", message.c_str());
  return 2;
}

}  // namespace

int RunDecode(int argc, char** argv) {
  bool json = false;
  bool optionsDone = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
      files.push_back(arg);
    } else if (arg == "--") {
      optionsDone = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kDecodeHelp, stdout);
      return 0;
    } else if (arg == "--columns") {
      WriteColumns();
      return 0;
    } else if (arg == "--format" || arg.rfind("--format=", 0) == 0) {
      std::string value;
      if (arg == "--format") {
        if (i + 1 >= argc) return Usage("option --format needs a value");
        value = argv[++i];
      } else {
        value = arg.substr(9);
      }
      if (value == "csv") {
        json = false;
      } else if (value == "json") {
        json = true;
      } else {
        return Usage("unknown format '" + value + "' (csv or json)");
      }
    } else {
      return Usage("unknown option '" + arg + "'");
    }
  }
  if (files.empty()) return Usage("give at least one DOC.xml");

  int status = 0;
  bool first = true;
  for (const std::string& path : files) {
    std::vector<Fingerprint> fps;
    std::string error;
    if (!ReadFingerprintFiles(path, &fps, &error)) {
      std::fprintf(stderr, "brenn decode: %s\n", error.c_str());
      status = 1;
      continue;
    }
    std::string out;
    for (size_t d = 0; d < fps.size(); ++d) {
      if (json) {
        WriteJson(path, d + 1, fps[d], &out);
      } else {
        if (!first) out += '\n';  // a blank line between the tables of several documents
        WriteCsv(path, d + 1, fps[d], &out);
      }
      first = false;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
  }
  return status;
}
