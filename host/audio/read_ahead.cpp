#include "host/audio/read_ahead.h"

#include <algorithm>
#include <system_error>

namespace brenn {

ReadAhead::ReadAhead(AudioReader* reader, int64_t slabFrames, int slabs)
    : reader_(reader), slabFrames_(slabFrames), slabs_(size_t(std::max(slabs, 2))) {
  for (Slab& s : slabs_) s.samples.resize(size_t(slabFrames) * size_t(reader->Channels()));
  try {
    thread_ = std::thread(&ReadAhead::Run, this);
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): Next reads on the caller's thread.
  }
}

ReadAhead::~ReadAhead() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  freed_.notify_one();
  thread_.join();
}

void ReadAhead::Run() {
  for (size_t n = 0;; ++n) {
    Slab& slab = slabs_[n % slabs_.size()];
    {
      std::unique_lock<std::mutex> lock(mutex_);
      freed_.wait(lock, [&] { return stop_ || !slab.full; });
      if (stop_) return;
    }
    // The slab is this thread's until it is marked full.
    slab.frames = reader_->Read(slab.samples.data(), slabFrames_, &slab.error);
    slab.inputFrames = reader_->InputFramesRead();
    const bool last = slab.frames < slabFrames_;  // the end, or an error
    {
      std::lock_guard<std::mutex> lock(mutex_);
      slab.full = true;
    }
    filled_.notify_one();
    if (last) return;
  }
}

int64_t ReadAhead::ReadHere(const int16_t** samples, int64_t* inputFrames, std::string* error) {
  Slab& slab = slabs_[0];
  if (!slab.full) {
    slab.frames = reader_->Read(slab.samples.data(), slabFrames_, &slab.error);
    slab.inputFrames = reader_->InputFramesRead();
    slab.full = slab.frames < slabFrames_;  // the end, or an error: it stays
  }
  *samples = slab.samples.data();
  *inputFrames = slab.inputFrames;
  if (slab.frames < 0) *error = slab.error;
  const int64_t frames = slab.frames;
  if (slab.full && frames > 0) slab.frames = 0;  // the audio is handed out once
  return frames;
}

int64_t ReadAhead::Next(const int16_t** samples, int64_t* inputFrames, std::string* error) {
  if (!thread_.joinable()) return ReadHere(samples, inputFrames, error);
  std::unique_lock<std::mutex> lock(mutex_);
  if (holding_) {
    slabs_[(taken_ - 1) % slabs_.size()].full = false;
    holding_ = false;
    lock.unlock();
    freed_.notify_one();
    lock.lock();
  }
  Slab& slab = slabs_[taken_ % slabs_.size()];
  filled_.wait(lock, [&] { return slab.full; });
  // The reading thread stops after a short slab: it stays full and is
  // handed out again on every later call.
  if (slab.frames < slabFrames_) {
    *inputFrames = slab.inputFrames;
    if (slab.frames < 0) *error = slab.error;
    *samples = slab.samples.data();
    const int64_t frames = slab.frames;
    if (frames >= 0) slab.frames = 0;  // the audio is handed out once
    return frames;
  }
  ++taken_;
  holding_ = true;
  *samples = slab.samples.data();
  *inputFrames = slab.inputFrames;
  return slab.frames;
}

}  // namespace brenn
