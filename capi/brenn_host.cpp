// The C interface of the host library: modules, fingerprints, decoding,
// comparing and describing. Every entry catches whatever the C++ code below
// it throws and turns it into a status and a per-thread message.
#include "capi/brenn_host.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include "capi/capi_internal.h"
#include "format/format.h"
#include "host/audio/audio_input.h"
#include "host/batch.h"
#include "host/document/block_columns.h"
#include "host/document/compare.h"
#include "host/library/library.h"
#include "host/document/track_analysis.h"
#include "host/document/track_summary.h"

namespace brenn_capi {

namespace {
// The only storage behind brenn_last_error. Fail alone writes it, and no successful call clears
// it, so the text describes the last failure on this thread, which may be several calls old.
thread_local std::string t_lastError;
}  // namespace

// Stores the message and hands the status back, so a failing check can be written as a single
// return statement. It replaces the previous text, which invalidates a pointer that
// brenn_last_error gave out earlier on this thread.
int Fail(int status, const std::string& message) {
  t_lastError = message;
  return status;
}

// Must be called from inside a catch block. It rethrows the exception being handled to sort it by
// type, and a bare throw with no active exception would end the process through std::terminate.
int FromCurrentException() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    // This handler has to stand before the std::exception one: std::bad_alloc derives from
    // std::exception, so in the other order running out of memory would be reported as
    // BRENN_E_INTERNAL.
    return Fail(BRENN_E_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return Fail(BRENN_E_INTERNAL, std::string("internal error: ") + e.what());
  } catch (...) {
    return Fail(BRENN_E_INTERNAL, "internal error");
  }
}

// The host library reports failures as words; the words say which kind.
int StatusOfAudioError(const std::string& why) {
  // The kind is found by searching for fixed phrases, so rewording a message in the host library
  // can silently change the status callers receive. Callers pass the bare reason and add the file
  // name afterwards, so a file called "too short.wav" does not influence the result by that
  // prefix.
  const auto has = [&](const char* words) { return why.find(words) != std::string::npos; };
  // The tests run in order and the first hit wins: a reason holding both "too short" and "the
  // module" gives BRENN_E_TOO_SHORT.
  if (has("too short")) return BRENN_E_TOO_SHORT;
  if (has("no such file") || has("cannot read") || has("is a directory") || has("not a regular file"))
    return BRENN_E_IO;
  if (has("the module")) return BRENN_E_MODULE;
  // A reason with none of the phrases counts as unusable audio, so a new kind of failure lands
  // here until it gets a test of its own.
  return BRENN_E_AUDIO;
}

}  // namespace brenn_capi

using namespace brenn_capi;

// Owns the strings that brenn_paths_get points into. The vector is filled before the handle is
// given out and not changed after, which keeps those pointers valid until brenn_paths_free.
struct brenn_paths {
  std::vector<std::string> paths;
};

namespace {

// The folder of libbrenn_host.so itself.
std::string OwnDirectory() {
  // dladdr finds which loaded object contains an address. The address of a function of this
  // library therefore leads to this library's file, wherever the host program itself lives.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&brenn_api_version), &info) == 0 || info.dli_fname == nullptr)
    return ".";
  // Resolving symbolic links makes the search start in the folder of the real file, not in that of
  // a link to it. If that fails, the folder is taken from the name dladdr gave.
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::canonical(info.dli_fname, ec);
  return ec ? std::filesystem::path(info.dli_fname).parent_path().string() : self.parent_path().string();
}

// stat follows symbolic links, so a link to a regular file passes. A folder, a device, a missing
// file or one that cannot be examined gives false.
bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The order of the list is the order of preference, because brenn_module_load takes the first
// entry that is a file. BRENN_MODULE comes last and so matters only when neither place near the
// library has the module; an empty value counts as unset.
std::vector<std::string> ModuleCandidates() {
  const std::string dir = OwnDirectory();
  std::vector<std::string> paths = {dir + "/" + brenn::kModuleFileName,
                                    dir + "/brenn/" + brenn::kModuleFileName};
  const char* env = std::getenv("BRENN_MODULE");
  if (env != nullptr && env[0] != '\0') paths.push_back(env);
  return paths;
}

// With NULL options, the chunk size, resampling and rate keep the values a default-constructed
// FingerprintOptions has, the same ones brenn_options_init hands out. Analysis is switched on
// either way, as callers have no field for it.
brenn::FingerprintOptions ToOptions(const brenn_options* options) {
  brenn::FingerprintOptions o;
  if (options != nullptr) {
    o.chunkBytes = options->chunk_bytes;
    o.resample = options->resample != 0;
    o.rate = options->rate;
  }
  o.analyse = true;  // brenn_describe on an audio fingerprint answers from the audio
  return o;
}

// The checks of options every fingerprint call makes; name is how messages
// call the input.
int CheckOptions(const brenn_options* options, const std::string& name) {
  // NULL options pass both checks because the defaults then apply. A rate of 0 is let through as
  // well, since it asks for the input's own rate and is not a rate to look up.
  if (options != nullptr && options->chunk_bytes == 0)
    return Fail(BRENN_E_ARGUMENT, name + ": the chunk size must be at least one byte");
  if (options != nullptr && options->rate != 0 && !IsModuleRate(options->rate))
    return Fail(BRENN_E_ARGUMENT, name + ": the rate " + std::to_string(options->rate) +
                                      " Hz is not one of the module's rates");
  return BRENN_OK;
}

// A fingerprint object of what the host library made of an input.
brenn_fingerprint* NewFingerprint(brenn::FingerprintOutcome* outcome) {
  auto fp = std::make_unique<brenn_fingerprint>();
  fp->document = std::move(outcome->document);
  fp->read = std::move(outcome->fingerprint);
  fp->format = outcome->format;
  fp->codec = outcome->codec;
  fp->bitRate = outcome->bitRate;
  fp->inputRate = outcome->inputRate;
  fp->rate = outcome->moduleRate;
  fp->channels = outcome->channels;
  fp->durationS = outcome->DurationSeconds();
  fp->clipped = outcome->clippedSamples;
  fp->analysis = std::move(outcome->analysis);
  return fp.release();
}

// The facts of an open file as the library keys it (StatTrackFile's), taken
// of the file that is read; a stream has no size or time.
void SetFileFacts(const brenn::InputFile& file, brenn_fingerprint* fp) {
  // The path as given is the fallback: it stays for a stream, and also when no absolute path can
  // be formed.
  fp->path = file.Path();
  if (!file.IsRegular()) return;
  std::error_code ec;
  // lexically_normal removes "." and ".." from the text alone, without following links. With the
  // working folder /home/u, "Music/../a.flac" becomes /home/u/a.flac, so different spellings of
  // one path give the same text.
  const std::string absolute = std::filesystem::absolute(file.Path(), ec).lexically_normal().string();
  if (!ec) fp->path = absolute;
  // Status() belongs to the file already opened, so the size and time describe what is being read
  // even if the path is pointed at another file meanwhile.
  const struct stat& st = file.Status();
  fp->size = int64_t(st.st_size);
  // Seconds are widened to 64 bits before the multiplication so that the product is not computed
  // in a narrower time_t. For example, 1700000000 s and 5 ns give 1700000000000000005.
  fp->mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// PCM buffers go to the host library's reader as samples in memory, which
// reads them exactly as it reads a WAV file of them.
template <typename Sample>
int FingerprintPcm(const brenn_module* module, const Sample* samples, uint64_t frames,
                   uint32_t channels, uint32_t rate, const brenn_options* options,
                   brenn_fingerprint** out) {
  // Stands where the file name stands in messages about files, so each PCM failure reads "PCM
  // buffer: reason".
  static const std::string kName = "PCM buffer";
  // Cleared before the checks, so the caller holds NULL after any of the failures below and can
  // pass it to brenn_fingerprint_free without harm.
  if (out != nullptr) *out = nullptr;
  // A NULL buffer with zero frames is not an argument error; it passes here and is reported as too
  // short further down.
  if (out == nullptr || module == nullptr || (samples == nullptr && frames > 0))
    return Fail(BRENN_E_ARGUMENT, kName + ": a required argument is NULL");
  // Besides refusing odd inputs, this excludes 0 channels, which the frame limit below divides by.
  if (channels < 1 || channels > uint32_t(brenn::kMaxInputChannels))
    return Fail(BRENN_E_ARGUMENT, kName + ": " + std::to_string(channels) +
                                      " channels (1 to " + std::to_string(brenn::kMaxInputChannels) +
                                      " are read)");
  // The comparison is made unsigned, before the rate is narrowed to int. A huge value such as
  // 4000000000 is refused here instead of turning negative later.
  if (rate < uint32_t(brenn::kMinInputRate) || rate > uint32_t(brenn::kMaxInputRate))
    return Fail(BRENN_E_ARGUMENT, kName + ": sample rate " + std::to_string(rate) +
                                      " Hz is not an audio rate (" +
                                      std::to_string(brenn::kMinInputRate) + " to " +
                                      std::to_string(brenn::kMaxInputRate) + " Hz are read)");
  if (frames == 0) return Fail(BRENN_E_TOO_SHORT, kName + ": no samples");
  // The largest frame count whose size in bytes still fits in an int64_t. For 16-bit stereo that
  // is INT64_MAX / 2 / 2 = 2305843009213693951 frames. Dividing the limit avoids multiplying
  // frames by channels, which could itself overflow, and makes the later cast of frames to int64_t
  // exact.
  const uint64_t limit = uint64_t(INT64_MAX) / sizeof(Sample) / channels;
  if (frames > limit) return Fail(BRENN_E_ARGUMENT, kName + ": too many frames");
  if (const int status = CheckOptions(options, kName); status != BRENN_OK) return status;

  brenn::PcmBuffer pcm;
  // if constexpr is required, not just faster: in each instantiation the other branch would assign
  // a pointer of the wrong sample type and would not compile. A sample of two bytes is int16_t,
  // any other is float.
  if constexpr (sizeof(Sample) == 2) {
    pcm.s16 = samples;
  } else {
    pcm.f32 = samples;
  }
  pcm.frames = int64_t(frames);
  pcm.rate = int(rate);
  pcm.channels = int(channels);
  brenn::FingerprintOutcome outcome;
  std::string why;
  // The status is taken from the reason alone; the name is added only to the message. *out is
  // still NULL on this path.
  if (!brenn::FingerprintPcm(module->host, pcm, ToOptions(options), &outcome, &why))
    return Fail(StatusOfAudioError(why), kName + ": " + why);
  *out = NewFingerprint(&outcome);
  return BRENN_OK;
}

}  // namespace

extern "C" {

// The number compiled into the library. A caller can compare it with the macro in the header it
// was built with to detect a mismatch.
int brenn_api_version(void) { return BRENN_HOST_API_VERSION; }

const char* brenn_status_text(int status) {
  switch (status) {
    case BRENN_OK: return "ok";
    case BRENN_E_ARGUMENT: return "bad argument";
    case BRENN_E_MODULE: return "module error";
    case BRENN_E_IO: return "input/output error";
    case BRENN_E_AUDIO: return "unusable audio";
    case BRENN_E_TOO_SHORT: return "audio too short";
    case BRENN_E_DOCUMENT: return "bad document";
    case BRENN_E_DATABASE: return "library database error";
    case BRENN_E_MEMORY: return "out of memory";
    case BRENN_E_INTERNAL: return "internal error";
    default: return "unknown status";
  }
}

// Points straight into this thread's string, so a caller that wants to keep the text beyond the
// next failure must copy it.
const char* brenn_last_error(void) { return t_lastError.c_str(); }

int brenn_module_load(const char* path, brenn_module** out) {
  if (out == nullptr) return Fail(BRENN_E_ARGUMENT, "brenn_module_load: out is NULL");
  *out = nullptr;
  try {
    // NULL and "" become the same case, the search below. A name given by the caller skips the
    // search and goes to LoadModule unchecked.
    std::string file = path != nullptr ? path : "";
    if (file.empty()) {
      std::string searched;
      for (const std::string& p : ModuleCandidates()) {
        // The first existing file wins, but the loop goes on so that the failure message can list
        // each place that was tried.
        if (file.empty() && IsFile(p)) file = p;
        searched += (searched.empty() ? "" : ", ") + p;
      }
      if (file.empty())
        return Fail(BRENN_E_MODULE, std::string("cannot find the module ") + brenn::kModuleFileName +
                                        " (looked in " + searched +
                                        "); name it, or set the environment variable BRENN_MODULE");
    }
    auto module = std::make_unique<brenn_module>();
    std::string why;
    if (!brenn::LoadModule(file, &module->host, &why)) {
      // A path with a slash that is not a regular file is an I/O error: a missing "./x.so" gives
      // BRENN_E_IO. A bare "x.so" gives BRENN_E_MODULE even if the working folder has no such
      // file.
      const int status = IsFile(file) || file.find('/') == std::string::npos ? BRENN_E_MODULE : BRENN_E_IO;
      return Fail(status, file + ": " + why);
    }
    // Name and version are kept in the handle so that the accessors can return pointers that live
    // as long as it does, without asking the module again.
    module->algorithm = brenn::ModuleAlgorithmName(module->host);
    module->version = brenn::ModuleAlgorithmVersion(module->host);
    *out = module.release();
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

void brenn_module_free(brenn_module* module) {
  if (module == nullptr) return;
  // The module has to be unloaded before the delete, because its host data lives inside the object
  // being deleted.
  brenn::UnloadModule(&module->host);
  delete module;
}

const char* brenn_module_path(const brenn_module* module) {
  return module != nullptr ? module->host.path.c_str() : "";
}
const char* brenn_module_algorithm(const brenn_module* module) {
  return module != nullptr ? module->algorithm.c_str() : "";
}
const char* brenn_module_version(const brenn_module* module) {
  return module != nullptr ? module->version.c_str() : "";
}

void brenn_options_init(brenn_options* options) {
  if (options == nullptr) return;
  // Reads the defaults from the C++ options themselves, so passing an initialised record gives the
  // same settings as passing NULL.
  const brenn::FingerprintOptions defaults;
  options->chunk_bytes = defaults.chunkBytes;
  options->resample = defaults.resample ? 1 : 0;
  options->rate = defaults.rate;
}

int brenn_fingerprint_file(const brenn_module* module, const char* path, const brenn_options* options,
                           brenn_fingerprint** out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || module == nullptr || path == nullptr)
    return Fail(BRENN_E_ARGUMENT, "brenn_fingerprint_file: a required argument is NULL");
  try {
    // Runs after the NULL check on purpose: the path is turned into a std::string here, which a
    // null pointer does not allow.
    if (const int status = CheckOptions(options, path); status != BRENN_OK) return status;
    // The file is opened once; its facts are those of what is read.
    brenn::InputFile file;
    std::string why;
    if (!file.Open(path, &why)) return Fail(StatusOfAudioError(why), std::string(path) + ": " + why);
    // A scratch object that holds only the file's facts. They must be taken now because the open
    // file is moved into FingerprintAudioFile below, and the real fingerprint exists only after
    // that call succeeds.
    auto facts = std::make_unique<brenn_fingerprint>();
    SetFileFacts(file, facts.get());
    brenn::FingerprintOutcome outcome;
    if (!brenn::FingerprintAudioFile(module->host, std::move(file), ToOptions(options), &outcome, &why))
      return Fail(StatusOfAudioError(why), std::string(path) + ": " + why);
    *out = NewFingerprint(&outcome);
    (*out)->path = std::move(facts->path);
    (*out)->size = facts->size;
    (*out)->mtimeNs = facts->mtimeNs;
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

int brenn_fingerprint_pcm_s16(const brenn_module* module, const int16_t* samples, uint64_t frames,
                              uint32_t channels, uint32_t rate, const brenn_options* options,
                              brenn_fingerprint** out) {
  // The shared template lets exceptions through, so the catch has to be here, at the C boundary.
  try {
    return FingerprintPcm(module, samples, frames, channels, rate, options, out);
  } catch (...) {
    return FromCurrentException();
  }
}

int brenn_fingerprint_pcm_f32(const brenn_module* module, const float* samples, uint64_t frames,
                              uint32_t channels, uint32_t rate, const brenn_options* options,
                              brenn_fingerprint** out) {
  try {
    return FingerprintPcm(module, samples, frames, channels, rate, options, out);
  } catch (...) {
    return FromCurrentException();
  }
}

int brenn_decode(const char* text, size_t length, brenn_fingerprint** out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || (text == nullptr && length > 0))
    return Fail(BRENN_E_ARGUMENT, "brenn_decode: a required argument is NULL");
  try {
    // Checked before the text is copied, so an oversized input costs no memory. The shift by 20
    // turns bytes into MiB for the message: 67108864 bytes would print as 64.
    if (length > brenn::kMaxDocumentBytes)
      return Fail(BRENN_E_DOCUMENT, "document: larger than " +
                                        std::to_string(brenn::kMaxDocumentBytes >> 20) + " MiB");
    std::vector<brenn::Fingerprint> read;
    brenn::ReadFailure failure;
    const std::string all(text != nullptr ? text : "", length);
    if (!brenn::ParseFingerprintDocuments(all, &read, &failure))
      return Fail(BRENN_E_DOCUMENT, "document:" + (failure.line > 0 ? std::to_string(failure.line) + ":" : "") +
                                        " " + failure.message);
    // Also catches text that parses but holds no document, so read[0] below exists.
    if (read.size() != 1)
      return Fail(BRENN_E_DOCUMENT, "document: the text holds " + std::to_string(read.size()) +
                                        " documents; decode them one at a time");
    // No analysis is set for a decoded document, which is how brenn_describe knows to answer from
    // the blocks. The facts not assigned here, such as path and codec, keep their initial values.
    auto fp = std::make_unique<brenn_fingerprint>();
    fp->read = std::move(read[0]);
    // The text of this document alone, as the module wrote it.
    fp->document = brenn::WriteFingerprintDocument(fp->read);
    fp->rate = int32_t(fp->read.header.sampleRate);
    fp->channels = int32_t(fp->read.header.channels);
    // The header counts milliseconds, so 215500 becomes 215.5 s.
    fp->durationS = fp->read.header.durationMs / 1000.0;
    *out = fp.release();
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

void brenn_fingerprint_free(brenn_fingerprint* fp) { delete fp; }

const char* brenn_fingerprint_document(const brenn_fingerprint* fp, size_t* length) {
  if (length != nullptr) *length = fp != nullptr ? fp->document.size() : 0;
  return fp != nullptr ? fp->document.c_str() : "";
}

uint64_t brenn_fingerprint_block_count(const brenn_fingerprint* fp) {
  return fp != nullptr ? fp->read.blocks.size() : 0;
}

const float* brenn_fingerprint_values(const brenn_fingerprint* fp) {
  // Guards the layout callers rely on: a block is exactly 79 floats with no padding, so value v of
  // block i sits at i * 79 + v in the returned array. Value 5 of block 2 is element 163. A field
  // added to FeatureBlock would shift each later row.
  static_assert(sizeof(FeatureBlock) == sizeof(float) * BRENN_BLOCK_VALUES, "blocks are rows of floats");
  if (fp == nullptr || fp->read.blocks.empty()) return nullptr;
  return fp->read.blocks.front().values;
}

uint32_t brenn_fingerprint_sample_rate(const brenn_fingerprint* fp) {
  return fp != nullptr ? fp->read.header.sampleRate : 0;
}
uint32_t brenn_fingerprint_channels(const brenn_fingerprint* fp) {
  return fp != nullptr ? fp->read.header.channels : 0;
}
// Computed from the document's header, whereas brenn_fingerprint_facts reports the duration stored
// in the object, which for audio comes from the reading of the input. The two can differ by the
// rounding to milliseconds.
double brenn_fingerprint_duration_s(const brenn_fingerprint* fp) {
  return fp != nullptr ? fp->read.header.durationMs / 1000.0 : 0.0;
}

int brenn_fingerprint_facts(const brenn_fingerprint* fp, brenn_track_facts* out) {
  // The zeroed record has NULL strings, not empty ones, so after a failure its text fields must
  // not be read as strings.
  if (out != nullptr) *out = brenn_track_facts{};
  if (fp == nullptr || out == nullptr)
    return Fail(BRENN_E_ARGUMENT, "brenn_fingerprint_facts: a required argument is NULL");
  out->path = fp->path.c_str();
  out->size = fp->size;
  out->mtime_ns = fp->mtimeNs;
  out->format = fp->format.c_str();
  out->input_rate = fp->inputRate;
  out->rate = fp->rate;
  out->channels = fp->channels;
  out->duration_s = fp->durationS;
  out->clipped_samples = fp->clipped;
  out->codec = fp->codec.c_str();
  out->bit_rate = fp->bitRate;
  return BRENN_OK;
}

const char* brenn_column_name(uint32_t index) {
  // The bound relies on kBlockColumns having an entry for each of the BRENN_BLOCK_VALUES values.
  return index < BRENN_BLOCK_VALUES ? brenn::kBlockColumns[index].name : nullptr;
}

int brenn_collect_inputs(const char* const* paths, size_t count, brenn_paths** out) {
  if (out != nullptr) *out = nullptr;
  if (out == nullptr || (paths == nullptr && count > 0))
    return Fail(BRENN_E_ARGUMENT, "brenn_collect_inputs: a required argument is NULL");
  try {
    std::vector<std::string> arguments;
    for (size_t i = 0; i < count; ++i) {
      // Tested one by one because building a std::string from a null pointer is undefined. One
      // NULL fails the whole call, and *out stays NULL.
      if (paths[i] == nullptr) return Fail(BRENN_E_ARGUMENT, "brenn_collect_inputs: a path is NULL");
      arguments.emplace_back(paths[i]);
    }
    std::vector<brenn::BatchInput> inputs;
    std::vector<std::string> empty;
    brenn::CollectInputs(arguments, &inputs, &empty);
    auto result = std::make_unique<brenn_paths>();
    // Only the path of each input is kept, in the order CollectInputs produced.
    for (brenn::BatchInput& in : inputs) result->paths.push_back(std::move(in.path));
    *out = result.release();
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

uint64_t brenn_paths_count(const brenn_paths* paths) { return paths != nullptr ? paths->paths.size() : 0; }
const char* brenn_paths_get(const brenn_paths* paths, uint64_t i) {
  return paths != nullptr && i < paths->paths.size() ? paths->paths[i].c_str() : "";
}
void brenn_paths_free(brenn_paths* paths) { delete paths; }

double brenn_block_centre_s(uint64_t block) { return BlockCentreSeconds(block); }
double brenn_block_start_s(uint64_t block) { return BlockStartSeconds(block); }

int brenn_compare(const brenn_fingerprint* a, const brenn_fingerprint* b, brenn_comparison* out) {
  if (out != nullptr) *out = brenn_comparison{};
  if (a == nullptr || b == nullptr || out == nullptr)
    return Fail(BRENN_E_ARGUMENT, "brenn_compare: a required argument is NULL");
  // Refused up front, so CompareBlocks is given at least one block on each side.
  if (a->read.blocks.empty() || b->read.blocks.empty())
    return Fail(BRENN_E_ARGUMENT, "brenn_compare: a fingerprint without blocks");
  try {
    const brenn::Comparison c = brenn::CompareBlocks(a->read.blocks, b->read.blocks);
    out->similarity = c.similarity;
    out->offset_blocks = c.offsetBlocks;
    // The sign carries over from the block offset: with an offset of 10, block 0 of b pairs with
    // block 10 of a, and the result is ten hops, positive.
    out->offset_s = double(c.offsetBlocks) * kBlockHopSeconds;
    out->overlap_blocks = c.overlap;
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

namespace {

// snprintf cuts text that does not fit and still ends it with NUL, where size counts the NUL too.
// A field of 4 bytes holds "12A" whole. The limit is in bytes, not letters: "F♯ major" takes 10
// because the sharp sign is three bytes in UTF-8.
void CopyText(const std::string& text, char* out, size_t size) { std::snprintf(out, size, "%s", text.c_str()); }

}  // namespace

int brenn_describe(const brenn_fingerprint* fp, brenn_summary* out) {
  if (out != nullptr) *out = brenn_summary{};
  if (fp == nullptr || out == nullptr)
    return Fail(BRENN_E_ARGUMENT, "brenn_describe: a required argument is NULL");
  try {
    // The block summary is needed in both cases: DescribeAudio takes it along with the analysis,
    // and DescribeFingerprint works from it alone.
    const TrackSummary s = SummariseTrack(fp->read.blocks, fp->read.header.durationMs / 1000.0);
    const TrackDescription d = fp->analysis ? brenn::DescribeAudio(*fp->analysis, s) : DescribeFingerprint(s);
    out->duration_s = d.durationSeconds;
    out->tempo_bpm = d.tempoBpm;
    out->steady_beat = d.steadyBeat ? 1 : 0;
    out->key_accidentals = d.keyAccidentals;
    CopyText(KeyModeName(d.keyMode), out->key_mode, sizeof out->key_mode);
    // The record has room for two keys. The cap is applied before narrowing to int32_t, and the
    // loop below runs to key_count, so it stays inside out->keys however many keys the description
    // has.
    out->key_count = int32_t(std::min<size_t>(d.keys.size(), 2));
    for (int32_t i = 0; i < out->key_count; ++i) CopyText(d.keys[size_t(i)], out->keys[i], sizeof out->keys[i]);
    out->blocks = d.blocks;
    out->blocks_used = d.blocksUsed;
    out->from_audio = d.FromAudio() ? 1 : 0;
    CopyText(d.source, out->source, sizeof out->source);
    CopyText(d.key, out->key, sizeof out->key);
    CopyText(d.camelot, out->camelot, sizeof out->camelot);
    CopyText(d.openKey, out->open_key, sizeof out->open_key);
    out->tempo_confidence = d.tempoConfidence;
    out->key_confidence = d.keyConfidence;
    out->beat_count = d.beatSeconds.size();
    return BRENN_OK;
  } catch (...) {
    return FromCurrentException();
  }
}

const double* brenn_fingerprint_beats(const brenn_fingerprint* fp, uint64_t* count) {
  // A NULL fingerprint, one decoded from a document and one whose analysis found no beats are
  // treated alike. The test order matters, as each part is dereferenced by the next. The returned
  // array belongs to the fingerprint.
  const bool any = fp != nullptr && fp->analysis && !fp->analysis->beatSeconds.empty();
  if (count != nullptr) *count = any ? fp->analysis->beatSeconds.size() : 0;
  return any ? fp->analysis->beatSeconds.data() : nullptr;
}

}  // extern "C"
