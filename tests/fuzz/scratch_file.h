// The scratch file of a fuzz target whose code under test reads a path:
// one per process, rewritten for every input, removed at exit.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace fuzz {

// /tmp/brenn-TAG-fuzz-XXXXXX, made on the first call; a process asks with one tag.
inline const std::string& ScratchPath(const char* tag) {
  static const std::string path = [tag] {
    std::string name = std::string("/tmp/brenn-") + tag + "-fuzz-XXXXXX";
    const int fd = mkstemp(name.data());
    if (fd < 0) std::abort();
    close(fd);
    return name;
  }();
  static const bool removed = std::atexit([] { unlink(path.c_str()); }) == 0;
  (void)removed;
  return path;
}

}  // namespace fuzz
