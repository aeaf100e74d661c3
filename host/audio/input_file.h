// An input opened once. Everything that reads it afterwards (the first bytes
// that tell documents from audio, libsndfile, the checks for a truncated
// container, FFmpeg's demuxer, the facts the library keeps of it) reads this
// one descriptor, so all of them see the same file even when its name is
// renamed, replaced or removed meanwhile, and a FIFO is read by one reader.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace brenn {

class InputFile {
 public:
  InputFile() = default;
  ~InputFile() { Close(); }
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens path for reading (a FIFO waits for its writer here). On failure
  // *error is "no such file", "is a directory" or "cannot read: REASON".
  bool Open(const std::string& path, std::string* error);
  void Close();

  bool IsOpen() const { return fd_ >= 0; }
  // The descriptor, positioned at the start until a reader of a stream
  // moves it; -1 when nothing is open.
  int Descriptor() const { return fd_; }
  const std::string& Path() const { return path_; }
  // What fstat said of the open file when it was opened.
  const struct stat& Status() const { return status_; }
  // A regular file: read anywhere with ReadAt, by any number of readers. Anything
  // else (a FIFO, a device) is a stream, read once from the start.
  bool IsRegular() const { return S_ISREG(status_.st_mode); }
  uint64_t Size() const { return IsRegular() ? uint64_t(status_.st_size) : 0; }

  // Up to n bytes at offset of a regular file, without moving the
  // descriptor's position; returns the bytes read (fewer at the end), or -1
  // on an error or for a stream.
  int64_t ReadAt(uint64_t offset, void* buffer, size_t n) const;
  // Appends the bytes from the descriptor's position to the end to *text,
  // refusing more than limit bytes. On failure *error is "cannot read:
  // REASON" or "larger than LIMIT bytes".
  bool ReadRest(uint64_t limit, std::string* text, std::string* error);

 private:
  int fd_ = -1;
  std::string path_;
  struct stat status_ {};
};

}  // namespace brenn
