#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "alloc_hook.h"
#include "engine/extractor.h"
#include "format/feature_block.h"
#include "engine/frame_driver.h"
#include "engine/packing.h"
#include "engine/resampler.h"
#include "engine/session.h"
#include "engine_test_util.h"
#include "tests/support/module_host.h"

namespace {

using enginetest::ExtractorPtr;
using enginetest::Make;

TEST(CreateExtractor, FormatCodes) {
  struct Case {
    uint32_t rate;
    int32_t kind;
    uint32_t channels;
    uint32_t bits;
    int32_t code;
  };
  const Case cases[] = {
      {44100, kInputInt16, 2, 8, kEngineBadFormat},  {44100, kInputInt16, 6, 16, kEngineOk},
      {8000, kInputInt16, 1, 16, kEngineBadFormat},  {11024, kInputInt16, 1, 16, kEngineBadFormat},
      {96001, kInputInt16, 1, 16, kEngineBadFormat}, {44100, 0, 2, 16, kEngineBadFormat},
      {44100, kInputInt16, 0, 16, kEngineOk},        {44100, kInputFloat32, 2, 16, kEngineOk},
      {11025, kInputInt16, 1, 16, kEngineOk},        {16000, kInputInt16, 1, 16, kEngineOk},
      {22050, kInputInt16, 1, 16, kEngineOk},        {24000, kInputInt16, 1, 16, kEngineOk},
      {32000, kInputInt16, 1, 16, kEngineOk},        {48000, kInputInt16, 1, 16, kEngineOk},
      {96000, kInputInt16, 1, 16, kEngineOk},
  };
  for (const Case& c : cases) {
    int32_t error = -1;
    ExtractorPtr e(CreateExtractor(c.rate, c.kind, c.channels, c.bits, &error));
    ASSERT_TRUE(e) << c.rate;
    EXPECT_EQ(error, c.code) << c.rate << " kind " << c.kind << " bits " << c.bits;
    ASSERT_TRUE(e->session);
    EXPECT_EQ(e->session->core != nullptr, c.code == kEngineOk) << c.rate;
    EXPECT_EQ(OutputSize(e.get()), 0u);
  }
}

TEST(CreateExtractor, RefusedFormatStillDestroysAndAnswersCleanly) {
  int32_t error = -1;
  ExtractorPtr e(CreateExtractor(8000, kInputInt16, 1, 16, &error));
  ASSERT_EQ(error, kEngineBadFormat);
  const int16_t pcm[4] = {};
  EXPECT_EQ(WriteAudio(e.get(), pcm, sizeof pcm), kEngineNoCore);
  EXPECT_EQ(FinishStream(e.get()), kEngineNoCore);
  EXPECT_EQ(OutputSize(e.get()), 0u);
  EXPECT_EQ(WriteAudio(nullptr, pcm, sizeof pcm), kEngineNoCore);
  DestroyExtractor(nullptr);
}

// The silence appended at the end: P values (the input aligned up to 16384
// and 16384 more), times the whole rate ratio and the channels.
TEST(FinishStream, PadAmounts) {
  struct Case {
    uint32_t rate;
    uint32_t channels;
    uint32_t valuesWritten;
    uint32_t padValues;
  };
  const Case cases[] = {
      {11025, 1, 1000, 31768},          // 63536 bytes
      {11025, 1, 0, 16384},             {11025, 1, 16384, 16384},
      {11025, 1, 16385, 32767},         {16000, 1, 1000, 31768},
      {22050, 2, 16385, 32767 * 2 * 2}, {24000, 1, 1000, 31768 * 2},
      {32000, 3, 999, 31769 * 2 * 3},   {44100, 2, 1000, 31768 * 4 * 2},
      {48000, 1, 1000, 31768 * 4},      {96000, 1, 0, 16384 * 8},
  };
  for (const Case& c : cases) {
    auto e = Make(c.rate, c.channels);
    ASSERT_TRUE(e);
    const std::vector<int16_t> pcm(c.valuesWritten, 0);
    ASSERT_EQ(WriteAudio(e.get(), pcm.data(), c.valuesWritten * 2), kEngineOk);
    ASSERT_EQ(FinishStream(e.get()), kEngineOk);
    EXPECT_EQ(e->session->inputValueCount, c.valuesWritten + c.padValues)
        << c.rate << " x" << c.channels << " after " << c.valuesWritten;
  }
}

TEST(FinishStream, EachCallPadsAgainAndAddsAtLeastOneBlock) {
  auto e = Make(11025, 1);
  ASSERT_TRUE(e);
  const std::vector<int16_t> pcm = enginetest::TestSignal(11025, 1, 40000);
  ASSERT_EQ(WriteAudio(e.get(), pcm.data(), 80000), kEngineOk);
  EXPECT_EQ(OutputSize(e.get()), 0u);  // 312 frames
  ASSERT_EQ(FinishStream(e.get()), kEngineOk);
  EXPECT_EQ(e->session->inputValueCount, 65536u);  // 40000 + 25536
  EXPECT_EQ(OutputSize(e.get()), 3 * 320u);        // 512 frames
  ASSERT_EQ(FinishStream(e.get()), kEngineOk);
  EXPECT_EQ(e->session->inputValueCount, 81920u);
  EXPECT_EQ(OutputSize(e.get()), 5 * 320u);  // 640 frames
}

TEST(Session, ZeroChannelsNeverDivides) {
  auto e = Make(44100, 0);
  ASSERT_TRUE(e);
  const int16_t pcm[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(WriteAudio(e.get(), pcm, sizeof pcm), kEngineNoChannels);
  EXPECT_EQ(FinishStream(e.get()), kEngineNoChannels);
  EXPECT_EQ(OutputSize(e.get()), 0u);
}

TEST(Session, HostSizesThatDoNotFit32BitsAreRefused) {
  // The silence for very many channels does not fit one 32-bit write.
  auto wide = Make(96000, 1u << 30);
  ASSERT_TRUE(wide);
  // Pad bytes 16384 * 8 * 2^30 * 2 = 2^48.
  EXPECT_EQ(FinishStream(wide.get()), kEngineSizeOverflow);
  auto odd = Make(11025, 0x80000001u);
  ASSERT_TRUE(odd);
  EXPECT_EQ(FinishStream(odd.get()), kEngineSizeOverflow);
}

TEST(Session, NullBufferWithBytes) {
  auto e = Make(11025, 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(WriteAudio(e.get(), nullptr, 100), kEngineNoBuffer);
  EXPECT_EQ(WriteAudio(e.get(), nullptr, 1), kEngineOk);  // no whole value
}

TEST(Session, FloatInputMatchesTheSameSamplesAs16Bit) {
  const std::vector<int16_t> pcm = enginetest::TestSignal(22050, 2, 5 * 22050);
  std::vector<float> floats(pcm.begin(), pcm.end());
  auto a = Make(22050, 2, kInputInt16);
  auto b = Make(22050, 2, kInputFloat32);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(WriteAudio(a.get(), pcm.data(), static_cast<uint32_t>(pcm.size() * 2)), kEngineOk);
  ASSERT_EQ(WriteAudio(b.get(), floats.data(), static_cast<uint32_t>(floats.size() * 4)), kEngineOk);
  ASSERT_EQ(FinishStream(a.get()), kEngineOk);
  ASSERT_EQ(FinishStream(b.get()), kEngineOk);
  ASSERT_GT(a->session->blockDataSize, 0u);
  ASSERT_EQ(a->session->blockDataSize, b->session->blockDataSize);
  EXPECT_EQ(enginetest::StoredBlocks(a.get()), enginetest::StoredBlocks(b.get()));
}

// 60 s: 5167 frames, 75 blocks in two chunks. Packing any run of them, across
// the chunks' boundary too, gives the bytes of the whole output there.
TEST(Session, BlocksAcrossChunksPackAsOneOutput) {
  auto e = Make(11025, 1);
  ASSERT_TRUE(e);
  const std::vector<int16_t> pcm = enginetest::TestSignal(11025, 1, 60 * 11025);
  for (size_t off = 0; off < pcm.size(); off += 4096) {
    const size_t n = std::min<size_t>(4096, pcm.size() - off);
    ASSERT_EQ(WriteAudio(e.get(), pcm.data() + off, static_cast<uint32_t>(n * 2)), kEngineOk);
  }
  ASSERT_EQ(e->session->blockDataSize, 75 * kBlockBytes);
  ASSERT_NE(e->session->firstChunk->next, nullptr);
  EXPECT_EQ(e->session->firstChunk->next, e->session->lastChunk);
  const uint32_t size = OutputSize(e.get());
  ASSERT_EQ(size, 75 * 320u);
  std::vector<uint8_t> whole(size), expected(size);
  ASSERT_EQ(PackOutput(e.get(), whole.data(), size), kEngineOk);
  PackBlocks(enginetest::StoredBlocks(e.get()).data(), 75, expected.data(), size);
  EXPECT_EQ(whole, expected);
  struct Run {
    uint32_t first, count;
  };
  for (const Run r : {Run{0, 1}, Run{33, 2}, Run{60, 10}, Run{64, 11}, Run{74, 1}, Run{75, 0}}) {
    std::vector<uint8_t> part(r.count * 320 + 1, 0xAA);
    ASSERT_EQ(PackOutputBlocks(e.get(), r.first, r.count, part.data()), kEngineOk) << r.first;
    EXPECT_TRUE(std::equal(part.begin(), part.end() - 1, whole.begin() + r.first * 320))
        << r.first << " +" << r.count;
    EXPECT_EQ(part.back(), 0xAA);
  }
  uint8_t out[320];
  EXPECT_EQ(PackOutputBlocks(e.get(), 75, 1, out), kEngineBadFormat);
  EXPECT_EQ(PackOutputBlocks(e.get(), 70, 0xFFFFFFF0u, out), kEngineBadFormat);
  EXPECT_EQ(PackOutputBlocks(e.get(), 0, 1, nullptr), kEngineBadFormat);
}

// The blocks of one buffer mixed and resampled by the resampler itself from
// the whole interleaved buffer, converted at once: what the session, which
// converts and mixes through its fixed buffer a slice at a time, must give
// bit for bit.
std::vector<uint8_t> ReferenceBlocks(uint32_t rate, uint32_t channels,
                                     const std::vector<int16_t>& pcm) {
  AnalysisCore* raw = nullptr;
  EXPECT_EQ(CreateAnalysisCore(&raw), kEngineOk);
  enginetest::CorePtr core(raw);
  const std::vector<float> values(pcm.begin(), pcm.end());
  std::vector<float> state(kResamplerStateSize, 0.0f);
  float slice[kHop];
  uint32_t fill = 0;
  std::vector<uint8_t> blocks;
  uint64_t remaining = values.size() / channels * uint64_t{11025} / rate;
  const float* position = values.data();
  while (remaining > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remaining, kHop - fill));
    Resample(position, slice + fill, n, rate, channels, state.data());
    position += size_t{ResamplerInputFrames(n, rate)} * channels;
    fill += n;
    remaining -= n;
    if (fill == kHop) {
      fill = 0;
      FeatureBlock block;
      SliceStatus status;
      EXPECT_EQ(RunSlice(core.get(), slice, &block, &status, DetectSimdLevel()), kEngineOk);
      if (status.blockReady) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(block.values);
        blocks.insert(blocks.end(), bytes, bytes + kBlockBytes);
      }
    }
  }
  return blocks;
}

TEST(Session, ChunkedConversionKeepsTheBitsOfAnyChannelCount) {
  struct Case {
    uint32_t rate;
    uint32_t channels;
  };
  for (const Case c : {Case{44100, 5}, Case{16000, 1}, Case{96000, 3}, Case{22050, 2}}) {
    const std::vector<int16_t> pcm = enginetest::TestSignal(c.rate, c.channels, 7 * c.rate);
    auto e = Make(c.rate, c.channels);
    ASSERT_TRUE(e);
    ASSERT_EQ(WriteAudio(e.get(), pcm.data(), static_cast<uint32_t>(pcm.size() * 2)), kEngineOk);
    const std::vector<uint8_t> expected = ReferenceBlocks(c.rate, c.channels, pcm);
    ASSERT_GE(expected.size(), 2 * kBlockBytes) << c.rate;
    ASSERT_EQ(e->session->blockDataSize, expected.size()) << c.rate << " x" << c.channels;
    EXPECT_EQ(enginetest::StoredBlocks(e.get()), expected) << c.rate << " x" << c.channels;
  }
}

// Fails every allocation of a whole session in turn: the call that meets the
// failure reports kEngineNoMemory (or creation returns null for the extractor
// itself) and, once destroyed, nothing is left allocated.
TEST(Session, EveryAllocationFailureIsReportedAndLeaksNothing) {
  if (!allochook::kAvailable) GTEST_SKIP() << "allocation hooks are off under AddressSanitizer";
  // 44100 stereo, 6 s: 516 frames, 3 blocks before the end, more after it.
  const std::vector<int16_t> pcm = enginetest::TestSignal(44100, 2, 6 * 44100);
  std::vector<uint8_t> out(64 * 320);
  bool completed = false;
  int64_t failAt = 0;
  for (; failAt < 200 && !completed; ++failAt) {
    allochook::Arm(failAt);
    int32_t error = -1;
    FeatureExtractor* e = CreateExtractor(44100, kInputInt16, 2, 16, &error);
    int64_t before = allochook::Calls();
    bool failed = before > failAt;
    if (failed) {
      EXPECT_EQ(error, kEngineNoMemory) << "creation, allocation " << failAt;
      if (failAt == 0) {
        EXPECT_EQ(e, nullptr);
      }
    } else {
      ASSERT_EQ(error, kEngineOk);
      const int32_t w = WriteAudio(e, pcm.data(), static_cast<uint32_t>(pcm.size() * 2));
      failed = allochook::Calls() > failAt;
      EXPECT_EQ(w, failed ? kEngineNoMemory : kEngineOk) << "write, allocation " << failAt;
      before = allochook::Calls();
      const int32_t f = FinishStream(e);
      const bool failedHere = before <= failAt && allochook::Calls() > failAt;
      EXPECT_EQ(f, failedHere ? kEngineNoMemory : kEngineOk) << "finish, allocation " << failAt;
      failed = failed || failedHere;
      const uint32_t size = OutputSize(e);
      if (size > 0 && size <= out.size()) {
        EXPECT_EQ(PackOutput(e, out.data(), size), kEngineOk);
      }
      if (!failed) {
        EXPECT_GE(size, 4 * 320u);
        completed = true;
      }
    }
    DestroyExtractor(e);
    const int64_t live = allochook::Live();
    allochook::Disarm();
    EXPECT_EQ(live, 0) << "allocation " << failAt;
  }
  EXPECT_TRUE(completed);
  // Extractor, session, core and the one chunk of blocks: the hook must have
  // seen them all, the last run failing none.
  EXPECT_EQ(failAt, 5);
}

// Writing and ending the stream allocate nothing but the block data: every
// buffer and the appended silence go through the session's own fixed buffer,
// whatever their size and channel count.
TEST(Session, WritesAndPaddingAllocateOnlyBlockData) {
  if (!allochook::kAvailable) GTEST_SKIP() << "allocation hooks are off under AddressSanitizer";
  struct Case {
    uint32_t rate;
    uint32_t channels;
    uint32_t frames;
  };
  // 3 s gives no block before the end; the silence of 2000 channels at
  // 48000 Hz is 16384 * 4 * 2000 values (262 MB as 16-bit samples).
  const Case cases[] = {{44100, 2, 3 * 44100}, {11025, 1, 3 * 11025}, {48000, 2000, 0},
                        {96000, 7, 2 * 96000}};
  for (const Case& c : cases) {
    auto e = Make(c.rate, c.channels);
    ASSERT_TRUE(e);
    const std::vector<int16_t> pcm = enginetest::TestSignal(c.rate, c.channels, c.frames);
    allochook::Arm(-1);
    ASSERT_EQ(WriteAudio(e.get(), pcm.data(), static_cast<uint32_t>(pcm.size() * 2)), kEngineOk);
    EXPECT_EQ(allochook::Calls(), 0) << c.rate << " x" << c.channels;
    ASSERT_EQ(FinishStream(e.get()), kEngineOk);
    const int64_t calls = allochook::Calls();
    const uint64_t bytes = allochook::BytesAllocated();
    allochook::Disarm();
    // At most the first chunk of the block data (the empty stream's silence
    // alone reaches no block).
    const bool blocks = OutputSize(e.get()) > 0;
    EXPECT_EQ(blocks, c.frames > 0) << c.rate << " x" << c.channels;
    EXPECT_EQ(calls, blocks ? 1 : 0) << c.rate << " x" << c.channels;
    EXPECT_EQ(bytes, blocks ? sizeof(BlockChunk) : 0u) << c.rate << " x" << c.channels;
  }
}

// One instance through the module's tables, as a host drives it, with the
// allocation hooks armed from its creation to its destruction: `passes` times
// over the 16-bit frames in 4096-byte writes, the end of the stream, then the
// document fetched into `text` (made by the caller before counting starts).
struct CountedStream {
  int32_t created = -1;
  int32_t writes = 0;  // every write's result or-ed together
  int32_t end = -1;
  int32_t size = -1;
  int32_t get = -1;
  std::string document;  // without its closing NUL
  uint64_t peak = 0;
  int64_t live = 0;
};

CountedStream RunCounted(const testhost::Module& m, uint32_t rate, uint32_t channels,
                         const std::vector<int16_t>& pcm, int passes, std::vector<char>& text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  const size_t total = pcm.size() * sizeof(int16_t);
  CountedStream r;
  brenn_result_info info{};
  void* inst = nullptr;
  uint32_t length = 0;
  allochook::Arm(-1);
  r.created = m.Create()(channels, rate, 16, 0, &inst, &info);
  if (r.created == 0) {
    for (int pass = 0; pass < passes; ++pass) {
      for (size_t off = 0; off < total; off += 4096) {
        const auto n = static_cast<uint32_t>(std::min<size_t>(4096, total - off));
        r.writes |= m.Write()(inst, bytes + off, n, &info);
      }
    }
    r.end = m.Write()(inst, nullptr, 0, &info);
    r.size = m.Size()(inst, &length, &info);
    if (r.size == 0 && length <= text.size()) r.get = m.Get()(inst, text.data(), length, &info);
    m.Destroy()(&inst, &info);
  }
  r.peak = allochook::PeakBytes();
  r.live = allochook::Live();
  allochook::Disarm();
  if (r.get == 0) r.document.assign(text.data(), length - 1);
  return r;
}

// Ten minutes of 44100 Hz stereo: from its creation to the delivered document
// an instance holds at most 300 KB plus 320 bytes a block at any moment, and
// nothing once destroyed.
TEST(Session, PeakHeapOfAWholeTenMinuteStreamStaysWithinItsBudget) {
  if (!allochook::kAvailable) GTEST_SKIP() << "allocation hooks are off under AddressSanitizer";
  const testhost::Module m;
  // Ten seconds of audio, written sixty times over.
  const std::vector<int16_t> pcm = enginetest::TestSignal(44100, 2, 10 * 44100);
  std::vector<char> text(1 << 20);
  const CountedStream r = RunCounted(m, 44100, 2, pcm, 60, text);
  ASSERT_EQ(r.created, 0);
  EXPECT_EQ(r.writes, 0);
  EXPECT_EQ(r.end, 1);
  ASSERT_EQ(r.size, 0);
  ASSERT_EQ(r.get, 0);
  EXPECT_EQ(r.document.substr(r.document.size() - 15), "</FINGERPRINT>\n");
  const uint64_t blocks = testhost::Payload(r.document).size() / kPackedBlockBytes;
  EXPECT_GE(blocks, 800u);  // 600 s at 0.743 s a block
  EXPECT_LE(r.peak, 300000 + 320 * blocks) << blocks << " blocks";
  EXPECT_EQ(r.live, 0);
}

// Short streams, where the fixed part of an instance weighs most: with none,
// one or two blocks it holds at most 300 KB plus 320 bytes a block at any
// moment.
TEST(Session, PeakHeapOfShortStreamsStaysWithinItsBudget) {
  if (!allochook::kAvailable) GTEST_SKIP() << "allocation hooks are off under AddressSanitizer";
  const testhost::Module m;
  struct Case {
    uint32_t rate;
    uint32_t channels;
    uint32_t frames;
    uint64_t blocks;
  };
  const Case cases[] = {{44100, 2, 5 * 44100 / 2, 1}, {11025, 1, 3 * 11025 / 2, 1},
                        {44100, 2, 3 * 44100, 2}};
  std::vector<char> text(1 << 16);
  for (const Case& c : cases) {
    const std::vector<int16_t> pcm = enginetest::TestSignal(c.rate, c.channels, c.frames);
    const CountedStream r = RunCounted(m, c.rate, c.channels, pcm, 1, text);
    ASSERT_EQ(r.created, 0);
    EXPECT_EQ(r.writes, 0);
    ASSERT_EQ(r.size, 0);
    ASSERT_EQ(r.get, 0);
    EXPECT_EQ(testhost::Payload(r.document).size() / kPackedBlockBytes, c.blocks) << c.frames;
    EXPECT_LE(r.peak, 300000 + 320 * c.blocks) << c.rate << " x" << c.channels << ", " << c.frames;
    EXPECT_EQ(r.live, 0);
  }
}

}  // namespace
