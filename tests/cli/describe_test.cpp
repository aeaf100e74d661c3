// brenn describe as a user sees it: one line per track, and CSV and JSON that
// python's json and pandas load as they are.
#include <gtest/gtest.h>

#include <string>

#include "tests/cli/cli_util.h"

namespace {

const char kPython[] = "/usr/bin/python3";

TEST(Describe, OneLinePerTrackAndFailuresNamed) {
  const std::string speech = cli::SamplePath("speech-synthetic-12s.ogg");
  const std::string dance = cli::SamplePath("electronic-dance-12s.ogg");
  const cli::RunResult doc = cli::Run({"fingerprint", "-q", dance});
  ASSERT_EQ(doc.status, 0) << doc.err;

  // Two documents on standard input, an audio file and a missing file.
  const cli::RunResult r = cli::Run({"describe", "-", speech, "missing.flac"}, doc.out + doc.out);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.flac"), std::string::npos) << r.err;
  EXPECT_EQ(r.out,
            "(standard input) (document 1): 12 s, 140 BPM, major, no sharps or flats: C major\n"
            "(standard input) (document 2): 12 s, 140 BPM, major, no sharps or flats: C major\n" +
                speech + ": 12 s, 143.3 BPM (weak beat), minor, 1 sharp or flat: E minor or D minor\n");

  EXPECT_EQ(cli::Run({"describe", "--format", "xml", speech}).status, 2);
  EXPECT_EQ(cli::Run({"describe"}).status, 2);
  const cli::RunResult help = cli::Run({"describe", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("median"), std::string::npos);
}

TEST(Describe, JsonAndCsvLoadInOneLine) {
  const std::vector<std::string> inputs = {cli::SamplePath("speech-synthetic-12s.ogg"),
                                           cli::SamplePath("electronic-dance-12s.ogg")};
  std::vector<std::string> args = {"describe", "--format", "json"};
  args.insert(args.end(), inputs.begin(), inputs.end());
  const cli::RunResult json = cli::Run(args);
  ASSERT_EQ(json.status, 0) << json.err;
  const cli::RunResult checkJson = cli::Run(
      {"-c",
       "import json, sys\n"
       "t = json.load(sys.stdin)\n"
       "assert [x['steady_beat'] for x in t] == [False, True], t\n"
       "for x in t:\n"
       "    assert isinstance(x['tempo_bpm'], float) and x['tempo_bpm'] > 0, x\n"
       "    assert x['key_mode'] in ('major', 'minor') and 0 <= x['key_accidentals'] <= 6, x\n"
       "    assert len(x['keys']) == (1 if x['key_accidentals'] == 0 else 2), x\n"
       "    assert abs(x['duration_s'] - 12) < 0.1 and x['file'].endswith('.ogg'), x\n"},
      json.out, 60.0, kPython);
  EXPECT_EQ(checkJson.status, 0) << checkJson.err;

  args[2] = "csv";
  const cli::RunResult csv = cli::Run(args);
  ASSERT_EQ(csv.status, 0) << csv.err;
  const cli::RunResult checkCsv = cli::Run(
      {"-c",
       "import sys, pandas\n"
       "t = pandas.read_csv(sys.stdin)\n"
       "assert len(t) == 2 and t['tempo_bpm'].dtype.kind == 'f', t.dtypes\n"
       "assert t['steady_beat'].tolist() == [False, True], t\n"
       "assert t['key_accidentals'].dtype.kind == 'i', t.dtypes\n"},
      csv.out, 60.0, kPython);
  EXPECT_EQ(checkCsv.status, 0) << checkCsv.err;
}

}  // namespace
