// The facts of a stored file as the library's commands print them (brenn
// tracks, brenn duplicates): one set of columns, in text, CSV and JSON.
//
//   path, format, codec, lossless, bit_rate (bits/s), rate (the file's, Hz),
//   channels, duration_s, size (bytes)
//
// A codec or bit rate the library does not know (a track stored before
// they were recorded, a format that does not tell) is an empty CSV cell,
// null in JSON and left out of the text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "host/library/library.h"

namespace brenn::command {

// "path,format,codec,lossless,bit_rate,rate,channels,duration_s,size"
std::string FileCsvHeader();
// The row's cells in that order, without a line end.
std::string FileCsvCells(const TrackFacts& facts);
// The same fields, added to o.
void AddFileJson(const TrackFacts& facts, nlohmann::ordered_json* o);
// "flac, 44100 Hz, 2 ch, 192.5 s, 912 kb/s, 21.9 MB".
std::string FileText(const TrackFacts& facts);
// The key of a stored summary, or "" when it has no single one: today's
// summary names two keys for a key signature with sharps or flats ("E minor
// or D minor"), of which none is chosen.
std::string SingleKey(const TrackSummaryColumns& summary);

}  // namespace brenn::command
