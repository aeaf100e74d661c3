// The FFmpeg decoder behind FfmpegReader (host/audio/ffmpeg_reader.h). It lives in
// its own small shared library, libbrenn_ffmpeg.so, the only part of the
// host linked with FFmpeg's libraries: a program that reads only what
// libsndfile reads never loads them (they and what they pull in are more
// than a hundred libraries, about 40 ms of dynamic linking per process).
// FfmpegReader opens the library with dlopen the first time a file needs it.
//
// The library exports one C function, kFfmpegDecoderFactory, that returns a
// new decoder; the host deletes it through the virtual destructor. Host and
// library are built together, from the same sources, with the same compiler.
#pragma once

#include <cstdint>
#include <string>

namespace brenn {

constexpr char kFfmpegLibraryName[] = "libbrenn_ffmpeg.so";
constexpr char kFfmpegDecoderFactory[] = "BrennCreateFfmpegDecoder";

// The calls of FfmpegReader, as FfmpegReader documents them. The file is
// read through the caller's descriptor, which stays open while the decoder
// lives: with pread when it is a regular file of `size` bytes (regular),
// else from its position on, as a stream. name is the file's own name, from
// which FFmpeg takes the extension it weighs when it guesses the format.
class FfmpegDecoder {
 public:
  virtual ~FfmpegDecoder() = default;
  virtual bool Open(int fd, bool regular, uint64_t size, const std::string& name, std::string* error) = 0;
  virtual int64_t Read(int16_t* destination, int64_t maxFrames, std::string* error) = 0;
  virtual int64_t ReadDouble(double* destination, int64_t maxFrames, std::string* error) = 0;
  virtual int SampleRate() const = 0;
  virtual int Channels() const = 0;
  virtual int64_t DeclaredFrames() const = 0;
  virtual const std::string& Format() const = 0;
  virtual const std::string& Codec() const = 0;
  virtual int64_t BitRate() const = 0;
  virtual bool IntegerSamples() const = 0;
  virtual uint64_t ClippedSamples() const = 0;
  virtual int64_t FramesRead() const = 0;
};

using CreateFfmpegDecoderFn = FfmpegDecoder* (*)();

}  // namespace brenn
