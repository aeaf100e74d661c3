// The host side of the module: loading libbrenn.so with dlopen, the
// "siggen" table calls, and fingerprinting a whole audio file through them.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/audio/audio_input.h"
#include "host/document/document_reader.h"
#include "host/document/track_analysis.h"
#include "include/brenn/module_interface.h"

namespace brenn {

// A loaded module and its signature-generator table. The table is queried
// once, when the module is loaded; instances made from it share nothing.
struct ModuleHost {
  void* library = nullptr;
  brenn_table_slot* siggen = nullptr;
  std::string path;
};

constexpr char kModuleFileName[] = "libbrenn.so";

// Where the module is looked for, in order: beside the running program, in
// PREFIX/lib/brenn for a program installed as PREFIX/bin/brenn (and in the
// build's own install directory), then the environment variable BRENN_MODULE.
std::vector<std::string> ModuleSearchPaths();
// The first of them that is a file; empty when none is (LoadModule then
// fails naming --module and BRENN_MODULE).
std::string FindModule();
bool LoadModule(const std::string& path, ModuleHost* host, std::string* error);
void UnloadModule(ModuleHost* host);
std::string ModuleAlgorithmName(const ModuleHost& host);
std::string ModuleAlgorithmVersion(const ModuleHost& host);

// One signature-generator instance, created for a format, fed with
// interleaved 16-bit PCM and finished into its document.
class SigGenStream {
 public:
  explicit SigGenStream(const ModuleHost& host) : host_(host) {}
  ~SigGenStream();
  SigGenStream(const SigGenStream&) = delete;
  SigGenStream& operator=(const SigGenStream&) = delete;

  bool Create(int channels, int sampleRate, std::string* error);
  bool Write(const int16_t* samples, uint32_t byteCount, std::string* error);
  // Ends the stream and fetches the document. Fails (with a reason) when the
  // audio was too short for a fingerprint.
  bool Finish(std::string* document, std::string* error);

 private:
  const ModuleHost& host_;
  void* instance_ = nullptr;
};

struct FingerprintOptions {
  // The buffer size asked for: each file is written in the nearest size that
  // holds a whole number of the module's 11025 Hz samples (ChunkFrames).
  uint32_t chunkBytes = 4096;
  bool resample = true;        // false: refuse rates the module does not accept
  int rate = 0;                // convert every input to this accepted rate (0: none)
  double bandLimitHz = 0.0;    // low-pass the input to this many Hz (0: none)
  // When set, the audio time read so far (input time, microseconds) is added
  // here, once a slab of audio has been written.
  std::atomic<uint64_t>* audioMicroseconds = nullptr;
  // Decode on a second thread while the module analyses (host/audio/read_ahead.h).
  bool readAhead = true;
  // Also analyse tempo and key from the same decoded audio (one decoding
  // pass: the analysis sees every frame the reader decodes, at the file's
  // rate, before the module's rate conversion, so that its answer does not
  // depend on options.rate). The answer goes to FingerprintOutcome::analysis.
  bool analyse = false;
};

// The audio is read in slabs of about this many bytes (a whole number of the
// module's buffers), at most kSlabsAhead of them ahead of the module.
constexpr uint64_t kSlabBytes = 256 * 1024;
constexpr int kSlabsAhead = 3;

struct FingerprintOutcome {
  std::string document;
  Fingerprint fingerprint;   // the document as read back (its one parse)
  std::string format;        // the file's format, in words
  std::string codec;         // AudioFileInfo::codec ("flac", "mp3", ...)
  int64_t bitRate = 0;       // AudioFileInfo::bitRate, 0 when unknown
  std::string conversion;    // the rate conversion made, in words (empty: none)
  int inputRate = 0;         // the file's sample rate
  int moduleRate = 0;        // the rate the module was given
  int channels = 0;
  int64_t inputFrames = 0;   // frames read from the file
  uint64_t clippedSamples = 0;
  uint32_t blocks = 0;       // feature blocks in the document
  // The tempo and key of the audio itself, when options.analyse was set.
  std::optional<TrackAnalysisResult> analysis;
  double DurationSeconds() const { return inputRate > 0 ? double(inputFrames) / inputRate : 0.0; }
};

// The frames per buffer for a format: the whole number of frames nearest to
// chunkBytes whose length at `rate` is a whole number of 11025 Hz samples
// (a multiple of rate / gcd(rate, 11025) frames, that many at the least), so
// the module, which analyses each buffer on its own and drops the fraction of
// a sample left at its end, loses nothing between buffers.
uint32_t ChunkFrames(uint32_t chunkBytes, int rate, int channels);

// Reads an audio file, streams it into a new instance in buffers of
// options.chunkBytes, fetches the document and reads it back (a document
// that does not read back fails).
bool FingerprintAudioFile(const ModuleHost& host, const std::string& path,
                          const FingerprintOptions& options, FingerprintOutcome* outcome,
                          std::string* error);
// The same for a file the caller opened already (and may have looked at
// with ReadAt): it is read through that one descriptor.
bool FingerprintAudioFile(const ModuleHost& host, InputFile file, const FingerprintOptions& options,
                          FingerprintOutcome* outcome, std::string* error);
// The same for PCM in memory, which gives the document of a WAV file of the
// same samples.
bool FingerprintPcm(const ModuleHost& host, const PcmBuffer& pcm, const FingerprintOptions& options,
                    FingerprintOutcome* outcome, std::string* error);


}  // namespace brenn
