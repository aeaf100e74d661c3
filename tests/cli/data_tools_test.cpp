// What brenn prints loads in one line into the tools people use: python's
// csv module, pandas with its defaults, json.load and jq; and the program
// reads back its own batch output and what jq makes of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/cli/cli_util.h"
#include "tests/cli/fingerprint_fixture.h"

namespace {

const char kPython[] = "/usr/bin/python3";
const char kJq[] = "/usr/bin/jq";

cli::RunResult Python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return cli::Run(argv, "", 120, kPython);
}

// Two documents of different lengths in two files, one of them named with a
// comma and a quote.
struct TwoFiles {
  cli::TempDir dir;
  std::string a = dir / "a.xml";
  std::string b = dir / "b, \"odd\".xml";
  TwoFiles() {
    cli::WriteFile(a, fixture::Document(fixture::VaryingBlocks(7)));
    cli::WriteFile(b, fixture::Document(fixture::VaryingBlocks(12), "<WORKORDER_ID>w&amp;1</WORKORDER_ID>\n"));
  }
};

TEST(DataTools, CsvLoadsWithCsvModuleAndPandasDefaults) {
  TwoFiles f;
  const cli::RunResult r = cli::Run({"decode", f.a, f.b});
  ASSERT_EQ(r.status, 0) << r.err;
  cli::WriteFile(f.dir / "all.csv", r.out);
  const cli::RunResult csv = Python(
      "import csv, sys, collections\n"
      "rows = list(csv.DictReader(open(sys.argv[1], newline='')))\n"
      "count = collections.Counter(r['file'] for r in rows)\n"
      "assert count[sys.argv[2]] == 7 and count[sys.argv[3]] == 12, count\n"
      "assert all(r['document'] == '1' for r in rows)\n"
      "assert len(rows[0]) == 5 + 79 and 'tempo_slow_bpm' in rows[0]\n",
      {f.dir / "all.csv", f.a, f.b});
  EXPECT_EQ(csv.status, 0) << csv.err;
  const cli::RunResult pandas = Python(
      "import sys, pandas\n"
      "t = pandas.read_csv(sys.argv[1])\n"
      "assert t.shape == (19, 84), t.shape\n"
      "sizes = t.groupby('file').size()\n"
      "assert sizes[sys.argv[2]] == 7 and sizes[sys.argv[3]] == 12, sizes\n"
      "numeric = t.drop(columns=['file'])\n"
      "bad = [c for c in numeric.columns if not pandas.api.types.is_numeric_dtype(numeric[c])]\n"
      "assert not bad, bad\n"
      "assert t['block'].max() == 11 and t['centre_s'].iloc[1] > 0.74\n",
      {f.dir / "all.csv", f.a, f.b});
  EXPECT_EQ(pandas.status, 0) << pandas.err;

  const cli::RunResult meta = cli::Run({"decode", "--meta", f.a, f.b});
  ASSERT_EQ(meta.status, 0) << meta.err;
  cli::WriteFile(f.dir / "meta.csv", meta.out);
  const cli::RunResult metaPandas = Python(
      "import sys, pandas\n"
      "t = pandas.read_csv(sys.argv[1])\n"
      "assert list(t['blocks']) == [7, 12] and list(t['duration_ms']) == [12000, 12000]\n"
      "assert t['workorder_id'].iloc[1] == 'w&1'\n",
      {f.dir / "meta.csv"});
  EXPECT_EQ(metaPandas.status, 0) << metaPandas.err;
}

// Text cells a spreadsheet would run as formulas (the OWASP "CSV injection"
// rule: =, +, -, @, tab, carriage return first) get a ' inside their quotes;
// the numeric columns, negative ones among them, still load as numbers. The
// names come in as the paths of a jsonl batch, so that they can be bare.
TEST(DataTools, CsvTextCellsNeverStartAFormula) {
  cli::TempDir dir;
  const std::vector<std::string> names = {"=HYPERLINK(\"http://x\")", "+1.xml", "-0.5", "@SUM(A1)",
                                          "\tx.xml", "\rx.xml", "-", "plain.xml"};
  std::string batch;
  for (size_t k = 0; k < names.size(); ++k) {
    const std::string id = k == 0 ? "<WORKORDER_ID>=1+2</WORKORDER_ID>\n" : "";
    const nlohmann::json line = {{"path", names[k]},
                                 {"document", fixture::Document(fixture::VaryingBlocks(6 + k), id)}};
    batch += line.dump() + "\n";
  }
  cli::WriteFile(dir / "names.jsonl", batch);
  // The file column as pandas reads it; the text columns left out, every
  // other column is numeric and some hold negative numbers.
  const std::string script =
      "import sys, pandas\n"
      "t = pandas.read_csv(sys.argv[1])\n"
      "names = sys.argv[3:]\n"
      "want = [(\"'\" + n if len(n) > 1 and n[0] in '=+-@\\t\\r' else n) for n in names]\n"
      "got = list(t['file'].drop_duplicates())\n"
      "assert got == want, (got, want)\n"
      "text = [c for c in ('file', 'algorithm', 'version', 'build', 'workorder_id', 'key_mode', 'keys',\n"
      "                    'steady_beat', 'source', 'key', 'camelot', 'open_key') if c in t]\n"
      "numeric = t.drop(columns=text)\n"
      "bad = [c for c in numeric.columns if not pandas.api.types.is_float_dtype(numeric[c])\n"
      "       and not pandas.api.types.is_integer_dtype(numeric[c])]\n"
      "assert not bad, bad\n"
      "assert sys.argv[2] != 'negative' or (numeric < 0).any().any(), 'no negative number'\n";
  const struct {
    std::vector<std::string> args;
    const char* negative;  // whether the table holds negative numbers
  } tables[] = {
      {{"decode"}, "negative"},
      {{"decode", "--meta"}, "negative"},  // total_ms is -3
      {{"describe", "--format", "csv"}, "-"},
  };
  for (const auto& table : tables) {
    std::vector<std::string> args = table.args;
    args.push_back(dir / "names.jsonl");
    const cli::RunResult r = cli::Run(args);
    ASSERT_EQ(r.status, 0) << args[0] << "\n" << r.err;
    EXPECT_NE(r.out.find("\n\"'=HYPERLINK(\"\"http://x\"\")\",1,"), std::string::npos) << r.out;
    if (table.args.size() == 2 && table.args[1] == "--meta") {
      EXPECT_NE(r.out.find(",\"'=1+2\"\n"), std::string::npos) << r.out;
    }
    cli::WriteFile(dir / "table.csv", r.out);
    std::vector<std::string> check = {dir / "table.csv", table.negative};
    check.insert(check.end(), names.begin(), names.end());
    const cli::RunResult pandas = Python(script, check);
    EXPECT_EQ(pandas.status, 0) << args[0] << " " << args[1] << "\n" << pandas.err;
  }
}

TEST(DataTools, JsonLoadsWithJsonLoadAndJq) {
  TwoFiles f;
  const cli::RunResult r = cli::Run({"decode", "--format", "json", f.a, f.b});
  ASSERT_EQ(r.status, 0) << r.err;
  cli::WriteFile(f.dir / "all.json", r.out);
  const cli::RunResult load = Python(
      "import json, sys\n"
      "docs = json.load(open(sys.argv[1]))\n"
      "assert [len(d['blocks']) for d in docs] == [7, 12]\n"
      "assert docs[1]['file'] == sys.argv[2] and docs[1]['workorder_id'] == 'w&1'\n"
      "assert isinstance(docs[0]['blocks'][3]['tempo_slow_bpm'], float)\n",
      {f.dir / "all.json", f.b});
  EXPECT_EQ(load.status, 0) << load.err;

  const cli::RunResult lines = cli::Run({"decode", "--format", "jsonl", f.a, f.b});
  ASSERT_EQ(lines.status, 0) << lines.err;
  const cli::RunResult jq = cli::Run({"-r", ".block_count"}, lines.out, 60, kJq);
  EXPECT_EQ(jq.status, 0) << jq.err;
  EXPECT_EQ(jq.out, "7\n12\n");
}

// fingerprint --format jsonl, then decode of the batch file and of what
// `jq -r .document` makes of it (one line feed more after each document).
TEST(DataTools, BatchOutputReadsBack) {
  cli::TempDir dir;
  const std::string piano = cli::SamplePath("piano-greensleeves-12s.ogg");
  const std::string speech = cli::SamplePath("speech-synthetic-12s.ogg");
  const cli::RunResult batch = cli::Run({"fingerprint", "-q", "--format", "jsonl", piano, speech});
  ASSERT_EQ(batch.status, 0) << batch.err;
  cli::WriteFile(dir / "prints.jsonl", batch.out);

  const cli::RunResult decoded = cli::Run({"decode", "--meta", dir / "prints.jsonl"});
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_NE(decoded.out.find("\n" + piano + ",1,Brenn,"), std::string::npos) << decoded.out;
  EXPECT_NE(decoded.out.find("\n" + speech + ",1,Brenn,"), std::string::npos) << decoded.out;

  const cli::RunResult docs = cli::Run({"-r", ".document"}, batch.out, 60, kJq);
  ASSERT_EQ(docs.status, 0) << docs.err;
  const cli::RunResult piped = cli::Run({"decode", "--meta", "-"}, docs.out);
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("\n-,2,Brenn,"), std::string::npos) << piped.out;
  const cli::RunResult first = cli::Run({"-r", "select(.path == \"" + piano + "\") | .document"}, batch.out, 60, kJq);
  const cli::RunResult blocks = cli::Run({"blocks", "-"}, first.out);
  EXPECT_EQ(blocks.status, 0) << blocks.err;

  // Every command takes the same inputs: the batch, stdin and the audio itself
  // (compare fingerprints audio at 22050 Hz unless told the batch's rate).
  const cli::RunResult same = cli::Run({"compare", "--rate", "44100", dir / "prints.jsonl", piano});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_NE(same.out.find("similarity: 1.000\n"), std::string::npos) << same.out;
  const cli::RunResult plot = cli::Run({"plot", "-o", "-", piano});
  EXPECT_EQ(plot.status, 0) << plot.err;
  EXPECT_NE(plot.out.find("<svg"), std::string::npos);
}

}  // namespace
