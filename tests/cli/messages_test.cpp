// One form for what every command says: "brenn COMMAND: PATH: reason" for
// a file, "brenn COMMAND: reason" otherwise, and the same words for the same
// fault whichever command meets it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_util.h"

namespace {

// Every command that reads inputs, with what else it needs to get as far as
// reading them; the input goes last.
std::vector<std::vector<std::string>> InputCommands(const cli::TempDir& dir, const std::string& document,
                                                    const std::string& library) {
  return {
      {"fingerprint"},
      {"blocks"},
      {"decode"},
      {"compare", document},
      {"plot", "-o", dir / "picture.svg"},
      {"describe"},
      {"index", "-q", "--db", dir / "written.sqlite"},
      {"match", "--db", library},
  };
}

TEST(Messages, TheSameFaultReadsTheSameInEveryCommand) {
  cli::TempDir dir;
  const std::string document = dir / "good.xml";
  const cli::RunResult made = cli::Run({"fingerprint", "-q", cli::SamplePath("speech-synthetic-12s.ogg")});
  ASSERT_EQ(made.status, 0) << made.err;
  cli::WriteFile(document, made.out);
  const std::string library = dir / "library.sqlite";
  ASSERT_EQ(cli::Run({"index", "-q", "--db", library, "--prune"}).status, 0);
  cli::WriteFile(dir / "empty.flac", "");
  cli::WriteFile(dir / "text.wav", "not audio\n");

  const struct {
    const char* file;
    const char* reason;  // the whole reason, or its start
  } faults[] = {
      {"missing.flac", "no such file\n"},
      {"empty.flac", "empty file (0 bytes)\n"},
      {"text.wav", "not an audio file this program can read"},
  };
  for (const auto& fault : faults) {
    const std::string path = dir / fault.file;
    for (std::vector<std::string> args : InputCommands(dir, document, library)) {
      const std::string name = args[0];
      args.insert(args.begin() + 1, path);
      const cli::RunResult r = cli::Run(args);
      EXPECT_EQ(r.status, 1) << name << " " << fault.file << "\n" << r.err;
      const std::string line = "brenn " + name + ": " + path + ": " + fault.reason;
      EXPECT_TRUE(r.err.rfind(line, 0) == 0 || r.err.find("\n" + line) != std::string::npos)
          << name << " " << fault.file << ": wanted " << line << "\n" << r.err;
      EXPECT_EQ(r.err.find("error:"), std::string::npos) << name << "\n" << r.err;
    }
  }
}

// A usage error names the command and points to its help, whichever it is;
// -j is checked alike by every command that takes it.
TEST(Messages, UsageErrorsNameTheCommand) {
  for (const std::string name : {"fingerprint", "blocks", "decode", "compare", "plot", "describe", "index",
                                 "match", "duplicates"}) {
    const cli::RunResult r = cli::Run({name, "--bogus"});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.err, "brenn " + name + ": unknown option '--bogus'\n(see brenn " + name + " --help)\n");
  }
  for (const std::string name : {"fingerprint", "index", "duplicates"}) {
    const cli::RunResult r = cli::Run({name, "-j", "many"});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_EQ(r.err, "brenn " + name + ": -j needs a number from 1 to 256\n(see brenn " + name + " --help)\n");
  }
}

}  // namespace
