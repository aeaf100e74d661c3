// Signature-generator instances through the "siggen" table: creation, result
// codes, the brenn_result_info, and the once-built document.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/instance.h"
#include "tests/plugin/plugin_test_util.h"

namespace {

using plugintest::Instance;
using plugintest::kOneBlockSamples;
using plugintest::TestAudio;

brenn_result_info Sentinel() {
  brenn_result_info info;
  std::memset(&info, 0xA5, sizeof info);
  return info;
}

bool Untouched(const brenn_result_info& info) {
  const brenn_result_info sentinel = Sentinel();
  return std::memcmp(&info, &sentinel, sizeof info) == 0;
}

void ExpectInfo(const brenn_result_info& info, int32_t code, int32_t detail) {
  EXPECT_EQ(info.code, code);
  EXPECT_EQ(info.detail, detail);
  EXPECT_EQ(info.text[0], '\0');
}

TEST(SigGen, CreateFillsResultInfo) {
  testhost::Module m;
  Instance inst(m);
  inst.info = Sentinel();
  ASSERT_EQ(inst.Create(2, 44100), 0);
  EXPECT_NE(inst.handle, nullptr);
  ExpectInfo(inst.info, 0, 0);

  brenn_result_info info = Sentinel();
  EXPECT_EQ(m.Create()(2, 44100, 16, 0, nullptr, &info), 7);
  ExpectInfo(info, 7, 0);
}

TEST(SigGen, RefusedFormatsLeaveNoInstance) {
  testhost::Module m;
  struct Case {
    int32_t channels, rate, bits;
  };
  for (const Case& c : {Case{2, 44100, 8}, Case{1, 8000, 16}, Case{1, 44101, 16}}) {
    brenn_result_info info = Sentinel();
    void* out = &info;  // anything non-null
    EXPECT_EQ(m.Create()(c.channels, c.rate, c.bits, 0, &out, &info), 5) << c.rate << "/" << c.bits;
    EXPECT_EQ(out, nullptr);
    ExpectInfo(info, 5, 11);
  }
}

TEST(SigGen, NullInstanceReturnsSevenAndTouchesNothing) {
  testhost::Module m;
  brenn_result_info info = Sentinel();
  const int16_t pcm[4] = {};
  uint32_t length = 99;
  char text[8];
  EXPECT_EQ(m.Write()(nullptr, pcm, sizeof pcm, &info), 7);
  EXPECT_EQ(m.Write()(nullptr, nullptr, 0, &info), 7);
  EXPECT_EQ(m.Size()(nullptr, &length, &info), 7);
  EXPECT_EQ(m.Get()(nullptr, text, sizeof text, &info), 7);
  EXPECT_TRUE(Untouched(info));
  EXPECT_EQ(length, 99u);

  void* none = nullptr;
  EXPECT_EQ(m.Destroy()(nullptr, &info), 7);
  EXPECT_EQ(m.Destroy()(&none, &info), 7);
  EXPECT_TRUE(Untouched(info));
}

TEST(SigGen, DestroyClearsInfoAndPointer) {
  testhost::Module m;
  void* inst = nullptr;
  brenn_result_info info{};
  ASSERT_EQ(m.Create()(1, 22050, 16, 0, &inst, &info), 0);
  info = Sentinel();
  EXPECT_EQ(m.Destroy()(&inst, &info), 0);
  EXPECT_EQ(inst, nullptr);
  ExpectInfo(info, 0, 0);
  // A null brenn_result_info is allowed everywhere.
  ASSERT_EQ(m.Create()(1, 22050, 16, 0, &inst, nullptr), 0);
  EXPECT_EQ(m.Write()(inst, nullptr, 0, nullptr), 2);
  EXPECT_EQ(m.Destroy()(&inst, nullptr), 0);
}

TEST(SigGen, BytesWithoutABufferAreAnEngineError) {
  testhost::Module m;
  Instance inst(m);
  ASSERT_EQ(inst.Create(1, 11025), 0);
  EXPECT_EQ(m.Write()(inst.handle, nullptr, 4096, &inst.info), 4);
  EXPECT_EQ(inst.info.code, 4);
  EXPECT_NE(inst.info.detail, 0);
  // A buffer with no bytes is audio, not the end of the stream.
  const int16_t one = 0;
  EXPECT_EQ(m.Write()(inst.handle, &one, 0, &inst.info), 0);
  ExpectInfo(inst.info, 0, 0);
}

TEST(SigGen, TooLittleAudioGivesNoFingerprint) {
  testhost::Module m;
  Instance inst(m);
  ASSERT_EQ(inst.Create(1, 11025), 0);
  ASSERT_EQ(inst.Write(TestAudio(1000, 1)), 0);
  ExpectInfo(inst.info, 0, 0);
  EXPECT_EQ(inst.End(), 2);
  ExpectInfo(inst.info, 2, 0);
  uint32_t length = 0;
  EXPECT_EQ(m.Size()(inst.handle, &length, &inst.info), 2);
  ExpectInfo(inst.info, 2, 0);
  char text[16] = {'x'};
  EXPECT_EQ(m.Get()(inst.handle, text, sizeof text, &inst.info), 2);
  EXPECT_EQ(text[0], 'x');
}

// Frames follow the declared format: 4000 bytes of 16-bit stereo are 1000
// frames, and an odd trailing byte does not make a frame.
TEST(SigGen, FramesWrittenGiveTheDuration) {
  testhost::Module m;
  Instance inst(m);
  ASSERT_EQ(inst.Create(2, 44100), 0);
  const std::vector<int16_t> pcm = TestAudio(200000, 2);
  ASSERT_EQ(inst.Write(pcm, 4000), 0);
  std::vector<uint8_t> tail(4003, 0);
  ASSERT_EQ(m.Write()(inst.handle, tail.data(), 4003, &inst.info), 0);
  EXPECT_EQ(inst.End(), 1);
  ExpectInfo(inst.info, 1, 0);
  const std::string doc = inst.Document();
  // 201000 / 44100 s = 4557.82 ms, rounded to the nearest millisecond.
  EXPECT_EQ(plugintest::Duration(doc), "4558");
  EXPECT_EQ(plugintest::Between(doc, "<CHANNELS>", "</CHANNELS>"), "2");
  EXPECT_EQ(plugintest::Between(doc, "<SAMPLE_RATE>", "</SAMPLE_RATE>"), "44100");
}

// The duration is rounded to single precision before the whole milliseconds:
// 1000020010 frames at 11025 Hz are 90704762.81 ms, whose nearest float is
// 90704760.
TEST(SigGen, DurationIsRoundedToSinglePrecision) {
  EXPECT_EQ(FramesToMs(1000020010u, 11025), 90704760u);
  EXPECT_EQ(FramesToMs(20010, 11025), 1815u);
  EXPECT_EQ(FramesToMs(5, 0), 0u);
}

// Only frames the engine accepted count: a write it refuses (bytes without a
// buffer) adds nothing to the duration.
TEST(SigGen, RefusedWritesAddNoDuration) {
  testhost::Module m;
  Instance inst(m);
  ASSERT_EQ(inst.Create(1, 11025), 0);
  ASSERT_EQ(inst.Write(TestAudio(10 * 11025, 1)), 0);
  EXPECT_EQ(m.Write()(inst.handle, nullptr, 2205000u, &inst.info), 4);
  ASSERT_EQ(inst.End(), 1);
  EXPECT_EQ(plugintest::Duration(inst.Document()), "10000");
}

TEST(SigGen, ThreeMinutesAt44100) {
  testhost::Module m;
  Instance inst(m);
  ASSERT_EQ(inst.Create(1, 44100), 0);
  ASSERT_EQ(inst.Write(TestAudio(180 * 44100, 1), 1 << 16), 0);
  ASSERT_EQ(inst.End(), 1);
  EXPECT_EQ(plugintest::Duration(inst.Document()), "180000");
}

TEST(SigGen, FingerprintCopyRules) {
  testhost::Module m;
  Instance inst(m);
  ASSERT_EQ(inst.Create(1, 11025), 0);
  ASSERT_EQ(inst.Write(TestAudio(kOneBlockSamples, 1)), 0);
  ASSERT_EQ(inst.End(), 1);

  // GetFingerprint builds the document by itself; the length counts the 0.
  std::vector<char> first(8192, 'x');
  ASSERT_EQ(m.Get()(inst.handle, first.data(), 8192, &inst.info), 0);
  ExpectInfo(inst.info, 0, 0);
  const std::string doc(first.data());
  uint32_t length = 0;
  ASSERT_EQ(m.Size()(inst.handle, &length, &inst.info), 0);
  ASSERT_EQ(length, doc.size() + 1);
  EXPECT_EQ(first[length], 'x');  // nothing written past the terminating 0

  // One byte short: 7 and nothing copied.
  std::vector<char> shortBuffer(length, 'y');
  inst.info = Sentinel();
  EXPECT_EQ(m.Get()(inst.handle, shortBuffer.data(), length - 1, &inst.info), 7);
  ExpectInfo(inst.info, 7, 0);
  EXPECT_EQ(std::string(shortBuffer.begin(), shortBuffer.end()), std::string(length, 'y'));
  EXPECT_EQ(m.Get()(inst.handle, nullptr, length, &inst.info), 7);

  // Exactly the length: the same bytes again.
  std::vector<char> second(length, 'z');
  ASSERT_EQ(m.Get()(inst.handle, second.data(), length, &inst.info), 0);
  EXPECT_EQ(std::memcmp(first.data(), second.data(), length), 0);
  EXPECT_EQ(second[length - 1], '\0');
}

// The first query builds the document; later audio and a later end of the
// stream no longer change it.
TEST(SigGen, QueryBeforeTheEndFreezesTheDocument) {
  testhost::Module m;
  Instance inst(m);
  ASSERT_EQ(inst.Create(1, 11025), 0);
  ASSERT_EQ(inst.Write(TestAudio(70000, 1)), 0);  // blocks exist before the end
  // A null length pointer: 7, but the document is built.
  inst.info = Sentinel();
  EXPECT_EQ(m.Size()(inst.handle, nullptr, &inst.info), 7);
  ExpectInfo(inst.info, 7, 0);
  uint32_t length = 0;
  ASSERT_EQ(m.Size()(inst.handle, &length, &inst.info), 0);
  std::vector<char> early(length);
  ASSERT_EQ(m.Get()(inst.handle, early.data(), length, &inst.info), 0);

  ASSERT_EQ(inst.Write(TestAudio(40000, 1, 7)), 0);
  EXPECT_EQ(inst.End(), 1);
  const std::string late = inst.Document();
  EXPECT_EQ(late, std::string(early.data()));
  EXPECT_EQ(plugintest::Duration(late), "6349");  // 70000 frames only
}

TEST(SigGen, EndOfStreamMayRepeat) {
  testhost::Module m;
  Instance inst(m);
  ASSERT_EQ(inst.Create(1, 16000), 0);
  ASSERT_EQ(inst.Write(TestAudio(1000, 1)), 0);
  EXPECT_EQ(inst.End(), 2);
  // Every end pads again, and enough padding makes a block.
  int32_t result = 2;
  for (int i = 0; i < 4 && result == 2; ++i) result = inst.End();
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(inst.Document().empty());
}

}  // namespace
