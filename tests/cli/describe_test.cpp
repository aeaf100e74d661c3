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

  // Two documents on standard input (read off the blocks), an audio file
  // (measured from the audio) and a missing file.
  const cli::RunResult r = cli::Run({"describe", "-", speech, "missing.flac"}, doc.out + doc.out);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing.flac"), std::string::npos) << r.err;
  const std::string fromBlocks =
      ": 12 s, 140.0 BPM, steady beat, major, no sharps or flats: C major (from the fingerprint)\n";
  const std::string documents =
      "(standard input) (document 1)" + fromBlocks + "(standard input) (document 2)" + fromBlocks;
  ASSERT_EQ(r.out.substr(0, documents.size()), documents) << r.out;
  const std::string audio = r.out.substr(documents.size());
  EXPECT_EQ(audio.rfind(speech + ": 12 s, ", 0), 0u) << audio;
  EXPECT_NE(audio.find(", weak beat, no key\n"), std::string::npos) << audio;

  EXPECT_EQ(cli::Run({"describe", "--format", "xml", speech}).status, 2);
  EXPECT_EQ(cli::Run({"describe"}).status, 2);
  const cli::RunResult help = cli::Run({"describe", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Camelot"), std::string::npos);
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
       "for x in t:\n"
       "    assert x['source'] == 'audio' and isinstance(x['tempo_bpm'], float), x\n"
       "    assert 0 <= x['tempo_confidence'] <= 1 and x['steady_beat'] in (True, False), x\n"
       "    assert (x['key'] is None) == (x['camelot'] is None) == (x['key_mode'] is None), x\n"
       "    assert abs(x['duration_s'] - 12) < 0.1 and x['file'].endswith('.ogg'), x\n"
       "assert t[0]['key'] is None and t[0]['key_confidence'] is None, t\n"},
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
       "assert t['source'].tolist() == ['audio', 'audio'], t\n"
       "assert t['tempo_confidence'].dtype.kind == 'f', t.dtypes\n"},
      csv.out, 60.0, kPython);
  EXPECT_EQ(checkCsv.status, 0) << checkCsv.err;
}

}  // namespace
