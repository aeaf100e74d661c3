/*
 * Loads a fingerprinting module with dlopen, calls it through its table of function slots, and
 * turns audio into a parsed fingerprint document. LoadModule fills the ModuleHost that the streams
 * work through, so it has to come first, and UnloadModule has to wait until the last SigGenStream
 * on that host is destroyed. The FingerprintAudioFile overloads and FingerprintPcm open an
 * AudioReader and share one path from there: the reader's samples go in buffers to a SigGenStream,
 * whose Finish yields the document, which is then parsed back. Functions that can fail return
 * false with the reason in *error.
 */
#include "host/module_host.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <system_error>
#include <vector>

#include "format/feature_block.h"
#include "host/audio/read_ahead.h"

namespace brenn {

namespace {

template <typename Fn>
Fn Slot(const ModuleHost& host, uint32_t index) {
  // The slot is a bare number cast to whatever type the caller names, so Fn has to match the
  // index. Nothing here tests for a null table or an empty slot; LoadModule and the callers do
  // that.
  return reinterpret_cast<Fn>(host.siggen[index]);
}

std::string Describe(const char* what, int32_t code, const brenn_result_info& info) {
  std::string text = std::string(what) + " (result " + std::to_string(code) + ", detail " +
                     std::to_string(info.detail);
  if (info.text[0] != '\0') {
    text += ", ";
    // The length is bounded by the array, so a text that fills it without a terminating NUL is
    // still read correctly.
    text.append(info.text, strnlen(info.text, sizeof info.text));
  }
  return text + ")";
}

}  // namespace

namespace {

std::string ProgramDirectory() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  // readlink writes no terminating NUL, so the string is built from the returned length.
  std::string dir(self, size_t(n));
  const size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
}

// stat follows symbolic links, so a link to a module counts as a file while a directory of that
// name does not.
bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// The order is the precedence, since FindModule takes the first path that is a file: a module
// beside the program wins over one named in BRENN_MODULE, which comes last.
std::vector<std::string> ModuleSearchPaths() {
  const std::string dir = ProgramDirectory();
  std::vector<std::string> paths = {dir + "/" + kModuleFileName,
                                    dir + "/../lib/brenn/" + kModuleFileName};
#ifdef BRENN_INSTALL_LIBDIR
  paths.push_back(std::string(BRENN_INSTALL_LIBDIR) + "/" + kModuleFileName);
#endif
  const char* env = std::getenv("BRENN_MODULE");
  if (env != nullptr && env[0] != '\0') paths.push_back(env);
  return paths;
}

std::string FindModule() {
  for (const std::string& path : ModuleSearchPaths())
    if (IsFile(path)) return path;
  // LoadModule takes an empty path as "not found" and answers with the list of places searched, so
  // this result can be passed straight on.
  return "";
}

bool LoadModule(const std::string& path, ModuleHost* host, std::string* error) {
  // The old module goes first, and the host is filled again only after every check has passed.
  // After a failure it is therefore empty, not still holding the previous module.
  UnloadModule(host);
  if (path.empty()) {
    std::string searched;
    for (const std::string& p : ModuleSearchPaths()) searched += (searched.empty() ? "" : ", ") + p;
    *error = std::string("cannot find the module ") + kModuleFileName + " (looked in " + searched +
             "); name it with --module PATH or the environment variable BRENN_MODULE";
    return false;
  }
  // dlopen searches the library path for a bare name; a path is meant as one.
  const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes an unresolved function fail here, where it can be reported, and not at a first
  // call in mid-stream. RTLD_LOCAL keeps the module's symbols from serving libraries loaded later.
  void* lib = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = dlerror();
    *error = std::string("cannot load the module: ") + (why ? why : path.c_str()) +
             " (name the module with --module PATH or BRENN_MODULE)";
    return false;
  }
  auto query = reinterpret_cast<brenn_query_interface_fn>(dlsym(lib, "HalvoModuleQueryInterface"));
  brenn_table_slot* table = query ? query("siggen") : nullptr;
  if (!table) {
    dlclose(lib);
    *error = "the module " + path +
             (query ? " has no \"siggen\" interface" : " does not export HalvoModuleQueryInterface");
    return false;
  }
  // The slots of this range are tested once at load, because Slot calls through them without
  // looking.
  for (uint32_t slot = BRENN_SLOT_CREATE_SIGGEN; slot <= BRENN_SLOT_GET_FINGERPRINT; ++slot) {
    if (table[slot] == 0) {
      dlclose(lib);
      *error = "the module " + path + " has an incomplete \"siggen\" table";
      return false;
    }
  }
  host->library = lib;
  host->siggen = table;
  host->path = path;
  return true;
}

// Clearing the fields makes a second call harmless and lets the name and version queries see that
// no module is loaded.
void UnloadModule(ModuleHost* host) {
  if (host->library) dlclose(host->library);
  host->library = nullptr;
  host->siggen = nullptr;
  host->path.clear();
}

std::string ModuleAlgorithmName(const ModuleHost& host) {
  const char* s = host.siggen ? Slot<brenn_text_fn>(host, BRENN_SLOT_GET_ALGORITHM_NAME)() : nullptr;
  return s ? s : "";
}

std::string ModuleAlgorithmVersion(const ModuleHost& host) {
  const char* s = host.siggen ? Slot<brenn_text_fn>(host, BRENN_SLOT_GET_ALGORITHM_VERSION)() : nullptr;
  return s ? s : "";
}

SigGenStream::~SigGenStream() {
  // Still null when Create failed or was not called. Otherwise the destroy call goes through the
  // host's table, so the module must still be loaded here.
  if (instance_) {
    brenn_result_info info{};
    Slot<brenn_destroy_siggen_fn>(host_, BRENN_SLOT_DESTROY_SIGGEN)(&instance_, &info);
  }
}

bool SigGenStream::Create(int channels, int sampleRate, std::string* error) {
  brenn_result_info info{};
  void* instance = nullptr;
  const int32_t code =
      Slot<brenn_create_siggen_fn>(host_, BRENN_SLOT_CREATE_SIGGEN)(channels, sampleRate, 16, 0, &instance, &info);
  if (code != BRENN_RESULT_OK || !instance) {
    *error = Describe(("the module refused " + std::to_string(channels) + " channels at " +
                       std::to_string(sampleRate) + " Hz")
                          .c_str(),
                      code, info);
    return false;
  }
  // Stored only on success, so the destructor never hands the module an instance from a refused
  // Create.
  instance_ = instance;
  return true;
}

// The size is in bytes, not samples or frames: 1000 stereo frames of 16 bits are 4000.
bool SigGenStream::Write(const int16_t* samples, uint32_t byteCount, std::string* error) {
  brenn_result_info info{};
  const int32_t code = Slot<brenn_write_audio_fn>(host_, BRENN_SLOT_WRITE_AUDIO)(instance_, samples, byteCount, &info);
  if (code != BRENN_RESULT_OK) {
    *error = Describe("the module failed on the audio", code, info);
    return false;
  }
  return true;
}

bool SigGenStream::Finish(std::string* document, std::string* error) {
  brenn_result_info info{};
  // A write of no samples marks the end of the stream, so this comes once, after the last Write.
  // Its result tells audio that was too short from a real failure.
  const int32_t end = Slot<brenn_write_audio_fn>(host_, BRENN_SLOT_WRITE_AUDIO)(instance_, nullptr, 0, &info);
  if (end == BRENN_RESULT_NO_FINGERPRINT) {
    *error = "too short for a fingerprint (the first feature block needs a few seconds of audio)";
    return false;
  }
  if (end != BRENN_RESULT_FINGERPRINT_READY) {
    *error = Describe("the module failed at the end of the stream", end, info);
    return false;
  }
  uint32_t length = 0;
  const int32_t sized = Slot<brenn_get_fingerprint_size_fn>(host_, BRENN_SLOT_GET_FINGERPRINT_SIZE)(instance_, &length, &info);
  if (sized != BRENN_RESULT_OK || length == 0) {
    *error = Describe("the module has no fingerprint", sized, info);
    return false;
  }
  // Straight into the caller's string (a document of an hour is 2 MB): the
  // text is never held twice.
  document->assign(length, '\0');
  const int32_t got = Slot<brenn_get_fingerprint_fn>(host_, BRENN_SLOT_GET_FINGERPRINT)(instance_, document->data(), length, &info);
  if (got != BRENN_RESULT_OK) {
    // A failed call may have filled part of the buffer, and the caller must not take that for a
    // document.
    document->clear();
    *error = Describe("the module did not deliver the fingerprint", got, info);
    return false;
  }
  // The reported length is a buffer size and may go beyond the text, so the string is cut at the
  // first NUL.
  document->resize(strnlen(document->data(), length));
  return true;
}

uint32_t ChunkFrames(uint32_t chunkBytes, int rate, int channels) {
  // The fewest frames that last a whole number of samples at kAnalysisRate. Buffers are multiples
  // of this, so each one ends on a sample boundary at both rates.
  const uint64_t step = uint64_t(rate) / std::gcd(uint64_t(rate), uint64_t(kAnalysisRate));
  const uint64_t stepBytes = step * uint64_t(channels) * 2;
  const uint64_t below = std::max<uint64_t>(1, chunkBytes / stepBytes);
  const uint64_t above = below + 1;
  // The nearer of the two sizes around chunkBytes, the smaller on a tie.
  const uint64_t k = chunkBytes - below * stepBytes <= above * stepBytes - chunkBytes || chunkBytes < stepBytes
                         ? below
                         : above;
  // The cap keeps the byte count of a buffer within the uint32_t that Write takes, rounded down so
  // that it is still whole steps.
  return uint32_t(std::min<uint64_t>(k * step, UINT32_MAX / (uint64_t(channels) * 2) / step * step));
}

namespace {

ReadOptions ReadOptionsOf(const FingerprintOptions& options) {
  ReadOptions input;
  input.resample = options.resample;
  input.rate = options.rate;
  input.bandLimitHz = options.bandLimitHz;
  return input;
}

// Writes everything the reader gives to the stream, in buffers of
// chunkFrames. The audio is read a slab of many buffers at a time, on a
// thread of its own when options.readAhead is set: the module sees the same
// buffers either way.
bool StreamAudio(AudioReader* reader, SigGenStream* stream, uint32_t chunkFrames,
                 const FingerprintOptions& options, std::string* error) {
  const int channels = reader->Channels();
  const uint32_t frameBytes = uint32_t(channels) * 2;
  // A slab is a whole number of buffers, at least one even when a buffer is larger than
  // kSlabBytes, so a full slab splits without a remainder.
  const int64_t slabFrames =
      int64_t(chunkFrames) * std::max<int64_t>(1, int64_t(kSlabBytes / (uint64_t(chunkFrames) * frameBytes)));
  std::unique_ptr<ReadAhead> ahead;
  std::vector<int16_t> slab;
  if (options.readAhead) {
    try {  // two slabs only when each holds a buffer of more than kSlabBytes
      ahead = std::make_unique<ReadAhead>(reader, slabFrames,
                                          uint64_t(slabFrames) * frameBytes > kSlabBytes ? 2 : kSlabsAhead);
    } catch (const std::system_error&) {
      // No thread to be had: this file is read on the caller's thread.
    }
  }
  // Also reached when the thread could not be started, as ahead is then still null.
  if (!ahead) slab.resize(size_t(slabFrames) * size_t(channels));
  int64_t reported = 0;
  for (;;) {
    const int16_t* samples = slab.data();
    int64_t inputFrames = 0;
    const int64_t frames = ahead ? ahead->Next(&samples, &inputFrames, error)
                                 : reader->Read(slab.data(), slabFrames, error);
    if (frames < 0) return false;
    if (frames == 0) return true;  // ahead's destructor stops its thread before the reader is used again
    // While the read-ahead thread runs, the reader's own count belongs to that thread and may be
    // ahead of this slab, so ReadAhead passes the count along with the samples.
    if (!ahead) inputFrames = reader->InputFramesRead();
    for (int64_t at = 0; at < frames; at += chunkFrames) {
      const uint32_t n = uint32_t(std::min<int64_t>(chunkFrames, frames - at));
      if (!stream->Write(samples + size_t(at) * size_t(channels), n * frameBytes, error)) return false;
    }
    if (options.audioMicroseconds) {
      // Taken from the running total so that rounding does not add up: at 44100 Hz, three slabs of
      // 1000 frames add 22675, 22676 and 22676, together the 68027 of 3000 frames.
      const int64_t now = inputFrames * 1000000 / reader->Info().sampleRate;
      options.audioMicroseconds->fetch_add(uint64_t(now - reported), std::memory_order_relaxed);
      reported = now;
    }
  }
}

// The reader's decoded audio handed to a track analysis.
class AnalysisFeed : public PcmObserver {
 public:
  AnalysisFeed(int rate, int channels) : analysis_(rate, channels) {}
  void Observe(const int16_t* interleaved, size_t frames) override { analysis_.Feed(interleaved, frames); }
  void Observe(const double* interleaved, size_t frames) override { analysis_.Feed(interleaved, frames); }
  TrackAnalysisResult Finish() { return analysis_.Finish(); }

 private:
  TrackAnalysis analysis_;
};

// Fingerprints what an opened reader gives.
bool FingerprintReader(const ModuleHost& host, AudioReader* reader, const FingerprintOptions& options,
                       FingerprintOutcome* outcome, std::string* error) {
  const AudioFileInfo& info = reader->Info();
  std::unique_ptr<AnalysisFeed> feed;
  if (options.analyse) {
    feed = std::make_unique<AnalysisFeed>(info.sampleRate, info.channels);
    // Set before the first read so that the analysis gets the audio from its start. It works at
    // the file's own rate, while the module gets OutputRate.
    reader->SetObserver(feed.get());
  }
  outcome->format = info.format;
  outcome->codec = info.codec;
  outcome->bitRate = info.bitRate;
  outcome->conversion = reader->Conversion();
  outcome->inputRate = info.sampleRate;
  outcome->moduleRate = reader->OutputRate();
  outcome->channels = info.channels;

  {  // the instance (its blocks: 1.5 MB an hour) is gone before the document is parsed
    SigGenStream stream(host);
    if (!stream.Create(info.channels, reader->OutputRate(), error)) return false;
    const uint32_t chunkFrames = ChunkFrames(options.chunkBytes, reader->OutputRate(), info.channels);
    if (!StreamAudio(reader, &stream, chunkFrames, options, error)) return false;
    // StreamAudio has returned, so no other thread is using the reader and its totals are final.
    outcome->inputFrames = reader->InputFramesRead();
    outcome->clippedSamples = reader->ClippedSamples();
    if (feed) {
      reader->SetObserver(nullptr);
      outcome->analysis = feed->Finish();
    }
    if (!stream.Finish(&outcome->document, error)) return false;
  }
  ReadFailure failure;
  // Parsing checks the module's text and gives the blocks in one step. A failure here or earlier
  // leaves the outcome partly filled, so it is to be used only when true is returned.
  if (!ParseFingerprintDocument(outcome->document, &outcome->fingerprint, &failure)) {
    *error = "the module's document does not read back: line " + std::to_string(failure.line) + ": " +
             failure.message;
    return false;
  }
  outcome->blocks = uint32_t(outcome->fingerprint.blocks.size());
  return true;
}

}  // namespace

// A file that does not open fails before any call into the module. The host must have been loaded
// by then.
bool FingerprintAudioFile(const ModuleHost& host, const std::string& path,
                          const FingerprintOptions& options, FingerprintOutcome* outcome,
                          std::string* error) {
  AudioReader reader;
  return reader.Open(path, ReadOptionsOf(options), error) &&
         FingerprintReader(host, &reader, options, outcome, error);
}

// Takes over the opened file and moves it into the reader, which then holds it for the length of
// the call.
bool FingerprintAudioFile(const ModuleHost& host, InputFile file, const FingerprintOptions& options,
                          FingerprintOutcome* outcome, std::string* error) {
  AudioReader reader;
  return reader.Open(std::move(file), ReadOptionsOf(options), error) &&
         FingerprintReader(host, &reader, options, outcome, error);
}

bool FingerprintPcm(const ModuleHost& host, const PcmBuffer& pcm, const FingerprintOptions& options,
                    FingerprintOutcome* outcome, std::string* error) {
  AudioReader reader;
  return reader.Open(pcm, ReadOptionsOf(options), error) &&
         FingerprintReader(host, &reader, options, outcome, error);
}

}  // namespace brenn
