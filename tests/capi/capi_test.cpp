// The C interface of libbrenn_host.so as a C program sees it: codes and
// messages instead of exceptions, NULL handled everywhere, messages per
// thread, objects that outlive what made them.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capi/brenn_host.h"

namespace {

namespace fs = std::filesystem;

// Calls the C functions and checks their status codes, their outputs and the text of
// brenn_last_error. Most tests share the one module that Module() loads on first use, and free the
// fingerprints and matches they are given. Audio from sample files or generated PCM becomes a
// fingerprint, whose document is then decoded, compared or added to a library. The CApiLibrary
// fixture gives each of its tests a new folder with a library of two indexed tracks, and Answer
// turns a match into one string so that threads can compare what they see.
const std::string kSamples = BRENN_SAMPLES_DIR;
const std::string kPiano = kSamples + "/piano-greensleeves-12s.ogg";
const std::string kDance = kSamples + "/electronic-dance-12s.ogg";

brenn_module* Module() {
  // A local static is initialised once even if several threads arrive together. If loading fails,
  // the null pointer is kept and each later caller gets it too.
  static brenn_module* module = [] {
    brenn_module* m = nullptr;
    EXPECT_EQ(brenn_module_load(nullptr, &m), BRENN_OK) << brenn_last_error();
    return m;
  }();
  return module;
}

TEST(CApi, NullArgumentsAreRefusedWithACodeAndOutputsCleared) {
  // Starts as a junk value that is never followed, so finding null afterwards proves that the
  // failed call cleared it.
  brenn_fingerprint* fp = reinterpret_cast<brenn_fingerprint*>(1);
  EXPECT_EQ(brenn_fingerprint_file(nullptr, kPiano.c_str(), nullptr, &fp), BRENN_E_ARGUMENT);
  EXPECT_EQ(fp, nullptr);
  EXPECT_STRNE(brenn_last_error(), "");
  EXPECT_EQ(brenn_fingerprint_file(Module(), nullptr, nullptr, &fp), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_fingerprint_file(Module(), kPiano.c_str(), nullptr, nullptr), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_fingerprint_pcm_s16(Module(), nullptr, 100, 1, 11025, nullptr, &fp), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_decode(nullptr, 10, &fp), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_module_load(nullptr, nullptr), BRENN_E_ARGUMENT);
  brenn_comparison c;
  EXPECT_EQ(brenn_compare(nullptr, nullptr, &c), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_describe(nullptr, nullptr), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_library_open("x", 7, nullptr), BRENN_E_ARGUMENT);
  brenn_library* lib = nullptr;
  // Here the path and the output are both valid, so it is the flags value 7 that is refused.
  EXPECT_EQ(brenn_library_open("x", 7, &lib), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_library_match(nullptr, nullptr, 0, nullptr), BRENN_E_ARGUMENT);
  EXPECT_EQ(brenn_library_add_document(nullptr, nullptr, nullptr, 0), BRENN_E_ARGUMENT);
  // Accessors and frees take NULL quietly.
  EXPECT_EQ(brenn_fingerprint_block_count(nullptr), 0u);
  EXPECT_EQ(brenn_fingerprint_values(nullptr), nullptr);
  EXPECT_STREQ(brenn_fingerprint_document(nullptr, nullptr), "");
  EXPECT_STREQ(brenn_matches_path(nullptr, 0), "");
  EXPECT_EQ(brenn_groups_size(nullptr, 3), 0u);
  // Counting from zero, this index is one past the last column.
  EXPECT_EQ(brenn_column_name(BRENN_BLOCK_VALUES), nullptr);
  brenn_fingerprint_free(nullptr);
  brenn_module_free(nullptr);
  brenn_library_close(nullptr);
  brenn_matches_free(nullptr);
  brenn_groups_free(nullptr);
  brenn_index_report_free(nullptr);
  brenn_paths_free(nullptr);
  for (int s = 0; s <= 12; ++s) EXPECT_NE(brenn_status_text(s), nullptr);
  EXPECT_EQ(brenn_api_version(), BRENN_HOST_API_VERSION);
}

TEST(CApi, MessagesArePerThread) {
  brenn_fingerprint* fp = nullptr;
  ASSERT_EQ(brenn_fingerprint_file(Module(), "/nonexistent/a.wav", nullptr, &fp), BRENN_E_IO);
  // Kept as a copy, so that the last check compares the message with an older text and not with
  // the same buffer.
  const std::string mine = brenn_last_error();
  EXPECT_EQ(mine, "/nonexistent/a.wav: no such file");
  std::string theirs;
  std::thread t([&] {
    theirs = brenn_last_error();  // nothing failed on this thread yet
    brenn_fingerprint* other = nullptr;
    // The 12 bytes are an opening tag that breaks off, which leaves a message on this thread.
    brenn_decode("<FINGERPRINT", 12, &other);
    theirs += "|" + std::string(brenn_last_error());
  });
  t.join();
  // The text starts with the bar only if the message was still empty before the failed decode,
  // although the main thread had already failed.
  EXPECT_EQ(theirs.substr(0, 1), "|");
  EXPECT_NE(theirs.find("document:"), std::string::npos);
  // The other thread's failure must not have replaced the message of this one.
  EXPECT_EQ(brenn_last_error(), mine);
}

TEST(CApi, AFingerprintOutlivesItsModuleAndDecodesToItself) {
  brenn_module* module = nullptr;
  ASSERT_EQ(brenn_module_load(nullptr, &module), BRENN_OK) << brenn_last_error();
  EXPECT_STREQ(brenn_module_algorithm(module), "Brenn");
  brenn_fingerprint* fp = nullptr;
  ASSERT_EQ(brenn_fingerprint_file(module, kDance.c_str(), nullptr, &fp), BRENN_OK) << brenn_last_error();
  // Everything below uses the fingerprint after its module is gone.
  brenn_module_free(module);
  size_t length = 0;
  const char* doc = brenn_fingerprint_document(fp, &length);
  // Equal lengths mean that the text ends with a zero byte and holds none before it, so C string
  // functions see all of it.
  ASSERT_EQ(std::strlen(doc), length);
  brenn_fingerprint* again = nullptr;
  ASSERT_EQ(brenn_decode(doc, length, &again), BRENN_OK) << brenn_last_error();
  const uint64_t n = brenn_fingerprint_block_count(fp);
  ASSERT_EQ(brenn_fingerprint_block_count(again), n);
  // Compares the bits of the floats, so even a difference that == would ignore, such as -0 against
  // 0, fails.
  EXPECT_EQ(std::memcmp(brenn_fingerprint_values(fp), brenn_fingerprint_values(again),
                        n * BRENN_BLOCK_VALUES * sizeof(float)),
            0);
  EXPECT_STREQ(brenn_fingerprint_document(again, nullptr), doc);
  brenn_comparison c;
  ASSERT_EQ(brenn_compare(fp, again, &c), BRENN_OK);
  // The similarity of identical blocks has to be exactly 1, with no allowance for rounding.
  EXPECT_EQ(c.similarity, 1.0);
  brenn_summary s;
  ASSERT_EQ(brenn_describe(again, &s), BRENN_OK);
  EXPECT_EQ(s.tempo_bpm, 140.0);
  EXPECT_STREQ(s.key_mode, "major");
  brenn_track_facts facts;
  ASSERT_EQ(brenn_fingerprint_facts(fp, &facts), BRENN_OK);
  EXPECT_EQ(facts.input_rate, 44100);
  EXPECT_NE(std::string(facts.path).find("electronic-dance-12s.ogg"), std::string::npos);
  ASSERT_EQ(brenn_fingerprint_facts(again, &facts), BRENN_OK);
  EXPECT_STREQ(facts.path, "");  // a document knows no file
  brenn_fingerprint_free(again);
  brenn_fingerprint_free(fp);
}

TEST(CApi, FailuresOfTheAudioAreCodes) {
  brenn_fingerprint* fp = nullptr;
  std::vector<int16_t> silence(5000);
  // 5000 mono samples at 11025 Hz are about 0.45 s.
  EXPECT_EQ(brenn_fingerprint_pcm_s16(Module(), silence.data(), silence.size(), 1, 11025, nullptr, &fp),
            BRENN_E_TOO_SHORT);
  EXPECT_EQ(fp, nullptr);
  // 100 frames would also be too short, so this checks that the channel count is judged first.
  EXPECT_EQ(brenn_fingerprint_pcm_s16(Module(), silence.data(), 100, 256, 11025, nullptr, &fp),
            BRENN_E_ARGUMENT);
  brenn_options o;
  brenn_options_init(&o);
  EXPECT_EQ(o.chunk_bytes, 4096u);
  EXPECT_EQ(o.rate, 0);
  o.chunk_bytes = 0;
  EXPECT_EQ(brenn_fingerprint_file(Module(), kPiano.c_str(), &o, &fp), BRENN_E_ARGUMENT);
  // Brings back a valid chunk size; otherwise the next refusal could come from the 0 set above and
  // not from the rate.
  brenn_options_init(&o);
  o.rate = 12345;  // not one of the module's rates
  EXPECT_EQ(brenn_fingerprint_file(Module(), kPiano.c_str(), &o, &fp), BRENN_E_ARGUMENT);
  EXPECT_NE(std::string(brenn_last_error()).find("12345"), std::string::npos);
  o.rate = 22050;  // converted first: the document states the rate
  ASSERT_EQ(brenn_fingerprint_file(Module(), kPiano.c_str(), &o, &fp), BRENN_OK);
  EXPECT_EQ(brenn_fingerprint_sample_rate(fp), 22050u);
  brenn_fingerprint_free(fp);
  fp = nullptr;
  // The file exists but holds no audio, so the code differs from the one for a missing file.
  EXPECT_EQ(brenn_fingerprint_file(Module(), BRENN_SAMPLES_DIR "/README.md", nullptr, &fp), BRENN_E_AUDIO);
  brenn_module* m = nullptr;
  EXPECT_EQ(brenn_module_load(BRENN_SAMPLES_DIR "/README.md", &m), BRENN_E_MODULE);
  EXPECT_EQ(m, nullptr);
}

// A WAV file of interleaved samples: 16-bit PCM, or 32-bit float.
template <typename Sample>
std::string WavFile(const std::vector<Sample>& samples, uint32_t rate, uint32_t channels) {
  std::string out;
  const auto put = [&](uint32_t v, int bytes) {
    // Lowest byte first, as WAV wants it: 44100 is 0xAC44 and goes out as 44 AC 00 00.
    for (int i = 0; i < bytes; ++i) out.push_back(char(v >> (8 * i) & 0xFF));
  };
  const uint32_t width = sizeof(Sample), data = uint32_t(samples.size() * width);
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for
  // the data header make 36, and the samples come on top.
  put(36 + data, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(width == 2 ? 1 : 3, 2);  // PCM, or IEEE float
  put(channels, 2);
  put(rate, 4);
  // Bytes per second: 16-bit stereo at 44100 Hz gives 44100 * 2 * 2 = 176400.
  put(rate * channels * width, 4);
  put(channels * width, 2);
  put(width * 8, 2);
  out += "data";
  put(data, 4);
  out.append(reinterpret_cast<const char*>(samples.data()), data);
  return out;
}

std::string Timeless(const std::string& document) {
  // Both elements go together with their line ends, since the times differ between two runs over
  // the same audio.
  static const std::regex kTimes("<(COMP|TOTAL)_TIME UNITS=\"ms\">[0-9]+</(COMP|TOTAL)_TIME>\n");
  return std::regex_replace(document, kTimes, "");
}

// PCM handed over in memory gives the document of a WAV file of the same
// samples, whatever the conversion on the way: 16-bit samples as they are
// or resampled, floats rounded, clipped (NaN as 0) and resampled.
TEST(CApi, PcmGivesTheDocumentOfTheSameSamplesInAWavFile) {
  const struct {
    uint32_t rate, channels;
    bool floats;
    int32_t optionRate;
  } kCases[] = {
      {11025, 1, false, 0}, {44100, 2, false, 0}, {8000, 1, false, 0},
      {22050, 3, true, 0},  {48000, 2, true, 22050},
  };
  // The process number keeps test runs at the same time from writing to each other's file.
  const std::string path = testing::TempDir() + "brenn-capi-pcm-" + std::to_string(getpid()) + ".wav";
  for (const auto& c : kCases) {
    // The 13 extra frames keep the length from being a whole number of seconds: 11025 Hz gives
    // 77188 frames.
    const size_t frames = size_t(c.rate) * 7 + 13;
    std::vector<int16_t> s16(frames * c.channels);
    std::vector<float> f32(s16.size());
    for (size_t i = 0; i < s16.size(); ++i) {
      const size_t frame = i / c.channels;
      double x = 0.4 * std::sin(0.07 * double(frame) * double(1 + i % c.channels));
      if (frame % (c.rate / 2) < 200) x += 0.5;  // a click every half second
      // At frame 0 the sine is 0 and the click adds 0.5, so the sample becomes 2.0 and has to be
      // clipped.
      if (c.floats && frame % 3001 == 0) x *= 4.0;  // beyond full scale
      // Without the factor of 4 the peak is at most 0.9, which scales to about 19660, so the
      // 16-bit cases stay within range and clip nothing.
      s16[i] = int16_t(std::lround(x * 32767.0 / 1.5));
      // Frames 3, 7922 and so on are NaN in every channel.
      f32[i] = frame % 7919 == 3 ? NAN : float(x);
    }
    {
      // The stream is closed at the end of this block, so all bytes are in the file before it is
      // fingerprinted.
      std::ofstream file(path, std::ios::binary);
      const std::string bytes = c.floats ? WavFile(f32, c.rate, c.channels) : WavFile(s16, c.rate, c.channels);
      file.write(bytes.data(), std::streamsize(bytes.size()));
    }
    brenn_options o;
    brenn_options_init(&o);
    o.rate = c.optionRate;
    brenn_fingerprint* fromFile = nullptr;
    brenn_fingerprint* fromMemory = nullptr;
    ASSERT_EQ(brenn_fingerprint_file(Module(), path.c_str(), &o, &fromFile), BRENN_OK) << brenn_last_error();
    // The length is passed in frames, not in samples: the vectors hold frames * channels values.
    ASSERT_EQ(c.floats ? brenn_fingerprint_pcm_f32(Module(), f32.data(), frames, c.channels, c.rate, &o, &fromMemory)
                       : brenn_fingerprint_pcm_s16(Module(), s16.data(), frames, c.channels, c.rate, &o, &fromMemory),
              BRENN_OK)
        << brenn_last_error();
    EXPECT_EQ(Timeless(brenn_fingerprint_document(fromMemory, nullptr)),
              Timeless(brenn_fingerprint_document(fromFile, nullptr)))
        << c.rate << " Hz, " << c.channels << " channels";
    brenn_track_facts file, memory;
    ASSERT_EQ(brenn_fingerprint_facts(fromFile, &file), BRENN_OK);
    ASSERT_EQ(brenn_fingerprint_facts(fromMemory, &memory), BRENN_OK);
    EXPECT_EQ(memory.clipped_samples, file.clipped_samples);
    // Only the float cases go beyond full scale, so clipping must be reported for them and for no
    // others.
    EXPECT_EQ(memory.clipped_samples > 0, c.floats);
    EXPECT_EQ(memory.duration_s, file.duration_s);
    EXPECT_STREQ(memory.format, c.floats ? "PCM buffer, float" : "PCM buffer, 16-bit");
    EXPECT_STREQ(memory.path, "");
    brenn_fingerprint_free(fromFile);
    brenn_fingerprint_free(fromMemory);
  }
  std::remove(path.c_str());
}

// A library of two tracks in a folder of its own, removed afterwards.
class CApiLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brenn-capi-XXXXXX").string();
    // mkdtemp replaces the six X in place, which is why it gets the string's own buffer.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    ASSERT_EQ(brenn_library_open((dir_ / "lib.sqlite").c_str(), BRENN_LIBRARY_WRITE, &library_), BRENN_OK)
        << brenn_last_error();
    const char* files[] = {kPiano.c_str(), kDance.c_str()};
    brenn_index_report* report = nullptr;
    ASSERT_EQ(brenn_library_index(library_, Module(), files, 2, 2, nullptr, &report), BRENN_OK)
        << brenn_last_error();
    // The tests below count on exactly two tracks.
    ASSERT_EQ(brenn_index_added(report), 2u);
    brenn_index_report_free(report);
  }
  void TearDown() override {
    // Closed before the folder is removed, because the database file lies inside it.
    brenn_library_close(library_);
    fs::remove_all(dir_);
  }
  // The file fingerprinted at rate (0: its own).
  static brenn_fingerprint* At(const std::string& file, int32_t rate) {
    brenn_options o;
    brenn_options_init(&o);
    o.rate = rate;
    brenn_fingerprint* fp = nullptr;
    EXPECT_EQ(brenn_fingerprint_file(Module(), file.c_str(), &o, &fp), BRENN_OK) << brenn_last_error();
    return fp;
  }

  fs::path dir_;
  // Starts as null because gtest calls TearDown even when SetUp stops early, and
  // brenn_library_close accepts null.
  brenn_library* library_ = nullptr;
};

// What one thread sees of a library: the best track of a clip, its offset
// and runner-up, the track count and the candidate note.
std::string Answer(brenn_library* library, const brenn_fingerprint* clip) {
  brenn_matches* m = nullptr;
  // A failure becomes the answer itself, so in the thread test it differs from the expected string
  // and is shown.
  if (brenn_library_match(library, clip, 2, &m) != BRENN_OK) return std::string("match: ") + brenn_last_error();
  double runner = 0;
  std::ostringstream out;
  // The operands of << are evaluated from left to right since C++17, so brenn_matches_runner_up
  // has filled runner before it is printed.
  out << brenn_matches_count(m) << " " << brenn_matches_path(m, 0) << " " << brenn_matches_similarity(m, 0)
      << " " << brenn_matches_offset_blocks(m, 0) << " " << brenn_matches_overlap_blocks(m, 0) << " "
      << brenn_matches_runner_up(m, 0, &runner, nullptr) << " " << runner;
  brenn_matches_free(m);
  uint64_t count = 0;
  if (brenn_library_track_count(library, &count) != BRENN_OK) return std::string("count: ") + brenn_last_error();
  out << " " << count << " [" << brenn_library_candidate_note(library) << "]";
  return out.str();
}

TEST_F(CApiLibrary, EightThreadsShareOneHandle) {
  brenn_fingerprint* clip = At(kPiano, 22050);
  // Taken before any other thread starts, as the answer that all of them must repeat.
  const std::string alone = Answer(library_, clip);
  // Makes sure that the reference is a real match and not an error text that every thread could
  // repeat.
  EXPECT_NE(alone.find("piano-greensleeves-12s.ogg"), std::string::npos) << alone;
  // Sized in advance, so that each thread writes only to its own element and no lock is needed.
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // A thread stops at its first difference, so the first finding is not overwritten in later
      // rounds.
      for (int i = 0; i < 25 && seen[t].empty(); ++i) {
        const std::string a = Answer(library_, clip);
        if (a != alone) seen[t] = a;
        // Starts at -1, so a call that reports success without setting the state is noticed.
        int32_t state = -1;
        if (brenn_library_file_state(library_, kDance.c_str(), &state) != BRENN_OK || state != BRENN_FILE_UNCHANGED)
          seen[t] = std::string("file state: ") + brenn_last_error();
      }
    });
  // Joined before seen is read and the clip is freed, as the threads use both.
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(seen[t], "") << "thread " << t << " against " << alone;
  brenn_fingerprint_free(clip);
}

TEST_F(CApiLibrary, MatchesCarryTheirOffsetOverlapAndRunnerUp) {
  brenn_fingerprint* clip = At(kDance, 22050);
  brenn_matches* m = nullptr;
  // With a limit of 0 both tracks come back, not none.
  ASSERT_EQ(brenn_library_match(library_, clip, 0, &m), BRENN_OK) << brenn_last_error();
  ASSERT_EQ(brenn_matches_count(m), 2u);
  EXPECT_EQ(brenn_matches_similarity(m, 0), 1.0);
  EXPECT_EQ(brenn_matches_offset_blocks(m, 0), 0);
  EXPECT_GT(brenn_matches_overlap_blocks(m, 0), 0u);  // the warm-up blocks are left out
  EXPECT_LT(brenn_matches_overlap_blocks(m, 0), brenn_fingerprint_block_count(clip));
  double similarity = -1, offset = -1;
  ASSERT_EQ(brenn_matches_runner_up(m, 0, &similarity, &offset), 1);  // a 12 s track has other offsets
  EXPECT_LT(similarity, 1.0);
  // The difference of the two centres is the step from one block to the next, so the runner-up
  // lies at least two blocks away; 1e-9 allows for rounding.
  EXPECT_GE(std::abs(offset), 2 * (brenn_block_centre_s(1) - brenn_block_centre_s(0)) - 1e-9);
  // Index 9 is past the two matches: the call gives 0 and sets the outputs, which still held the
  // real runner-up, back to 0.
  EXPECT_EQ(brenn_matches_runner_up(m, 9, &similarity, &offset), 0);
  EXPECT_EQ(similarity, 0.0);
  EXPECT_EQ(brenn_matches_offset_blocks(m, 9), 0);
  EXPECT_EQ(brenn_matches_runner_up(nullptr, 0, nullptr, nullptr), 0);
  brenn_matches_free(m);
  brenn_fingerprint_free(clip);
}

TEST_F(CApiLibrary, AddDocumentTakesTheDocumentsRateAndRefusesAnother) {
  int32_t rate = 0;
  ASSERT_EQ(brenn_library_rate(library_, &rate), BRENN_OK);
  ASSERT_EQ(rate, 22050);
  const std::string copy = (dir_ / "copy.ogg").string();
  // A copy under a new path is a third track to the library, so storing it can raise the count
  // from 2 to 3.
  fs::copy_file(kPiano, copy);
  // At the file's own 44100 Hz: refused, and nothing is stored.
  brenn_fingerprint* own = At(copy, 0);
  brenn_track_facts facts;
  ASSERT_EQ(brenn_fingerprint_facts(own, &facts), BRENN_OK);
  ASSERT_EQ(facts.rate, 44100);
  size_t length = 0;
  const char* doc = brenn_fingerprint_document(own, &length);
  facts.rate = 22050;  // facts that claim the library's rate do not change the document's
  EXPECT_EQ(brenn_library_add_document(library_, &facts, doc, length), BRENN_E_ARGUMENT);
  const std::string why = brenn_last_error();
  EXPECT_NE(why.find("44100 Hz"), std::string::npos) << why;
  EXPECT_NE(why.find("22050 Hz"), std::string::npos) << why;
  uint64_t count = 0;
  // Still the two tracks from SetUp: a refused document must leave no trace.
  ASSERT_EQ(brenn_library_track_count(library_, &count), BRENN_OK);
  EXPECT_EQ(count, 2u);
  brenn_fingerprint_free(own);
  // At the library's rate it is stored, whatever rate the facts claim.
  brenn_fingerprint* fitting = At(copy, 22050);
  ASSERT_EQ(brenn_fingerprint_facts(fitting, &facts), BRENN_OK);
  facts.rate = 44100;
  // Read again from the new fingerprint, because doc still points to the text of the one just
  // freed.
  doc = brenn_fingerprint_document(fitting, &length);
  EXPECT_EQ(brenn_library_add_document(library_, &facts, doc, length), BRENN_OK) << brenn_last_error();
  ASSERT_EQ(brenn_library_track_count(library_, &count), BRENN_OK);
  EXPECT_EQ(count, 3u);
  // A damaged document is still a document error.
  EXPECT_EQ(brenn_library_add_document(library_, &facts, doc, length / 2), BRENN_E_DOCUMENT);
  brenn_fingerprint_free(fitting);
}

}  // namespace
