/*
 * Holds one open descriptor together with its path and the fstat taken at opening, and closes it
 * exactly once, however the object is moved or reopened. Open must succeed before either read:
 * ReadAt leaves the descriptor's position alone, while ReadRest consumes from it.
 */
#include "host/audio/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace brenn {

InputFile::InputFile(InputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), status_(other.status_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  // Without this test a self-move would close the very descriptor it should keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    status_ = other.status_;
  }
  return *this;
}

void InputFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  path_.clear();
  status_ = {};
}

bool InputFile::Open(const std::string& path, std::string* error) {
  Close();
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = errno == ENOENT ? "no such file"
             : errno == EISDIR ? "is a directory"
                               : std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = std::string("cannot read: ") + std::strerror(errno);
    close(fd);
    return false;
  }
  // A read-only open of a directory succeeds on Linux, so only the mode reveals it.
  if (S_ISDIR(st.st_mode)) {
    *error = "is a directory";
    close(fd);
    return false;
  }
  fd_ = fd;
  path_ = path;
  status_ = st;
  return true;
}

int64_t InputFile::ReadAt(uint64_t offset, void* buffer, size_t n) const {
  // A moved-from file keeps its old status_, so IsRegular alone would not do.
  if (fd_ < 0 || !IsRegular()) return -1;
  size_t done = 0;
  while (done < n) {
    // pread may return less than asked: after 60 of 100 bytes, the next call wants 40 at offset +
    // 60.
    const ssize_t got = pread(fd_, static_cast<char*>(buffer) + done, n - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += size_t(got);
  }
  return int64_t(done);
}

bool InputFile::ReadRest(uint64_t limit, std::string* text, std::string* error) {
  char buffer[65536];
  uint64_t taken = 0;
  for (;;) {
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::string("cannot read: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    taken += uint64_t(n);
    // Checked before appending, so *text never gains more than limit bytes, though earlier chunks
    // stay in it on failure.
    if (taken > limit) {
      *error = "larger than " + std::to_string(limit) + " bytes";
      return false;
    }
    text->append(buffer, size_t(n));
  }
}

}  // namespace brenn
