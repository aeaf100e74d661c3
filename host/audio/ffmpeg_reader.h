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
#include <memory>
#include <string>
#include <vector>

#include "host/audio/input_file.h"

namespace brenn {

class FfmpegDecoder;

// FFmpeg's decoder is loaded from libbrenn_ffmpeg.so the first time a
// reader opens a file (host/audio/ffmpeg_decoder.h); the places it is looked for,
// in order: beside the program (or libbrenn_host.so), PREFIX/lib/brenn for
// PREFIX/bin/brenn, brenn/ beside PREFIX/lib/libbrenn_host.so, and the
// build's own copy.
std::vector<std::string> FfmpegLibraryPaths();
// The first of them that is a file; empty when none is.
std::string FindFfmpegLibrary();

class FfmpegReader {
 public:
  FfmpegReader();
  ~FfmpegReader();
  FfmpegReader(const FfmpegReader&) = delete;
  FfmpegReader& operator=(const FfmpegReader&) = delete;

  // Opens the file and picks its best audio track. On failure *error says
  // why, in a few words ("no audio track (1 video track)", "not an audio
  // file this program can read (FFmpeg: Invalid data found when processing
  // input)", ...; host/audio/reasons.h); when FFmpeg's decoder cannot be
  // loaded, "not an audio file this program can read (FFmpeg: its decoder
  // libbrenn_ffmpeg.so is not loaded: ...)".
  bool Open(const std::string& path, std::string* error);
  // The same for a file opened already, read through its descriptor (from
  // its start); the file must stay open while this reader reads it.
  bool Open(const InputFile& file, std::string* error);

  // Reads up to maxFrames frames; fewer only at the end of the audio.
  // Returns the frames read (0 at the end) or -1 on an error.
  int64_t Read(int16_t* destination, int64_t maxFrames, std::string* error);
  // The same audio as samples in [-1, 1] (integer sources divided by their
  // full scale, float sources as decoded). Use one of Read and ReadDouble.
  int64_t ReadDouble(double* destination, int64_t maxFrames, std::string* error);

  int SampleRate() const;
  int Channels() const;
  // The frames the container declares, 0 when it does not tell.
  int64_t DeclaredFrames() const;
  // The container and the codec in words, e.g. "QuickTime / MOV, ALAC".
  const std::string& Format() const;
  // The codec's short name ("aac", "alac", "wavpack", ...) and the bit rate
  // (the stream's, else the container's; 0 when FFmpeg tells none).
  const std::string& Codec() const;
  int64_t BitRate() const;
  // True when the decoder delivers integer samples (no rounding, no clipping).
  bool IntegerSamples() const;
  uint64_t ClippedSamples() const;
  int64_t FramesRead() const;

 private:
  InputFile own_;  // the file Open(path) opened
  std::unique_ptr<FfmpegDecoder> decoder_;  // null until a file is opened
};

}  // namespace brenn
