// Audio files for the host: anything libsndfile reads, and through FFmpeg
// what it does not (M4A, WavPack, WMA, APE, Matroska, video files, ...),
// turned into the interleaved 16-bit PCM at one of the rates the module
// accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/format.h"  // kModuleRates, the sample rates the module accepts
#include "host/audio/ffmpeg_reader.h"
#include "host/audio/input_file.h"

namespace brenn {

// What an audio file may declare: rates below 1000 Hz are not audio, and no
// recording format goes beyond 768000 Hz or 255 channels. Files outside are
// refused before anything is allocated for them.
constexpr int kMinInputRate = 1000;
constexpr int kMaxInputRate = 768000;
constexpr int kMaxInputChannels = 255;

bool IsAcceptedRate(int rate);
// The accepted rate an input is converted to: the lowest accepted rate at or
// above it, 96000 for anything faster; 0 for a rate that is not positive.
int ModuleRateFor(int inputRate);
// "11025, 16000, 22050, 24000, 32000, 44100, 48000 and 96000 Hz"
std::string AcceptedRatesText();

// What the file declares.
struct AudioFileInfo {
  int sampleRate = 0;
  int channels = 0;
  int64_t frames = 0;     // as declared by the file (an estimate for some codecs)
  std::string format;     // e.g. "WAV 24-bit", "Ogg Vorbis"
  // The codec by FFmpeg's short name ("flac", "mp3", "aac", "alac", "opus",
  // "vorbis", "wavpack", "pcm_s16le", ...), whichever reader reads the file.
  std::string codec;
  // Bits per second: exact for PCM; the stream's own figure where FFmpeg
  // tells one; else the file's size over its declared length, an average
  // that counts its tags (cover pictures) too. 0 when unknown.
  int64_t bitRate = 0;
};

// The rate to convert a collection of mixed sample rates to before
// fingerprinting, measured with bench/rate_study.sh: of the eight, the one
// under which copies of the same music at 22.05 to 96 kHz, mono and stereo,
// score highest against each other (at the least 0.976, 0.993 on average on
// the shipped clips).
constexpr int kRecommendedRate = 22050;

// How a file is turned into the module's input.
struct ReadOptions {
  bool resample = true;  // false: refuse rates the module does not accept
  int rate = 0;          // convert every input to this accepted rate; 0: keep the file's
  // When positive, the audio is also low-passed to this many Hz (below the
  // Nyquist frequency of both rates), so that a file of a higher rate keeps
  // no more of the spectrum than one of a lower rate did.
  double bandLimitHz = 0.0;
};

// Interleaved PCM in the caller's memory: frames frames of channels samples
// at rate Hz, either 16-bit integers or floats (full scale -1..1).
struct PcmBuffer {
  const int16_t* s16 = nullptr;  // one of the two is set
  const float* f32 = nullptr;
  int64_t frames = 0;
  int rate = 0;
  int channels = 0;
};

// Sees the audio of a file as it is decoded, at the file's own rate and
// channel count, before any rate conversion or 16-bit rounding: interleaved
// frames, 16-bit integers for sources read as such (16-bit files, the top
// 16 bits of wider integer files, buffers of 16-bit samples), otherwise
// doubles in -1..1 (beyond for floats that clip). Every frame is seen once,
// in order, on the thread that reads.
class PcmObserver {
 public:
  virtual ~PcmObserver() = default;
  virtual void Observe(const int16_t* interleaved, size_t frames) = 0;
  virtual void Observe(const double* interleaved, size_t frames) = 0;
};

// Reads one file as 16-bit PCM, converting the rate with libsoxr when needed.
// Integer sources of more than 16 bits keep their top 16 bits; float and
// decoded sources are scaled by 32768, rounded and clipped to 16 bits, and
// the clipped samples are counted.
class AudioReader {
 public:
  AudioReader() = default;
  ~AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;

  // Opens the file. With resample false a rate the module does not accept is
  // refused. On failure *error says why, in a few words.
  bool Open(const std::string& path, bool resample, std::string* error);
  bool Open(const std::string& path, const ReadOptions& options, std::string* error);
  // The same for a file opened already (at its start), which the reader
  // keeps: libsndfile, the checks of its length and FFmpeg all read it
  // through its descriptor. A stream (a FIFO) that libsndfile does not
  // read is refused, since its first bytes are gone.
  bool Open(InputFile file, const ReadOptions& options, std::string* error);
  // PCM in memory, read exactly as a WAV file of the same samples (16-bit or
  // float) would be, without the file; pcm's samples must stay in place
  // until the reader is closed. Info().format is "PCM buffer, 16-bit" or
  // "PCM buffer, float".
  bool Open(const PcmBuffer& pcm, const ReadOptions& options, std::string* error);
  // The rate conversion (and band limit) in force, in words; empty when none.
  const std::string& Conversion() const { return conversion_; }

  // From now on every frame decoded goes to observer as well (nullptr: none);
  // set after Open, before the first Read. The observer must outlive the
  // reads.
  void SetObserver(PcmObserver* observer) { observer_ = observer; }

  // Reads up to maxFrames frames at OutputRate(); fewer only at the end of the
  // audio. Returns the frames read (0 at the end) or -1 on a read error.
  int64_t Read(int16_t* destination, int64_t maxFrames, std::string* error);

  const AudioFileInfo& Info() const { return info_; }
  int OutputRate() const { return outputRate_; }
  int Channels() const { return info_.channels; }
  bool Resampling() const { return resampler_ != nullptr; }
  uint64_t ClippedSamples() const;
  int64_t InputFramesRead() const { return inputFramesRead_; }

 private:
  bool Refill(std::string* error);
  int64_t ReadIntegerBlock(int16_t* out, std::string* error);
  int64_t ReadDoubleBlock(double* out);
  bool CheckEnd(std::string* error) const;  // at the end of a libsndfile input
  void Quantise(const double* samples, size_t count);
  void Close();

  void Reset();
  bool CheckRate(const ReadOptions& options, std::string* error) const;
  bool OpenWithSndfile(const ReadOptions& options, std::string* error);
  bool OpenWithFfmpeg(const std::string& sndfileReason, std::string* error);
  bool CreateResampler(const ReadOptions& options, std::string* error);
  bool CheckFormat(std::string* error) const;  // rate and channels the host reads
  void SetReadFrames();

  InputFile input_;            // the file every reader below reads
  void* file_ = nullptr;       // SNDFILE*
  std::unique_ptr<FfmpegReader> ffmpeg_;  // instead of file_ for other formats
  PcmBuffer pcm_;              // instead of a file: samples in memory
  int64_t pcmAt_ = 0;          // frames of pcm_ read
  void* resampler_ = nullptr;  // soxr_t
  PcmObserver* observer_ = nullptr;
  void* resampler2_ = nullptr;  // soxr_t, a second stage when the rate stays and the band is limited
  double midRate_ = 0.0;        // the rate between the two stages
  AudioFileInfo info_;
  int outputRate_ = 0;
  std::string conversion_;
  bool integerSource_ = false;  // read as integers, no rounding or clipping
  bool shortSource_ = false;    // 16-bit integers, read as they are
  bool checkLength_ = false;    // the declared frame count is known
  int64_t lengthSlack_ = 0;     // frames it may be off by
  int64_t readFrames_ = 4096;   // frames decoded per refill
  bool inputDone_ = false;
  bool flushed_ = false;
  uint64_t clipped_ = 0;
  int64_t inputFramesRead_ = 0;
  std::vector<int32_t> intBuffer_;
  std::vector<double> inBuffer_;
  std::vector<double> outBuffer_;
  std::vector<double> midBuffer_;
  std::vector<double> scratch_;
  std::vector<int16_t> pending_;  // converted samples not yet handed out
  size_t pendingStart_ = 0;
};

// The declared length of an audio file in seconds, 0 when it cannot be told.
// Also tells the file's sample rate (0 when unknown) when rate is given.
double ProbeDurationSeconds(const std::string& path, int* rate = nullptr);

}  // namespace brenn
