// The input loader: what the first bytes say an input is, and documents,
// batches and audio loaded through one call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "host/inputs.h"
#include "tests/cli/cli_util.h"
#include "tests/cli/fingerprint_fixture.h"

namespace {

TEST(Inputs, KindFromTheFirstBytes) {
  using brenn::InputKind;
  const struct {
    std::string head;
    InputKind kind;
  } kCases[] = {
      {"<FINGERPRINT ALG=", InputKind::kDocuments}, {"<html>", InputKind::kDocuments},
      {"{\"path\":", InputKind::kJsonLines},         {" \n\t{", InputKind::kJsonLines},
      {"RIFF\x10\0\0\0WAVE", InputKind::kAudio},     {"fLaC", InputKind::kAudio},
      {"OggS", InputKind::kAudio},                   {"ID3\x04", InputKind::kAudio},
      {"", InputKind::kAudio},
  };
  for (const auto& c : kCases) EXPECT_EQ(brenn::DetectInputKind(c.head), c.kind) << c.head;
}

TEST(Inputs, FingerprintExtensions) {
  for (const char* name : {"a.xml", "Artist/01 Song.XML", "prints.jsonl", "one.json", ".hidden.xml"})
    EXPECT_TRUE(brenn::HasFingerprintExtension(name)) << name;
  for (const char* name : {"song.flac", "xml", "notes.txt", "a.xml.bak", "tracks.csv", "plot.svg"})
    EXPECT_FALSE(brenn::HasFingerprintExtension(name)) << name;
}

TEST(Inputs, DocumentsBatchesAndAudioLoadAlike) {
  cli::TempDir dir;
  const std::string doc = fixture::Document(fixture::VaryingBlocks(6));
  cli::WriteFile(dir / "two.xml", doc + doc);
  std::string escaped;
  for (char c : doc) escaped += c == '\n' ? std::string("\\n") : c == '"' ? std::string("\\\"") : std::string(1, c);
  cli::WriteFile(dir / "batch.jsonl", "{\"path\":\"x.wav\",\"document\":\"" + escaped + "\"}\n" +
                                          "{\"path\":\"y.wav\",\"error\":\"too short\"}\n\n" +
                                          "{\"path\":\"z.wav\",\"document\":\"" + escaped + "\"}\n" +
                                          "{\"path\":\"w.wav\",\"document\":\"<FINGERPRINT\"}\n");
  brenn::InputOptions options;
  options.modulePath = BRENN_MODULE_PATH;
  brenn::InputLoader loader(options);
  std::vector<brenn::LoadedFingerprint> loaded;
  std::vector<std::string> errors, notes;
  EXPECT_TRUE(loader.Load(dir / "two.xml", &loaded, &errors, &notes));
  // A line the batch's own run failed on is a note; a line that fails here
  // is a failure, and the good lines are still loaded.
  EXPECT_FALSE(loader.Load(dir / "batch.jsonl", &loaded, &errors, &notes));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("batch.jsonl:5: w.wav: document line 1: "), std::string::npos) << errors[0];
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("batch.jsonl:2: y.wav: left out, it failed when the batch was made: too short"),
            std::string::npos)
      << notes[0];
  EXPECT_EQ(loader.Module(), nullptr);  // no audio yet, no module
  EXPECT_TRUE(loader.Load(std::string(BRENN_SAMPLES_DIR) + "/piano-greensleeves-12s.ogg", &loaded, &errors, &notes));
  EXPECT_NE(loader.Module(), nullptr);
  ASSERT_EQ(loaded.size(), 5u);
  EXPECT_EQ(loaded[1].document, 2u);
  EXPECT_EQ(loaded[2].file, "x.wav");
  EXPECT_EQ(loaded[3].file, "z.wav");
  // Where each came from: the document's number, the batch line's line.
  EXPECT_EQ((std::vector<size_t>{loaded[0].entry, loaded[1].entry, loaded[2].entry, loaded[3].entry}),
            (std::vector<size_t>{1, 2, 1, 4}));
  EXPECT_GT(loaded[4].fingerprint.blocks.size(), 8u);
  EXPECT_FALSE(loader.Load(dir / "missing.xml", &loaded, &errors, &notes));
  EXPECT_NE(errors.back().find("missing.xml: no such file"), std::string::npos);
}

// A FIFO can be read once: its first bytes, which tell documents from audio,
// are kept and read with the rest.
TEST(Inputs, AFifoOfDocumentsIsReadOnce) {
  cli::TempDir dir;
  const std::string doc = fixture::Document(fixture::VaryingBlocks(5));
  const std::string fifo = dir / "docs.xml";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    FILE* f = std::fopen(fifo.c_str(), "wb");
    if (f == nullptr) return;
    std::fwrite(doc.data(), 1, doc.size(), f);
    std::fwrite(doc.data(), 1, doc.size(), f);
    std::fclose(f);
  });
  brenn::InputOptions options;
  options.modulePath = BRENN_MODULE_PATH;
  brenn::InputLoader loader(options);
  std::vector<brenn::LoadedFingerprint> loaded;
  std::vector<std::string> errors, notes;
  EXPECT_TRUE(loader.Load(fifo, &loaded, &errors, &notes)) << (errors.empty() ? "" : errors[0]);
  writer.join();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].fingerprint.blocks.size(), 5u);
}

}  // namespace
