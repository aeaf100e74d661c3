/*
 * Turns a loaded fingerprint into CSV text or a JSON object. Free text in CSV passes through
 * CsvField, while times and block values pass through FloatText, which the JSON side reuses so
 * that both formats carry the same rounded numbers. Headers and rows are built by separate
 * functions that share only their column order, so a column added to one needs the same place in
 * the other. No state is kept between calls.
 */
#include "host/document/block_table.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "format/block_values.h"
#include "format/format.h"

namespace brenn {

std::string CsvField(const std::string& text) {
  // One character is no formula: "-", standard input's name, stays as it is.
  const bool formula = text.size() > 1 && std::string_view("=+-@\t\r").find(text[0]) != std::string_view::npos;
  // An empty cell also leaves here unquoted. Otherwise a"b becomes "a""b" and =A1 becomes "'=A1".
  if (!formula && text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = formula ? "\"'" : "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string FloatText(double value) {
  // The longest results, such as -1.23456789e-308, take 16 characters, so the buffer never
  // truncates.
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

namespace {

// The %.9g text as a JSON number: nlohmann writes the shortest text that
// reads back as this double, which is the %.9g text or shorter.
nlohmann::ordered_json JsonFloat(double value) {
  // JSON has no NaN or infinity; the CSV cells show printf's nan or inf instead.
  if (!std::isfinite(value)) return nullptr;
  return std::strtod(FloatText(value).c_str(), nullptr);
}

}  // namespace

std::string BlockCsvHeader() {
  std::string out = "file,document,block,start_s,centre_s";
  // Names skip CsvField, so one holding a comma or quote would break the header.
  for (const BlockValueInfo& v : kBlockValueTable) {
    out += ',';
    out += v.name;
  }
  return out + "\n";
}

std::string BlockCsvRows(const LoadedFingerprint& loaded) {
  // The same for every row, so it is escaped once; a fingerprint without blocks yields an empty
  // string.
  const std::string prefix = CsvField(loaded.file) + "," + std::to_string(loaded.document) + ",";
  std::string out;
  const std::vector<FeatureBlock>& blocks = loaded.fingerprint.blocks;
  for (size_t b = 0; b < blocks.size(); ++b) {
    out += prefix + std::to_string(b) + ',' + FloatText(BlockStartSeconds(b)) + ',' +
           FloatText(BlockCentreSeconds(b));
    // Values carry no names here: their order must match kBlockValueTable, which the header row
    // follows.
    for (float v : blocks[b].values) {
      out += ',';
      out += FloatText(double(v));
    }
    out += '\n';
  }
  return out;
}

std::string MetaCsvHeader() {
  return "file,document,algorithm,version,build,count_bytes,blocks,computation_ms,total_ms,"
         "channels,sample_rate_hz,sample_size_bits,offset_ms,duration_ms,workorder_id\n";
}

std::string MetaCsvRow(const LoadedFingerprint& loaded) {
  const DocumentHeader& h = loaded.fingerprint.header;
  // A missing work order still gets its empty last cell, keeping all 15 columns.
  return CsvField(loaded.file) + "," + std::to_string(loaded.document) + "," + CsvField(h.algorithm) +
         "," + CsvField(h.version) + "," + CsvField(h.build) + "," + std::to_string(h.count) + "," +
         std::to_string(loaded.fingerprint.blocks.size()) + "," + std::to_string(h.computationMs) +
         "," + std::to_string(h.totalMs) + "," + std::to_string(h.channels) + "," +
         std::to_string(h.sampleRate) + "," + std::to_string(h.sampleSize) + "," +
         std::to_string(h.offsetMs) + "," + std::to_string(h.durationMs) + "," +
         (h.hasWorkOrderId ? CsvField(h.workOrderId) : std::string()) + "\n";
}

nlohmann::ordered_json DocumentJson(const LoadedFingerprint& loaded, bool withBlocks) {
  const DocumentHeader& h = loaded.fingerprint.header;
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["file"] = loaded.file;
  o["document"] = loaded.document;
  o["algorithm"] = h.algorithm;
  o["version"] = h.version;
  o["build"] = h.build;
  o["count_bytes"] = h.count;
  o["block_count"] = loaded.fingerprint.blocks.size();
  o["computation_ms"] = h.computationMs;
  o["total_ms"] = h.totalMs;
  o["channels"] = h.channels;
  o["sample_rate_hz"] = h.sampleRate;
  o["sample_size_bits"] = h.sampleSize;
  o["offset_ms"] = h.offsetMs;
  o["duration_ms"] = h.durationMs;
  // Unlike the CSV cell, the key is absent when there is no work order.
  if (h.hasWorkOrderId) o["workorder_id"] = h.workOrderId;
  if (withBlocks) {
    nlohmann::ordered_json blocks = nlohmann::ordered_json::array();
    const std::vector<FeatureBlock>& list = loaded.fingerprint.blocks;
    for (size_t b = 0; b < list.size(); ++b) {
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      row["block"] = b;
      row["start_s"] = JsonFloat(BlockStartSeconds(b));
      row["centre_s"] = JsonFloat(BlockCentreSeconds(b));
      for (uint32_t v = 0; v < kBlockValues; ++v) row[kBlockValueTable[v].name] = JsonFloat(list[b].values[v]);
      blocks.push_back(std::move(row));
    }
    o["blocks"] = std::move(blocks);
  }
  return o;
}

std::string JsonText(const nlohmann::ordered_json& value) {
  // An indent of -1 keeps the text on one line; nlohmann's default error handler would throw on
  // invalid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brenn
