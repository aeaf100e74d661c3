// Decoding on a thread of its own: an AudioReader read a few slabs ahead of
// the module, so that decoding, the rate conversion and the conversion to
// 16 bits overlap the analysis instead of adding to it.
//
// The slabs are a fixed ring allocated once; the reading thread and the
// caller meet only when a slab is handed over (a slab holds many of the
// module's buffers), never per buffer. The audio handed out is exactly what
// the reader's Read gives, in the same order, and a read error ends it with
// the reader's reason.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/audio/audio_input.h"

namespace brenn {

class ReadAhead {
 public:
  // Reads `reader` (opened, not yet read) in slabs of slabFrames frames,
  // at most `slabs` of them ahead of the caller.
  ReadAhead(AudioReader* reader, int64_t slabFrames, int slabs);
  // Stops the reading thread, wherever it is.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next slab: its samples in *samples (valid until the next call), its
  // frames as the result (slabFrames but for the last; 0 at the end), -1 on
  // a read error with the reason in *error. *inputFrames is what the reader
  // had taken from the file when the slab was full.
  int64_t Next(const int16_t** samples, int64_t* inputFrames, std::string* error);

 private:
  struct Slab {
    std::vector<int16_t> samples;
    int64_t frames = 0;       // -1: a read error
    int64_t inputFrames = 0;  // the reader's InputFramesRead() after it
    std::string error;
    bool full = false;
  };
  void Run();
  // Next without a reading thread: one slab read here.
  int64_t ReadHere(const int16_t** samples, int64_t* inputFrames, std::string* error);

  AudioReader* reader_;
  const int64_t slabFrames_;
  std::vector<Slab> slabs_;
  std::mutex mutex_;
  std::condition_variable filled_;  // a slab became full
  std::condition_variable freed_;   // a slab was given back, or stop_
  bool stop_ = false;
  size_t taken_ = 0;         // the next slab the caller takes, counted from the start
  bool holding_ = false;     // the caller holds slab taken_ - 1
  std::thread thread_;       // not joinable: there is no reading thread
};

}  // namespace brenn
