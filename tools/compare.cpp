// brenn compare A B: how alike two fingerprints are, and at which offset B
// starts in A, measured as brenn match measures a clip (B) in a track (A).
#include <cstdio>

#include <algorithm>
#include <cmath>

#include "format/block_values.h"
#include "format/format.h"
#include "host/audio/audio_input.h"
#include "host/document/block_table.h"
#include "host/document/compare.h"
#include "host/library/library_measure.h"
#include "tools/command_line.h"

namespace brenn {

namespace {

// JSON numbers carry 9 significant digits; text is for reading.
std::string Json9(double v) {
  // The longest %.9g result for a finite double, such as -1.23456789e-308, is 16 characters, so 40
  // bytes never cut it. JSON has no form for nan or inf, so v must be finite.
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", v);
  return text;
}

// The length of two equal fingerprints with kFullSearchPairs pairs at the
// offsets tried (about 3/4 n^2 for n blocks after the warm-up ones), in
// whole minutes.
double FullSearchMinutes() {
  // Solves pairs = 3/4 n^2 for n, then adds back the warm-up blocks that the pair count leaves
  // out. With 3 million pairs, for instance, n would be sqrt(4000000) = 2000.
  const double blocks = std::sqrt(double(kFullSearchPairs) / 0.75) + kWarmUpBlocks;
  // The help prints this with 2 significant digits, so a result of 100 or more would show in
  // exponent form, as 1e+02.
  return std::round(blocks * kBlockHopSeconds / 60.0);
}

// The format must take exactly one double: it reaches snprintf unchecked at run time, and a result
// beyond 39 characters is cut.
std::string Fixed(double v, const char* format) {
  char text[40];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// A negative block offset keeps its sign, so the text shows that A starts into B.
std::string Seconds(long blocks) { return Fixed(double(blocks) * kBlockHopSeconds, "%.1f"); }

// The answer as 'name: value' lines, readable figures.
std::string Text(const BlockComparison& m, const Comparison& c, size_t blocksA, size_t blocksB, bool details) {
  // The main figures come from c, the comparison at the chosen offset; m is read only for the
  // repeat.
  std::string out = "similarity: " + Fixed(c.similarity, "%.3f") + "\n" +
                    "offset_blocks: " + std::to_string(c.offsetBlocks) + "\n" +
                    "offset_s: " + Seconds(c.offsetBlocks) + "\n" +
                    "overlap_blocks: " + std::to_string(c.overlap) + "\n" +
                    "blocks_a: " + std::to_string(blocksA) + "\n" + "blocks_b: " + std::to_string(blocksB) + "\n";
  // Without a repeat the line is left out altogether, whereas Json writes the key with null, so a
  // reader of the text must not count on a fixed number of lines.
  if (m.hasRepeat)
    out += "repeat: also " + Fixed(m.repeat.similarity, "%.3f") + " at " + Seconds(m.repeat.offsetBlocks) +
           " s (the music repeats; the earliest play is given)\n";
  if (!details) return out;
  for (const SectionSimilarity& s : SectionSimilarities(c))
    out += "section_" + s.key + ": " + Fixed(s.similarity, "%.3f") + "\n";
  // Each entry is an index into both kBlockValueTable and c.difference. The loop runs to
  // most.size(), so fewer than five values would also print correctly.
  const std::vector<uint32_t> most = MostDifferentValues(c, 5);
  out += "most_different:";
  for (size_t k = 0; k < most.size(); ++k)
    out += std::string(k > 0 ? "," : "") + " " + kBlockValueTable[most[k]].name + " (" +
           Fixed(c.difference[most[k]], "%.3f") + ")";
  return out + "\n";
}

// The answer as one JSON object, numbers to 9 significant digits.
std::string Json(const std::string& nameA, const std::string& nameB, const BlockComparison& m,
                 const Comparison& c, size_t blocksA, size_t blocksB, bool details) {
  // The object is put together by hand, which fixes the order of the keys and lets Json9 set the
  // digits. The names go through JsonText because a path can hold quotes or backslashes.
  std::string out = "{\"a\":" + JsonText(nameA) + ",\"b\":" + JsonText(nameB) +
                    ",\"similarity\":" + Json9(c.similarity) + ",\"offset_blocks\":" +
                    std::to_string(c.offsetBlocks) + ",\"offset_s\":" +
                    Json9(double(c.offsetBlocks) * kBlockHopSeconds) + ",\"overlap_blocks\":" + std::to_string(c.overlap) +
                    ",\"blocks_a\":" + std::to_string(blocksA) + ",\"blocks_b\":" + std::to_string(blocksB) +
                    ",\"repeat\":";
  // The key is written either way, null standing for no repeat. The offset is given in seconds
  // only, not in blocks as well.
  out += m.hasRepeat ? "{\"similarity\":" + Json9(m.repeat.similarity) + ",\"offset_s\":" +
                           Json9(double(m.repeat.offsetBlocks) * kBlockHopSeconds) + "}"
                     : "null";
  // The object is still open here, so each addition starts with its own comma and the closing
  // brace comes only at the return.
  if (details) {
    for (const SectionSimilarity& s : SectionSimilarities(c))
      out += ",\"section_" + s.key + "\":" + Json9(s.similarity);
    // The value names are set between quotes without JsonText, so names in kBlockValueTable must
    // need no JSON escaping.
    const std::vector<uint32_t> most = MostDifferentValues(c, 5);
    out += ",\"most_different\":[";
    for (size_t k = 0; k < most.size(); ++k)
      out += std::string(k > 0 ? "," : "") + "{\"value\":\"" + kBlockValueTable[most[k]].name +
             "\",\"difference\":" + Json9(c.difference[most[k]]) + "}";
    out += "]";
  }
  return out + "}\n";
}

}  // namespace

// Checks the arguments, loads both inputs, searches the offsets and prints one answer. Usage
// errors return before anything is loaded, an input that fails gives 1, and a short overlap is
// only remarked on: the status stays 0.
int RunCompare(const Command& self, int argc, char** argv) {
  // The computed figures in this text come from constants through Figure, so they follow a change
  // of the constant. The line breaks are fixed in the literals, so a longer figure makes its line
  // longer.
  command::CommandLine line(
      self,
      "Compares two fingerprints and prints their similarity (0 to 1, 1 for the same\n"
      "blocks) and the offset at which B starts in A, measured exactly as brenn match\n"
      "measures a clip in a track: brenn compare TRACK CLIP prints the score and the\n"
      "offset that brenn match CLIP gives the track (swapping A and B keeps the score\n"
      "and turns the sign of the offset). A and B are inputs as for every command:\n"
      "documents, jsonl batches (their first document), - or audio files, which are\n"
      "fingerprinted first at " + command::Figure(kRecommendedRate) +
          " Hz, the rate of a library, whatever their own\n"
      "rates (--rate sets another).\n"
      "\n"
      "The offset is the time into A at which B's audio starts (negative: A starts\n"
      "that much into B), in blocks of " + command::Figure(kBlockHopSeconds, 3) + " s. The first " +
          command::Figure(kWarmUpBlocks) + " blocks of each are left\n"
      "out when both have at least " + command::Figure(kWarmUpBlocks + kMinOverlap) +
          "; offsets are tried where at least half the\n"
      "remaining blocks of the shorter fingerprint, and at least " + command::Figure(kMinOverlap) +
          " blocks, overlap.\n"
      "When the longer one repeats the music, so that another offset scores within\n"
      + command::Figure(kRepeatTie) + " of the best, the earliest play is given and a 'repeat' line names the\n"
      "other. Beyond " + command::Figure(kFullSearchPairs / 1e6) + " million block pairs (two fingerprints of some " +
          command::Figure(FullSearchMinutes(), 2) + " minutes) every\n"
      "offset is first scored on a sample of its blocks and the " + command::Figure(kRefinedOffsets) +
          " best are then\n"
      "scored in full, so the cost stays bounded (two 1-hour fingerprints: " +
          command::Figure(kHourCompareSeconds) + " s).",
      "examples:\n"
      "  brenn compare song.xml song-64k.mp3\n"
      "  brenn compare --format json track.flac clip.mp3\n"
      "\n"
      "exit status: 0 compared, 1 an input could not be read, 2 usage error");
  std::vector<std::string> files;
  std::string format = "text";
  bool details = false;
  // The vector takes however many arguments are typed; the count is checked after parsing, which
  // gives a wrong number of inputs its own message.
  line.App().add_option("A B", files, "the two inputs")->type_name("");
  line.App().add_option("--format", format,
                        "text (default): 'name: value' lines, readable figures; json: one object, "
                        "numbers to 9 significant digits")
      ->type_name("FORMAT");
  line.App().add_flag("--details", details,
                      "also the similarity of each of the four block sections and the five values "
                      "that differ most (mean d, 0..1)");
  line.AddInputOptions();
  // Any value but kRun is already the exit status, 0 after --help included, so it is returned as
  // it stands.
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  if (format != "text" && format != "json") return line.Usage("unknown format '" + format + "' (text or json)");
  if (files.size() != 2) return line.Usage("give exactly two inputs, A and B");
  // Standard input can be read through only once; a second - would find nothing left.
  if (files[0] == "-" && files[1] == "-") return line.Usage("only one input can be standard input");
  InputOptions options = line.Inputs();
  // One rate for every audio input, the one a library fingerprints at.
  if (!line.RateGiven()) options.fingerprint.rate = kRecommendedRate;

  // One loader serves both inputs, so A and B are read with the same options and audio is
  // fingerprinted at one rate.
  InputLoader loader(options);
  std::vector<LoadedFingerprint> loaded[2];
  bool ok = true;
  for (int k = 0; k < 2; ++k) {
    // LoadAll stands to the left of && so that B is still loaded, and its failures reported, when
    // A has failed. With the operands swapped, the user would learn of a bad B only on the next
    // run.
    ok = line.LoadAll(&loader, {files[size_t(k)]}, &loaded[k]) && ok;
    // A batch of nothing but the failures of its own run holds no fingerprint.
    if (ok && loaded[k].empty()) {
      line.Report(DisplayName(files[size_t(k)]), "no fingerprint to compare");
      ok = false;
    }
  }
  // Past this point both vectors hold at least one fingerprint, which the front() calls below rely
  // on.
  if (!ok) return command::kFailed;
  // These refer into loaded, which must stay unchanged while a and b are in use. Further documents
  // of an input are ignored.
  const std::vector<FeatureBlock>& a = loaded[0].front().fingerprint.blocks;
  const std::vector<FeatureBlock>& b = loaded[1].front().fingerprint.blocks;
  // The search supplies the best offset and the repeat; the blocks are then compared once more at
  // that offset for the figures the output needs. When no offset was valid, a default Comparison
  // takes its place and is still printed.
  const BlockComparison m = CompareAllOffsets(a, b);
  const Comparison c = m.valid ? CompareAtOffset(a, b, m.best.offsetBlocks) : Comparison();
  // The remark goes to standard error, so the JSON or text on standard output stays parseable.
  if (c.overlap < kMinOverlap)
    line.Report("only " + std::to_string(c.overlap) + " overlapping block" + (c.overlap == 1 ? "" : "s") +
                "; the similarity is a rough one");
  const std::string out = format == "json" ? Json(files[0], files[1], m, c, a.size(), b.size(), details)
                                           : Text(m, c, a.size(), b.size(), details);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return command::kOk;
}

}  // namespace brenn
