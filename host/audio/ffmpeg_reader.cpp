#include "host/audio/ffmpeg_reader.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include <mutex>

#include "host/audio/ffmpeg_decoder.h"
#include "host/audio/reasons.h"

namespace brenn {

namespace {

std::string Folder(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
}

// The folders of the running program and of the file this code was linked
// into (the program itself, libbrenn_host.so or a test program).
std::vector<std::string> OwnDirectories() {
  std::vector<std::string> dirs;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) dirs.push_back(Folder(std::string(self, size_t(n))));
  Dl_info info{};
  // A program started through PATH is named without a folder here.
  if (dladdr(reinterpret_cast<void*>(&OwnDirectories), &info) != 0 && info.dli_fname &&
      std::strchr(info.dli_fname, '/') != nullptr) {
    char real[PATH_MAX];
    const std::string dir = realpath(info.dli_fname, real) ? Folder(real) : Folder(info.dli_fname);
    if (dirs.empty() || dirs[0] != dir) dirs.push_back(dir);
  }
  return dirs;
}

// The factory of the loaded library, or null with the reason in *why. The
// library is loaded once and stays for the life of the process (FFmpeg's
// libraries are not made to be unloaded).
CreateFfmpegDecoderFn Factory(std::string* why) {
  static std::once_flag once;
  static CreateFfmpegDecoderFn factory = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    std::string tried;
    for (const std::string& path : FfmpegLibraryPaths()) {
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) continue;
      // Lazy binding, as when the program was linked with FFmpeg: of the
      // thousands of functions of FFmpeg's libraries a decoder calls few.
      void* lib = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
      if (!lib) {
        const char* e = dlerror();
        tried += (tried.empty() ? "" : "; ") + std::string(e ? e : path.c_str());
        continue;
      }
      factory = reinterpret_cast<CreateFfmpegDecoderFn>(dlsym(lib, kFfmpegDecoderFactory));
      if (factory) return;
      tried += (tried.empty() ? "" : "; ") + path + " has no " + kFfmpegDecoderFactory;
      dlclose(lib);
    }
    failure = tried.empty() ? "not found beside the program or in its ../lib/brenn" : tried;
  });
  if (!factory) *why = failure;
  return factory;
}

}  // namespace

std::vector<std::string> FfmpegLibraryPaths() {
  std::vector<std::string> paths;
  for (const std::string& dir : OwnDirectories())
    for (const char* under : {"/", "/../lib/brenn/", "/brenn/"}) paths.push_back(dir + under + kFfmpegLibraryName);
#ifdef BRENN_FFMPEG_BUILT
  paths.push_back(BRENN_FFMPEG_BUILT);
#endif
  return paths;
}

std::string FindFfmpegLibrary() {
  for (const std::string& path : FfmpegLibraryPaths()) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return path;
  }
  return "";
}

FfmpegReader::FfmpegReader() = default;
FfmpegReader::~FfmpegReader() = default;

bool FfmpegReader::Open(const std::string& path, std::string* error) {
  decoder_.reset();
  return own_.Open(path, error) && Open(own_, error);
}

bool FfmpegReader::Open(const InputFile& file, std::string* error) {
  decoder_.reset();
  std::string why;
  const CreateFfmpegDecoderFn create = Factory(&why);
  if (create) decoder_.reset(create());
  if (!decoder_) {
    *error = std::string(kNotAudio) + " (" + kFfmpegWords + "its decoder " + kFfmpegLibraryName +
             " is not loaded: " + (create ? "out of memory" : why) + ")";
    return false;
  }
  return decoder_->Open(file.Descriptor(), file.IsRegular(), file.Size(), file.Path(), error);
}

int64_t FfmpegReader::Read(int16_t* destination, int64_t maxFrames, std::string* error) {
  if (!decoder_) {
    *error = "no file open";
    return -1;
  }
  return decoder_->Read(destination, maxFrames, error);
}

int64_t FfmpegReader::ReadDouble(double* destination, int64_t maxFrames, std::string* error) {
  if (!decoder_) {
    *error = "no file open";
    return -1;
  }
  return decoder_->ReadDouble(destination, maxFrames, error);
}

namespace {
const std::string kNoFormat;
}  // namespace

int FfmpegReader::SampleRate() const { return decoder_ ? decoder_->SampleRate() : 0; }
int FfmpegReader::Channels() const { return decoder_ ? decoder_->Channels() : 0; }
int64_t FfmpegReader::DeclaredFrames() const { return decoder_ ? decoder_->DeclaredFrames() : 0; }
const std::string& FfmpegReader::Format() const { return decoder_ ? decoder_->Format() : kNoFormat; }
const std::string& FfmpegReader::Codec() const { return decoder_ ? decoder_->Codec() : kNoFormat; }
int64_t FfmpegReader::BitRate() const { return decoder_ ? decoder_->BitRate() : 0; }
bool FfmpegReader::IntegerSamples() const { return decoder_ && decoder_->IntegerSamples(); }
uint64_t FfmpegReader::ClippedSamples() const { return decoder_ ? decoder_->ClippedSamples() : 0; }
int64_t FfmpegReader::FramesRead() const { return decoder_ ? decoder_->FramesRead() : 0; }

}  // namespace brenn
