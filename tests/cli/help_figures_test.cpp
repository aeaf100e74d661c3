// The figures of brenn compare --help and brenn describe --help are the
// constants the code runs on (host/document/compare.h, track_summary.h), so
// a tuned constant cannot leave its help behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/document/compare.h"
#include "host/document/track_summary.h"
#include "tests/cli/cli_util.h"

namespace {

using brenn::kFullSearchPairs;
using brenn::kHourCompareSeconds;
using brenn::kRefinedOffsets;

// The help on one line: line breaks and runs of spaces as one space.
std::string Flat(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') c = ' ';
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  }
  return out;
}

std::string G(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

TEST(HelpFigures, ComeFromTheConstants) {
  const struct {
    const char* command;
    std::vector<std::string> phrases;
  } helps[] = {
      {"compare",
       {"Beyond " + G(kFullSearchPairs / 1e6) + " million block pairs",
        "the " + G(kRefinedOffsets) + " best are then scored in full",
        "(two 1-hour fingerprints: " + G(kHourCompareSeconds) + " s)"}},
      {"describe",
       {"within " + G(kRatioTolerance * 100) + "% of 1/" + G(1 / kTempoRatios[0]) + ", " + G(kTempoRatios[1]),
        "halved while above " + G(kOnsetRateCeiling) + " BPM",
        "rounded to " + G(1 / kTempoStepsPerBpm) + " BPM",
        "at least " + G(kSteadyBlocks * 100) + "% of the blocks",
        "at most " + G(kSteadySpread * 100) + "% over the last " + G(kSteadySpanBlocks) + " blocks"}},
  };
  for (const auto& help : helps) {
    const cli::RunResult r = cli::Run({help.command, "--help"});
    ASSERT_EQ(r.status, 0) << help.command;
    const std::string text = Flat(r.out);
    for (const std::string& phrase : help.phrases)
      EXPECT_NE(text.find(phrase), std::string::npos) << help.command << ": " << phrase << "\n" << r.out;
  }
}

}  // namespace
