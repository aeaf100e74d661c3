// The document reader in process: what it accepts re-writes to the same
// bytes, the module's own documents read back, character references resolve,
// and streams of documents may be parted by empty lines.
#include <gtest/gtest.h>

#include "host/document/document_reader.h"
#include "host/module_host.h"
#include "tests/cli/fingerprint_fixture.h"

namespace {

using brenn::Fingerprint;
using brenn::ReadFailure;

TEST(Reader, AcceptedDocumentsRewriteToTheSameBytes) {
  // One block, many blocks, and a text mixing named, decimal and hex references, whose spelling
  // must come back as it was, not merely its meaning.
  const std::vector<std::string> documents = {
      fixture::Document(fixture::VaryingBlocks(1)),
      fixture::Document(fixture::VaryingBlocks(40)),
      fixture::Document(fixture::VaryingBlocks(3), "<WORKORDER_ID>a &gt; b&amp;c&#10;d&#x9;&#233;</WORKORDER_ID>\n"),
  };
  for (const std::string& doc : documents) {
    // Fresh for each document, so nothing left from the one before can hide a field the reader
    // failed to set.
    Fingerprint fp;
    ReadFailure failure;
    ASSERT_TRUE(brenn::ParseFingerprintDocument(doc, &fp, &failure)) << failure.message;
    EXPECT_EQ(brenn::WriteFingerprintDocument(fp), doc);
  }
}

TEST(Reader, WorkOrderReferencesResolve) {
  Fingerprint fp;
  ReadFailure failure;
  ASSERT_TRUE(brenn::ParseFingerprintDocument(
      fixture::Document(fixture::VaryingBlocks(2), "<WORKORDER_ID>a&lt;&#10;&#13;&#x41;>\xC3\xA9</WORKORDER_ID>\n"),
      &fp, &failure))
      << failure.message;
  // Hex 41 is A, while the bare > and the two UTF-8 bytes pass through as they are. The carriage
  // return must survive: XML turns a literal one into a newline, but not one written as a
  // reference.
  EXPECT_EQ(fp.header.workOrderId, "a<\n\rA>\xC3\xA9");
}

TEST(Reader, TheModulesDocumentsReadBack) {
  brenn::ModuleHost host;
  std::string error;
  ASSERT_TRUE(brenn::LoadModule(BRENN_MODULE_PATH, &host, &error)) << error;
  brenn::FingerprintOutcome outcome;
  ASSERT_TRUE(brenn::FingerprintAudioFile(host, std::string(BRENN_SAMPLES_DIR) + "/speech-synthetic-12s.ogg",
                                          brenn::FingerprintOptions(), &outcome, &error))
      << error;
  // The outcome is still read below, so its text must not depend on the loaded module.
  brenn::UnloadModule(&host);
  Fingerprint fp;
  ReadFailure failure;
  ASSERT_TRUE(brenn::ParseFingerprintDocument(outcome.document, &fp, &failure)) << failure.message;
  EXPECT_EQ(fp.blocks.size(), outcome.blocks);
  // Rules out an agreement on few or no blocks.
  EXPECT_GT(fp.blocks.size(), 8u);
  EXPECT_EQ(brenn::WriteFingerprintDocument(fp), outcome.document);
}

TEST(Reader, StreamsMayBePartedByEmptyLines) {
  const std::string one = fixture::Document(fixture::VaryingBlocks(2));
  const std::string two = fixture::Document(fixture::VaryingBlocks(5));
  std::vector<Fingerprint> fps;
  ReadFailure failure;
  ASSERT_TRUE(brenn::ParseFingerprintDocuments(one + "\n" + two + "\n\n", &fps, &failure)) << failure.message;
  // Stops here on a wrong count, since the next line indexes the second entry. Its 5 blocks
  // against the first one's 2 show that the order is kept.
  ASSERT_EQ(fps.size(), 2u);
  EXPECT_EQ(fps[1].blocks.size(), 5u);
  // A single document stays strict, and a broken second one names its line.
  Fingerprint fp;
  EXPECT_FALSE(brenn::ParseFingerprintDocument(one + "\n", &fp, &failure));
  EXPECT_FALSE(brenn::ParseFingerprintDocuments(one + "\nnonsense\n", &fps, &failure));
  // Lines count from 1 through the whole stream, not from the start of each document: the first
  // takes 12, the empty line is 13 and the bad text 14. A change to the fixture's layout moves
  // this number.
  EXPECT_EQ(failure.line, 14u);
}

}  // namespace
