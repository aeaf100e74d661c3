// brenn plot: one self-contained SVG picture of a fingerprint, for a person
// rather than a developer. From the top:
// - a title: the given text, then the track's tempo and key as brenn
//   describe finds them (host/document/track_summary.h);
// - the two dominant tempi of each block (values 63, 64) as lines, with the
//   track's tempo as a dashed line across them;
// - the combined key estimate of each block (values 50, 51) as a strip of
//   key names, the runs in the track's key highlighted;
// - groups of heat-map rows, each named in words (loudness, brightness,
//   busyness, pulse strength, pitch-class clarity, key clarity, tempo drift,
//   timing spread). The rows of a group share one colour scale over a fixed
//   range chosen for music, never the row's own minimum and maximum, so that
//   steady audio looks steady; each group has a legend in words and numbers.
//   A row's tooltip names its value (index, column name and meaning);
// - a time axis in minutes:seconds. Each block is drawn at the centre of its
//   analysis window.
// The other values of a block are left to brenn decode: their ranges differ
// from track to track in ways a colour cannot show.
#pragma once

#include <string>

#include "host/document/document_reader.h"

namespace brenn {

// The picture of a fingerprint as SVG text; its title is `title` followed by
// the track's tempo and key.
std::string RenderSvg(const Fingerprint& fingerprint, const std::string& title);
// The last part of a path ("song.xml" for "a/b/song.xml").
std::string BaseName(const std::string& path);

}  // namespace brenn
