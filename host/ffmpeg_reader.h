// Audio that libsndfile does not read (M4A/MP4 with AAC or ALAC, WavPack,
// WMA, APE, Matroska and WebM, the audio track of a video file, ...),
// decoded with FFmpeg's libraries into interleaved samples at the file's own
// rate.
//
// The samples come out as 16-bit PCM by the host's conversion rules: integer
// samples of more than 16 bits keep their top 16 bits, 8-bit samples are
// widened, float samples are scaled by 32768 and rounded, and samples beyond
// the 16-bit range are clipped and counted. ReadDouble gives the same audio
// unquantised, for a rate converter.
//
// A stream that ends before the duration its container declares, a packet
// the demuxer could read only in part and any error of the decoder fail the
// read, with FFmpeg's own words for the reason: a file cut in half is an
// error, never a shorter stretch of audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

namespace brenn {

class FfmpegReader {
 public:
  FfmpegReader() = default;
  ~FfmpegReader();
  FfmpegReader(const FfmpegReader&) = delete;
  FfmpegReader& operator=(const FfmpegReader&) = delete;

  // Opens the file and picks its best audio track. On failure *error says
  // why, in a few words ("no audio track (1 video track)", "not a readable
  // audio file (Invalid data found when processing input)", ...).
  bool Open(const std::string& path, std::string* error);

  // Reads up to maxFrames frames; fewer only at the end of the audio.
  // Returns the frames read (0 at the end) or -1 on an error.
  int64_t Read(int16_t* destination, int64_t maxFrames, std::string* error);
  // The same audio as samples in [-1, 1] (integer sources divided by their
  // full scale, float sources as decoded). Use one of Read and ReadDouble.
  int64_t ReadDouble(double* destination, int64_t maxFrames, std::string* error);

  int SampleRate() const { return sampleRate_; }
  int Channels() const { return channels_; }
  // The frames the container declares, 0 when it does not tell.
  int64_t DeclaredFrames() const { return declaredFrames_; }
  // The container and the codec in words, e.g. "QuickTime / MOV, ALAC".
  const std::string& Format() const { return format_; }
  // True when the decoder delivers integer samples (no rounding, no clipping).
  bool IntegerSamples() const { return integer_; }
  uint64_t ClippedSamples() const { return clipped_; }
  int64_t FramesRead() const { return framesRead_; }

  // Called by FFmpeg's log hook on the thread that runs this reader.
  void NoteLogMessage(int level, const char* text);

 private:
  bool Decode(std::string* error);  // the next frame into pending_
  bool Finish(std::string* error);  // checks the decoded length at the end
  bool Fail(const std::string& what, int code, std::string* error);
  void Close();
  size_t Available() const;

  AVFormatContext* format_ctx_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  std::string path_;
  std::string format_;
  std::string firstLogError_;
  int sampleRate_ = 0;
  int channels_ = 0;
  int64_t declaredFrames_ = 0;
  int64_t lengthSlack_ = 0;  // frames the decoded length may fall short by
  bool integer_ = false;
  bool flushing_ = false;
  bool done_ = false;
  uint64_t clipped_ = 0;
  int64_t framesRead_ = 0;
  int64_t framesDecoded_ = 0;
  // Decoded samples not yet handed out: integers at 32-bit full scale, or
  // floats, interleaved.
  std::vector<int32_t> pendingInt_;
  std::vector<double> pendingFloat_;
  size_t pendingStart_ = 0;
};

}  // namespace brenn
