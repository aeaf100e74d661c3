// Each input is opened once: the calls that open files are counted for the
// path of the input while it is fingerprinted (the reader, its length
// checks, the FFmpeg fallback and the input loader's look at the first
// bytes all read one descriptor).
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/inputs.h"
#include "host/module_host.h"
#include "tests/cli/cli_util.h"

namespace {

// The path whose opens are counted (empty: none), and the count.
std::atomic<const char*> g_watched{nullptr};
std::atomic<int> g_opens{0};

void Note(const char* path) {
  const char* watched = g_watched.load();
  if (path != nullptr && watched != nullptr && std::strcmp(path, watched) == 0) ++g_opens;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// The program's own definitions come before the C library's for every
// library it loads, libsndfile's and FFmpeg's included.
extern "C" {
int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = va_arg(args, mode_t);
  va_end(args);
  Note(path);
  static const auto next = Next<int (*)(const char*, int, ...)>("open");
  return next(path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = va_arg(args, mode_t);
  va_end(args);
  Note(path);
  static const auto next = Next<int (*)(const char*, int, ...)>("open64");
  return next(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = va_arg(args, mode_t);
  va_end(args);
  Note(path);
  static const auto next = Next<int (*)(int, const char*, int, ...)>("openat");
  return next(dir, path, flags, mode);
}
FILE* fopen(const char* path, const char* mode) {
  Note(path);
  static const auto next = Next<FILE* (*)(const char*, const char*)>("fopen");
  return next(path, mode);
}
FILE* fopen64(const char* path, const char* mode) {
  Note(path);
  static const auto next = Next<FILE* (*)(const char*, const char*)>("fopen64");
  return next(path, mode);
}
}  // extern "C"

namespace {

struct Watch {
  explicit Watch(const std::string& path) : path_(path) {
    g_opens = 0;
    g_watched = path_.c_str();
  }
  ~Watch() { g_watched = nullptr; }
  int Opens() const { return g_opens.load(); }
  std::string path_;
};

TEST(OpenOnce, EveryReaderOfAnInputSharesOneOpen) {
  cli::TempDir dir;
  const std::string ogg = std::string(BRENN_SAMPLES_DIR) + "/speech-synthetic-12s.ogg";
  const std::string wav = dir / "clip.wav", m4a = dir / "clip.m4a";
  ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -y -t 6 -i " + ogg + " " + wav + " && " +
                         "ffmpeg -nostdin -loglevel error -y -i " + wav + " -c:a alac " + m4a)
                            .c_str()),
            0);
  brenn::ModuleHost host;
  std::string error;
  ASSERT_TRUE(brenn::LoadModule(BRENN_MODULE_PATH, &host, &error)) << error;
  brenn::InputOptions options;
  options.modulePath = BRENN_MODULE_PATH;
  brenn::InputLoader loader(options);
  // libsndfile's WAV (with its container length check), its Ogg (with the
  // check of the last page) and FFmpeg's ALAC after libsndfile refused it.
  for (const std::string& path : {wav, ogg, m4a}) {
    {
      Watch watch(path);
      brenn::FingerprintOutcome outcome;
      EXPECT_TRUE(brenn::FingerprintAudioFile(host, path, brenn::FingerprintOptions(), &outcome, &error))
          << path << ": " << error;
      EXPECT_GT(outcome.fingerprint.blocks.size(), 0u) << path;
      EXPECT_EQ(watch.Opens(), 1) << path;
    }
    Watch watch(path);
    std::vector<brenn::LoadedFingerprint> loaded;
    std::vector<std::string> errors, notes;
    EXPECT_TRUE(loader.Load(path, &loaded, &errors, &notes)) << path;
    EXPECT_EQ(watch.Opens(), 1) << path << " through the input loader";
  }
  brenn::UnloadModule(&host);
}

}  // namespace
