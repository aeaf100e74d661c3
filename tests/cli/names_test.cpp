// File names with control characters and bytes that are not UTF-8: every
// command's text output and messages show them escaped (\xHH), so a name
// cannot drive the terminal; JSON and CSV keep the real name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/cli/fingerprint_fixture.h"

namespace {

// An OSC sequence (retitles the terminal), a CSI one (clears the screen),
// an 8-bit CSI, DEL, a tab and a byte that is not UTF-8, in one name.
const std::string kHostile = "\x1b]0;owned\x07 \x1b[2J\x9b" "1m\x7f\t\xff";
const std::string kShown = "\\x1b]0;owned\\x07 \\x1b[2J\\x9b1m\\x7f\\x09\\xff";

// The bytes a terminal acts on (any control but the line feed, DEL, and
// every byte above ASCII: the names here hold no UTF-8), with their offset.
std::string Unsafe(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c >= 0x7f) return "byte " + std::to_string(c) + " at " + std::to_string(i);
  }
  return "";
}

class HostileNames : public ::testing::Test {
 protected:
  void SetUp() override {
    document_ = dir_ / ("doc " + kHostile + ".xml");
    cli::WriteFile(document_, fixture::Document(fixture::VaryingBlocks(12)));
    for (const char* copy : {"a", "b"}) {
      audio_.push_back(dir_ / (copy + kHostile + ".ogg"));
      std::filesystem::copy_file(cli::SamplePath("piano-greensleeves-12s.ogg"), audio_.back());
    }
  }
  cli::TempDir dir_;
  std::string document_;
  std::vector<std::string> audio_;
  std::string db_ = dir_ / "library.sqlite";
};

TEST_F(HostileNames, TextOutputAndMessagesShowThemEscaped) {
  const std::string missing = dir_ / ("gone " + kHostile + ".flac");
  const struct {
    std::vector<std::string> args;
    int status;
    const char* shown;  // where the escaped name must appear: "out" or "err"
  } runs[] = {
      {{"describe", document_}, 0, "out"},
      {{"describe", missing}, 1, "err"},
      {{"blocks", missing}, 1, "err"},
      {{"decode", missing}, 1, "err"},
      {{"compare", document_, missing}, 1, "err"},
      {{"plot", "-o", dir_ / "p.svg", missing}, 1, "err"},
      {{"fingerprint", audio_[0], missing}, 1, "err"},  // the batch's lines
      {{"fingerprint", "-o", dir_ / "prints", audio_[0]}, 0, "err"},
      {{"index", "--db", db_, audio_[0], audio_[1]}, 0, "err"},  // "added PATH"
      {{"match", "--db", db_, document_}, 0, "out"},
      {{"match", "--db", db_, audio_[0]}, 0, "out"},
      {{"duplicates", "--db", db_}, 0, "out"},
      {{"describe", "--format", "text", "--bogus" + kHostile}, 2, "err"},  // a usage error quotes it
  };
  for (const auto& run : runs) {
    const cli::RunResult r = cli::Run(run.args);
    const std::string what = run.args[0] + " " + run.args[1];
    EXPECT_EQ(r.status, run.status) << what << "\n" << r.err;
    EXPECT_EQ(Unsafe(r.out), "") << what << "\n" << r.out;
    EXPECT_EQ(Unsafe(r.err), "") << what << "\n" << r.err;
    const std::string& shown = std::string(run.shown) == "out" ? r.out : r.err;
    EXPECT_NE(shown.find(kShown), std::string::npos) << what << "\n" << shown;
  }
}

TEST_F(HostileNames, JsonAndCsvKeepTheRealName) {
  const cli::RunResult csv = cli::Run({"describe", "--format", "csv", document_});
  ASSERT_EQ(csv.status, 0) << csv.err;
  EXPECT_NE(csv.out.find("\n" + document_ + ",1,"), std::string::npos) << csv.out;
  const cli::RunResult json = cli::Run({"describe", "--format", "json", document_});
  ASSERT_EQ(json.status, 0) << json.err;
  // JSON escapes the C0 controls itself; each byte that is not UTF-8
  // becomes U+FFFD.
  const std::string replacement = "\xef\xbf\xbd";
  EXPECT_NE(json.out.find("\\u001b]0;owned\\u0007 \\u001b[2J" + replacement + "1m\x7f\\t" + replacement + ".xml\""),
            std::string::npos)
      << json.out;
}

}  // namespace
