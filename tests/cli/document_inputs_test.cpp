// Fingerprints as a library holds them, read by describe, decode, blocks and
// plot: folders of documents and batches walked as fingerprint walks audio,
// tracks named by their audio file wherever a batch says it, and a batch's
// record of its own failed files taken as a note, not a new failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/cli_util.h"
#include "tests/cli/fingerprint_fixture.h"

namespace {

namespace fs = std::filesystem;

// A document whose block count tells it from the others.
std::string Doc(size_t blocks) { return fixture::Document(fixture::VaryingBlocks(blocks)); }

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) out += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
  return out + "\"";
}

// One line of brenn fingerprint --format jsonl: a document, or the error
// the run that made the batch met.
std::string GoodLine(const std::string& path, const std::string& document) {
  return "{\"path\":" + JsonString(path) + ",\"document\":" + JsonString(document) + "}\n";
}
std::string FailedLine(const std::string& path) {
  return "{\"path\":" + JsonString(path) + ",\"error\":\"truncated\"}\n";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// "FILE,DOCUMENT,BLOCKS" of every row of decode --meta.
std::vector<std::string> MetaRows(const std::string& csv) {
  std::vector<std::string> rows;
  for (const std::string& line : Lines(csv)) {
    if (line.rfind("file,", 0) == 0) continue;
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) f.push_back(cell);
    if (f.size() > 6) rows.push_back(f[0] + "," + f[1] + "," + f[6]);
  }
  return rows;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// prints/ as fingerprint -o and a user leave it: nested album folders of
// documents, a batch, the one-line .json of fingerprint --format jsonl -o,
// a pictures and notes beside them, a hidden folder, a linked folder and a
// link back up.
struct Library {
  cli::TempDir dir;
  std::string prints = dir / "prints";
  Library() {
    fs::create_directories(dir / "prints/Artist/Album");
    fs::create_directories(dir / "prints/Zed/Live");
    fs::create_directories(dir / "prints/.trash");
    fs::create_directories(dir / "elsewhere");
    cli::WriteFile(dir / "prints/Artist/Album/02 Two.xml", Doc(3));
    cli::WriteFile(dir / "prints/Artist/Album/01 One.XML", Doc(2));
    cli::WriteFile(dir / "prints/Artist/Album/cover.svg", "<svg/>");
    cli::WriteFile(dir / "prints/Artist/both.xml", Doc(4) + Doc(5));
    cli::WriteFile(dir / "prints/Zed/Live/set.jsonl",
                   GoodLine("music/Zed/a.flac", Doc(6)) + FailedLine("music/Zed/b.flac") +
                       GoodLine("music/Zed/c.flac", Doc(7)));
    cli::WriteFile(dir / "prints/Zed/one.json", GoodLine("music/Zed/d.opus", Doc(8)));
    cli::WriteFile(dir / "prints/notes.txt", "not a fingerprint");
    cli::WriteFile(dir / "prints/.trash/old.xml", "<FINGERPRINT broken");
    cli::WriteFile(dir / "elsewhere/linked.xml", Doc(9));
    fs::create_directory_symlink(dir / "elsewhere", dir / "prints/Linked");
    fs::create_directory_symlink(dir / "prints", dir / "prints/Zed/up");
  }
};

TEST(DocumentInputs, DirectoriesAreWalkedForDocumentsAndBatches) {
  Library lib;
  const std::string p = lib.prints + "/";
  // decode --meta: every document in order of the paths, a batch's lines
  // under their audio file; the link back up is followed no further.
  const cli::RunResult meta = cli::Run({"decode", "--meta", lib.prints});
  EXPECT_EQ(meta.status, 0) << meta.err;
  EXPECT_EQ(MetaRows(meta.out),
            (std::vector<std::string>{p + "Artist/Album/01 One.XML,1,2", p + "Artist/Album/02 Two.xml,1,3",
                                      p + "Artist/both.xml,1,4", p + "Artist/both.xml,2,5",
                                      p + "Linked/linked.xml,1,9", "music/Zed/a.flac,1,6", "music/Zed/c.flac,1,7",
                                      "music/Zed/d.opus,1,8"}));
  EXPECT_NE(meta.err.find(p + "Zed/up: a link back to a directory above it, not followed"), std::string::npos)
      << meta.err;
  EXPECT_EQ(Count(meta.err, "music/Zed/b.flac"), 1u) << meta.err;
  EXPECT_EQ(meta.err.find("old.xml"), std::string::npos) << meta.err;

  // describe: the same tracks; only a file of several documents numbers them.
  const cli::RunResult described = cli::Run({"describe", lib.prints});
  EXPECT_EQ(described.status, 0) << described.err;
  std::vector<std::string> names;
  for (const std::string& line : Lines(described.out)) names.push_back(line.substr(0, line.find(": ")));
  EXPECT_EQ(names, (std::vector<std::string>{p + "Artist/Album/01 One.XML", p + "Artist/Album/02 Two.xml",
                                             p + "Artist/both.xml (document 1)", p + "Artist/both.xml (document 2)",
                                             p + "Linked/linked.xml", "music/Zed/a.flac", "music/Zed/c.flac",
                                             "music/Zed/d.opus"}));

  // blocks: every block of them, a directory beside a file.
  const cli::RunResult blocks = cli::Run({"blocks", lib.dir / "prints/Artist", lib.dir / "elsewhere/linked.xml"});
  EXPECT_EQ(blocks.status, 0) << blocks.err;
  EXPECT_EQ(Lines(blocks.out).size(), 2u + 3 + 4 + 5 + 9);

  // plot: the first document in the walk, named.
  const cli::RunResult plot = cli::Run({"plot", lib.prints, "-o", "-"});
  EXPECT_EQ(plot.status, 0) << plot.err;
  EXPECT_NE(plot.out.find("<svg"), std::string::npos);
  EXPECT_NE(plot.err.find("brenn plot: " + p + "Artist/Album/01 One.XML: drawing document 1\n"), std::string::npos)
      << plot.err;
}

TEST(DocumentInputs, DirectoriesWithNoFingerprintFail) {
  cli::TempDir dir;
  fs::create_directories(dir / "empty/.hidden");
  cli::WriteFile(dir / "empty/.hidden/a.xml", Doc(2));
  cli::WriteFile(dir / "empty/song.flac", "audio is not walked for here");
  cli::WriteFile(dir / "a.xml", Doc(2));
  for (const char* command : {"describe", "decode", "blocks", "plot"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {command, dir / "empty", dir / "a.xml"};
    if (std::string(command) == "plot") args = {command, dir / "empty", "-o", dir / "out.svg"};
    const cli::RunResult r = cli::Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir / "empty" + ": no fingerprint documents or batches"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("is a directory"), std::string::npos) << r.err;
    // What the other arguments hold is still read.
    if (std::string(command) != "plot") {
      EXPECT_FALSE(r.out.empty());
    }
  }
  EXPECT_FALSE(fs::exists(dir / "out.svg"));
}

TEST(DocumentInputs, BatchesNameTracksByTheirAudioFileAndTheirOwnFailuresAreNotes) {
  const std::string batch = GoodLine("Artist/Album/01 Café, l'été.flac", Doc(4)) +
                            FailedLine("Artist/Album/02 cut.flac") + GoodLine("Artist/Album/03 Three.m4a", Doc(5));
  cli::TempDir dir;
  cli::WriteFile(dir / "batch.jsonl", batch);
  // From a file and through standard input alike.
  for (const std::string& input : {dir / "batch.jsonl", std::string("-")}) {
    SCOPED_TRACE(input);
    const std::string where = (input == "-" ? std::string("(standard input)") : input) + ":2: ";
    const cli::RunResult described = cli::Run({"describe", input}, batch);
    EXPECT_EQ(described.status, 0) << described.err;
    const std::vector<std::string> lines = Lines(described.out);
    ASSERT_EQ(lines.size(), 2u) << described.out;
    EXPECT_EQ(lines[0].rfind("Artist/Album/01 Café, l'été.flac: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("Artist/Album/03 Three.m4a: ", 0), 0u) << lines[1];
    EXPECT_EQ(described.err, "brenn describe: " + where +
                                 "Artist/Album/02 cut.flac: left out, it failed when the batch was made: truncated\n");

    const cli::RunResult json = cli::Run({"describe", "--format", "json", input}, batch);
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"file\":\"Artist/Album/03 Three.m4a\""), std::string::npos) << json.out;

    const cli::RunResult decoded = cli::Run({"decode", "--meta", input}, batch);
    EXPECT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(Lines(decoded.out).size(), 3u) << decoded.out;
    EXPECT_NE(decoded.out.find("\nArtist/Album/03 Three.m4a,1,"), std::string::npos) << decoded.out;
    EXPECT_EQ(Count(decoded.err, "02 cut.flac"), 1u) << decoded.err;
  }
  // A batch of nothing but its own run's failures gives no track, and
  // nothing for compare to compare.
  cli::WriteFile(dir / "failed.jsonl", FailedLine("a.flac") + FailedLine("b.flac"));
  cli::RunResult r = cli::Run({"describe", dir / "failed.jsonl"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Count(r.err, "left out, it failed when the batch was made"), 2u) << r.err;
  cli::WriteFile(dir / "one.xml", Doc(4));
  r = cli::Run({"compare", dir / "failed.jsonl", dir / "one.xml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed.jsonl: no fingerprint to compare"), std::string::npos) << r.err;

  // A line that fails in this run still fails it; the good lines are printed.
  cli::WriteFile(dir / "broken.jsonl", batch + GoodLine("Artist/Album/04 bad.flac", "<FINGERPRINT ALG=\"x\">\n"));
  for (const char* command : {"describe", "decode", "blocks"}) {
    SCOPED_TRACE(command);
    const cli::RunResult broken = cli::Run({command, dir / "broken.jsonl"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_NE(broken.err.find("broken.jsonl:4: Artist/Album/04 bad.flac: document line 1: "), std::string::npos)
        << broken.err;
    EXPECT_FALSE(broken.out.empty());
  }
}

TEST(DocumentInputs, PlotDrawsTheFirstReadableDocumentAndSaysWhich) {
  cli::TempDir dir;
  cli::WriteFile(dir / "batch.jsonl", FailedLine("a.flac") + GoodLine("b.flac", "not a document") +
                                          GoodLine("music/c.flac", Doc(6)) + GoodLine("d.flac", Doc(7)));
  const std::string svg = dir / "out.svg";
  cli::RunResult r = cli::Run({"plot", dir / "batch.jsonl", "-o", svg});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("brenn plot: " + dir / "batch.jsonl" + ": drawing document 3 (music/c.flac)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("batch.jsonl:2: b.flac: "), std::string::npos) << r.err;
  const std::string picture = cli::ReadFile(svg);
  EXPECT_NE(picture.find(">c.flac  \u2014  "), std::string::npos);  // titled by the audio file
  EXPECT_GT(Count(picture, "class=\"row\""), 0u);

  // Several documents on standard input: the first, named; a lone document
  // is drawn without a word.
  r = cli::Run({"plot", "-", "-o", "-"}, Doc(2) + Doc(3));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "brenn plot: (standard input): drawing document 1\n");
  cli::WriteFile(dir / "one.xml", Doc(2));
  r = cli::Run({"plot", dir / "one.xml", "-o", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  // Nothing readable: nothing written.
  cli::WriteFile(dir / "failed.jsonl", FailedLine("a.flac") + FailedLine("b.flac"));
  r = cli::Run({"plot", dir / "failed.jsonl", "-o", dir / "none.svg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("failed.jsonl: no readable document to draw"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "none.svg"));

  // One INPUT, as the help says.
  const cli::RunResult help = cli::Run({"plot", "--help"});
  EXPECT_EQ(help.out.rfind("usage: brenn plot [OPTIONS] INPUT\n", 0), 0u) << help.out;
  EXPECT_EQ(cli::Run({"plot", dir / "one.xml", dir / "one.xml", "-o", "-"}).status, 2);
}

}  // namespace
