// brenn compare A B: how alike two fingerprints are, and at which offset.
#include <cstdio>

#include <algorithm>
#include <cmath>

#include "format/block_values.h"
#include "format/format.h"
#include "host/audio/audio_input.h"
#include "host/document/block_table.h"
#include "host/document/compare.h"
#include "tools/command_line.h"

namespace brenn {

namespace {

// Below the analysis rate, both files are low-passed to this share of the
// lower rate's Nyquist frequency.
constexpr double kBandShare = 0.95;

// True for a file whose first bytes make it audio, not documents.
bool IsAudioFile(const std::string& path) {
  if (path == "-") return false;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  char buffer[64];
  const size_t n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  return DetectInputKind(std::string(buffer, n)) == InputKind::kAudio;
}

// Two audio files of different rates: both at the recommended rate, and no
// wider in band than the lower rate allows. Rates from the analysis rate up
// hold the whole band the module looks at; below it, both files go to the
// analysis rate itself through the same low-pass, a little below the lower
// rate's Nyquist frequency, so neither keeps the edge of the other's band
// (libsoxr cuts no lower than half the Nyquist frequency of its rates).
void CommonRate(const std::string& a, const std::string& b, FingerprintOptions* options) {
  if (!IsAudioFile(a) || !IsAudioFile(b)) return;
  int rates[2] = {0, 0};
  ProbeDurationSeconds(a, &rates[0]);
  ProbeDurationSeconds(b, &rates[1]);
  if (rates[0] <= 0 || rates[1] <= 0 || rates[0] == rates[1]) return;
  options->rate = kRecommendedRate;
  const int lower = std::min(rates[0], rates[1]);
  if (lower < int(kAnalysisRate)) {
    options->rate = int(kAnalysisRate);
    options->bandLimitHz = kBandShare * lower / 2.0;
  }
}

// The length of two equal fingerprints with kFullSearchPairs pairs at the
// offsets tried (about 3/4 n^2 for n blocks after the warm-up ones), in
// whole minutes.
double FullSearchMinutes() {
  const double blocks = std::sqrt(double(kFullSearchPairs) / 0.75) + kWarmUpBlocks;
  return std::round(blocks * kBlockHopSeconds / 60.0);
}

std::string Fixed(double v, const char* format = "%.6f") {
  char text[40];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

}  // namespace

int RunCompare(const Command& self, int argc, char** argv) {
  const std::string analysisRate = command::Figure(kAnalysisRate);
  command::CommandLine line(
      self,
      "Compares two fingerprints and prints their similarity (0 to 1, 1 for the same\n"
      "blocks) and the time offset at which they match best. A and B are inputs as\n"
      "for every command: documents, jsonl batches (their first document), - or\n"
      "audio files (fingerprinted first with the module). Two audio files of\n"
      "different sample rates are both converted to " + command::Figure(kRecommendedRate) +
          " Hz first (when the lower\n"
      "rate is below " + analysisRate + " Hz: to " + analysisRate + " Hz, both low-passed to " +
          command::Figure(kBandShare * 100) + "% of the lower\n"
      "rate's Nyquist frequency), so the same music scores alike at any rate; --rate\n"
      "sets the rate instead.\n"
      "\n"
      "The offset is the time into A at which B's audio starts (negative: A starts\n"
      "that much into B), in blocks of " + command::Figure(kBlockHopSeconds, 3) + " s. The first " +
          command::Figure(kWarmUpBlocks) + " blocks of each are left\n"
      "out when both have at least " + command::Figure(kWarmUpBlocks + kMinOverlap) +
          "; offsets are tried where at least half the\n"
      "remaining blocks of the shorter fingerprint, and at least " + command::Figure(kMinOverlap) +
          " blocks, overlap.\n"
      "Beyond " + command::Figure(kFullSearchPairs / 1e6) + " million block pairs (two fingerprints of some " +
          command::Figure(FullSearchMinutes(), 2) + " minutes) every\n"
      "offset is first scored on a sample of its blocks and the " + command::Figure(kRefinedOffsets) +
          " best are then\n"
      "scored in full, so the cost stays bounded (two 1-hour fingerprints: " +
          command::Figure(kHourCompareSeconds) + " s).",
      "examples:\n"
      "  brenn compare song.xml song-64k.mp3\n"
      "  brenn compare --format json a.flac b.flac\n"
      "\n"
      "exit status: 0 compared, 1 an input could not be read, 2 usage error");
  std::vector<std::string> files;
  std::string format = "text";
  bool details = false;
  line.App().add_option("A B", files, "the two inputs")->type_name("");
  line.App().add_option("--format", format, "text (default): 'name: value' lines; json: one object")
      ->type_name("FORMAT");
  line.App().add_flag("--details", details,
                      "also the similarity of each of the four block sections and the five values "
                      "that differ most (mean d, 0..1)");
  line.AddInputOptions();
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  if (format != "text" && format != "json") return line.Usage("unknown format '" + format + "' (text or json)");
  if (files.size() != 2) return line.Usage("give exactly two inputs, A and B");
  if (files[0] == "-" && files[1] == "-") return line.Usage("only one input can be standard input");
  InputOptions options = line.Inputs();
  if (!line.RateGiven()) CommonRate(files[0], files[1], &options.fingerprint);

  InputLoader loader(options);
  std::vector<LoadedFingerprint> loaded[2];
  bool ok = true;
  for (int k = 0; k < 2; ++k) {
    ok = line.LoadAll(&loader, {files[size_t(k)]}, &loaded[k]) && ok;
    // A batch of nothing but the failures of its own run holds no fingerprint.
    if (ok && loaded[k].empty()) {
      line.Report(DisplayName(files[size_t(k)]), "no fingerprint to compare");
      ok = false;
    }
  }
  if (!ok) return command::kFailed;
  const std::vector<FeatureBlock>& a = loaded[0].front().fingerprint.blocks;
  const std::vector<FeatureBlock>& b = loaded[1].front().fingerprint.blocks;
  const Comparison c = CompareBlocks(a, b);
  const double seconds = double(c.offsetBlocks) * kBlockHopSeconds;
  if (c.overlap < kMinOverlap)
    line.Report("only " + std::to_string(c.overlap) + " overlapping block" + (c.overlap == 1 ? "" : "s") +
                "; the similarity is a rough one");
  std::string out;
  const std::vector<SectionSimilarity> sections = SectionSimilarities(c);
  const std::vector<uint32_t> most = MostDifferentValues(c, 5);
  if (format == "json") {
    // Fixed decimals, as in the text output.
    out = "{\"a\":" + JsonText(files[0]) + ",\"b\":" + JsonText(files[1]) + ",\"similarity\":" +
          Fixed(c.similarity) + ",\"offset_blocks\":" + std::to_string(c.offsetBlocks) +
          ",\"offset_s\":" + Fixed(seconds, "%.3f") + ",\"overlap_blocks\":" + std::to_string(c.overlap) +
          ",\"blocks_a\":" + std::to_string(a.size()) + ",\"blocks_b\":" + std::to_string(b.size());
    if (details) {
      for (const SectionSimilarity& s : sections) out += ",\"section_" + s.key + "\":" + Fixed(s.similarity);
      out += ",\"most_different\":[";
      for (size_t k = 0; k < most.size(); ++k)
        out += std::string(k > 0 ? "," : "") + "{\"value\":\"" + kBlockValueTable[most[k]].name +
               "\",\"difference\":" + Fixed(c.difference[most[k]], "%.3f") + "}";
      out += "]";
    }
    out += "}\n";
  } else {
    out = "similarity: " + Fixed(c.similarity) + "\n" + "offset_blocks: " + std::to_string(c.offsetBlocks) +
          "\n" + "offset_s: " + Fixed(seconds, "%.3f") + "\n" + "overlap_blocks: " + std::to_string(c.overlap) +
          "\n" + "blocks_a: " + std::to_string(a.size()) + "\n" + "blocks_b: " + std::to_string(b.size()) + "\n";
    if (details) {
      for (const SectionSimilarity& s : sections) out += "section_" + s.key + ": " + Fixed(s.similarity) + "\n";
      out += "most_different:";
      for (size_t k = 0; k < most.size(); ++k)
        out += std::string(k > 0 ? "," : "") + " " + kBlockValueTable[most[k]].name + " (" +
               Fixed(c.difference[most[k]], "%.3f") + ")";
      out += "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return command::kOk;
}

}  // namespace brenn
