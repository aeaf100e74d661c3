/*
 * Turns the facts of one stored file into CSV cells, JSON fields or a line of text, and picks the
 * single key out of a summary. The header, the cells and the JSON fields list the same columns in
 * the same order, so a change to one has to be made in the others. Callers add their own columns
 * after these.
 */
#include "tools/track_columns.h"

#include <cstdio>
#include <cstdlib>

#include "host/document/block_table.h"

namespace brenn::command {

namespace {

// A float for JSON as %.9g prints it.
double Json9(double v) { return std::strtod(FloatText(v).c_str(), nullptr); }

// One decimal, for people: "192.5 s", "21.9 MB".
std::string OneDecimal(double v, const char* unit) {
  char text[48];
  std::snprintf(text, sizeof text, "%.1f %s", v, unit);
  return text;
}

}  // namespace

std::string FileCsvHeader() { return "path,format,codec,lossless,bit_rate,rate,channels,duration_s,size"; }

std::string FileCsvCells(const TrackFacts& f) {
  // Without a codec the answer is unknown, so the cell stays empty rather than saying false.
  const std::string lossless = f.codec.empty() ? "" : IsLosslessCodec(f.codec) ? "true" : "false";
  return CsvField(f.path) + "," + CsvField(f.format) + "," + CsvField(f.codec) + "," + lossless + "," +
         (f.bitRate > 0 ? std::to_string(f.bitRate) : "") + "," + std::to_string(f.inputRate) + "," +
         std::to_string(f.channels) + "," + FloatText(f.durationS) + "," + std::to_string(f.size);
}

void AddFileJson(const TrackFacts& f, nlohmann::ordered_json* o) {
  (*o)["path"] = f.path;
  (*o)["format"] = f.format;
  (*o)["codec"] = f.codec.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(f.codec);
  (*o)["lossless"] = f.codec.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(IsLosslessCodec(f.codec));
  (*o)["bit_rate"] = f.bitRate > 0 ? nlohmann::ordered_json(f.bitRate) : nlohmann::ordered_json();
  (*o)["rate"] = f.inputRate;
  (*o)["channels"] = f.channels;
  (*o)["duration_s"] = Json9(f.durationS);
  (*o)["size"] = f.size;
}

std::string FileText(const TrackFacts& f) {
  std::string text = f.codec.empty() ? f.format : f.codec;
  text += ", " + std::to_string(f.inputRate) + " Hz, " + std::to_string(f.channels) + " ch, " +
          OneDecimal(f.durationS, "s");
  // Adding 500 rounds to the nearest kb/s: 911600 gives 912.
  if (f.bitRate > 0) text += ", " + std::to_string((f.bitRate + 500) / 1000) + " kb/s";
  // Megabytes are decimal here: 21900000 bytes print as 21.9 MB.
  return text + ", " + OneDecimal(double(f.size) / 1e6, "MB");
}

std::string SingleKey(const TrackSummaryColumns& summary) {
  if (!summary.present) return "";
  if (!summary.key.empty()) return summary.key;  // the answer's one key
  // "E minor or D minor" gives "", while a lone "E minor" is returned as it is.
  if (summary.keys.empty() || summary.keys.find(" or ") != std::string::npos) return "";
  return summary.keys;
}

}  // namespace brenn::command
