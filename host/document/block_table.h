// The blocks and the fields of loaded fingerprints as tables any data tool
// reads in one line: CSV (a header row, then one row per block of every
// document, long format, `file` and `document` on every row), JSON values
// (one object per document) for --format json and jsonl.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/document/document_reader.h"

namespace brenn {

// A text cell of CSV (a file name, a key, a document field; never a number):
// quoted (with doubled quotes) when it holds a comma, a quote, a line feed or
// a carriage return. A cell starting with =, +, -, @, a tab or a carriage
// return is one a spreadsheet would run as a formula ("=HYPERLINK(...)" in a
// file name): it is quoted with a ' put first inside the quotes, which the
// spreadsheet shows as text. A cell of one character ("-", standard input)
// is no formula and stays as it is. Numeric columns are written without
// CsvField, so -0.5 stays a number.
std::string CsvField(const std::string& text);
// A float as text with 9 significant digits, enough to read back the same bits.
std::string FloatText(double value);

// file,document,block,start_s,centre_s, then the 79 value names.
std::string BlockCsvHeader();
// One row per block of the fingerprint.
std::string BlockCsvRows(const LoadedFingerprint& loaded);

// file,document,algorithm,version,build,count_bytes,blocks,computation_ms,
// total_ms,channels,sample_rate_hz,sample_size_bits,offset_ms,duration_ms,
// workorder_id.
std::string MetaCsvHeader();
std::string MetaCsvRow(const LoadedFingerprint& loaded);

// The document's fields as one object; withBlocks adds "blocks", an array of
// {block, start_s, centre_s, <name>: value...} (values that are not finite
// become null).
nlohmann::ordered_json DocumentJson(const LoadedFingerprint& loaded, bool withBlocks);

// JSON text on one line; bytes that are not UTF-8 (paths may hold any)
// become U+FFFD.
std::string JsonText(const nlohmann::ordered_json& value);

}  // namespace brenn
