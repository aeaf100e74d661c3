// brenn plot: one self-contained SVG picture of a fingerprint. From the top:
// a title, the two tempi (values 63, 64), the sharps or flats (51, 53) and
// the modes (50, 52) of the key estimates as lines, then a heat map of all 79
// values (each row scaled to its own range over the blocks) with the four
// sections marked, and a time axis in seconds. Each block is drawn at the
// centre of its analysis window.
#pragma once

#include <string>

#include "host/document/document_reader.h"

namespace brenn {

// The picture of a fingerprint as SVG text, titled.
std::string RenderSvg(const Fingerprint& fingerprint, const std::string& title);
// The last part of a path ("song.xml" for "a/b/song.xml").
std::string BaseName(const std::string& path);

}  // namespace brenn
