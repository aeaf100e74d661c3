// Helpers for the command-line tests: run the built brenn program as a user
// would and capture what it prints, scratch directories, and audio files
// made with libsndfile (loaded at run time, so the tests need no link flags).
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace cli {

namespace fs = std::filesystem;

inline std::string ProgramPath() { return BRENN_CLI_PATH; }
inline std::string SamplePath(const std::string& name) {
  return std::string(BRENN_SAMPLES_DIR) + "/" + name;
}

struct RunResult {
  int status = -1;      // exit status, or -1 when the program was killed
  int signal = 0;       // the signal that ended it, if any
  bool timedOut = false;
  std::string out;
  std::string err;
};

namespace detail {
inline std::vector<char*> Argv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}
}  // namespace detail

// Runs brenn with args, feeds stdinText, and collects stdout and stderr.
// A run longer than timeoutSeconds is killed (timedOut is then set).
inline RunResult Run(const std::vector<std::string>& args, const std::string& stdinText = "",
                     double timeoutSeconds = 120.0, const std::string& program = ProgramPath()) {
  RunResult r;
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return r;
  std::vector<char*> argv = detail::Argv(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  signal(SIGPIPE, SIG_IGN);
  if (!stdinText.empty()) {
    size_t done = 0;
    while (done < stdinText.size()) {
      const ssize_t n = write(in[1], stdinText.data() + done, stdinText.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  close(in[1]);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(int64_t(timeoutSeconds * 1000));
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      r.timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  return r;
}

// Starts brenn in the background with stdout and stderr sent to /dev/null.
inline pid_t Start(const std::vector<std::string>& args, const std::string& program = ProgramPath()) {
  std::vector<char*> argv = detail::Argv(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// A scratch directory, removed with everything in it.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "brenn-cli-XXXXXX").string();
    if (mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The document without its COMP_TIME and TOTAL_TIME lines (they hold wall
// times and differ from run to run).
inline std::string WithoutTimes(const std::string& document) {
  std::istringstream in(document);
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.rfind("<COMP_TIME", 0) == 0 || line.rfind("<TOTAL_TIME", 0) == 0) continue;
    out += line;
    out += '\n';
  }
  return out;
}

// Every FINGERPRINT document in a stream of concatenated documents.
inline std::vector<std::string> SplitDocuments(const std::string& text) {
  std::vector<std::string> docs;
  const std::string end = "</FINGERPRINT>\n";
  size_t start = 0;
  for (size_t at = text.find(end); at != std::string::npos; at = text.find(end, start)) {
    docs.push_back(text.substr(start, at + end.size() - start));
    start = at + end.size();
  }
  return docs;
}

// Interleaved audio as float samples in [-1, 1].
struct Audio {
  int rate = 0;
  int channels = 0;
  std::vector<float> samples;
  size_t Frames() const { return channels > 0 ? samples.size() / size_t(channels) : 0; }
};

// libsndfile, loaded once.
struct Sndfile {
  void* handle = nullptr;
  SNDFILE* (*open)(const char*, int, SF_INFO*) = nullptr;
  sf_count_t (*readf_float)(SNDFILE*, float*, sf_count_t) = nullptr;
  sf_count_t (*writef_float)(SNDFILE*, const float*, sf_count_t) = nullptr;
  sf_count_t (*writef_short)(SNDFILE*, const short*, sf_count_t) = nullptr;
  int (*command)(SNDFILE*, int, void*, int) = nullptr;
  int (*format_check)(const SF_INFO*) = nullptr;
  int (*close)(SNDFILE*) = nullptr;

  static const Sndfile& Get() {
    static const Sndfile api;
    return api;
  }

 private:
  Sndfile() {
    handle = dlopen("libsndfile.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    open = reinterpret_cast<decltype(open)>(dlsym(handle, "sf_open"));
    readf_float = reinterpret_cast<decltype(readf_float)>(dlsym(handle, "sf_readf_float"));
    writef_float = reinterpret_cast<decltype(writef_float)>(dlsym(handle, "sf_writef_float"));
    writef_short = reinterpret_cast<decltype(writef_short)>(dlsym(handle, "sf_writef_short"));
    command = reinterpret_cast<decltype(command)>(dlsym(handle, "sf_command"));
    format_check = reinterpret_cast<decltype(format_check)>(dlsym(handle, "sf_format_check"));
    close = reinterpret_cast<decltype(close)>(dlsym(handle, "sf_close"));
  }
};

// Reads a whole audio file (optionally only the first maxSeconds).
inline bool ReadAudio(const std::string& path, Audio* audio, double maxSeconds = 0) {
  const Sndfile& sf = Sndfile::Get();
  if (!sf.open) return false;
  SF_INFO info{};
  SNDFILE* f = sf.open(path.c_str(), SFM_READ, &info);
  if (!f) return false;
  sf_count_t frames = info.frames;
  if (maxSeconds > 0) frames = std::min<sf_count_t>(frames, sf_count_t(maxSeconds * info.samplerate));
  audio->rate = info.samplerate;
  audio->channels = info.channels;
  audio->samples.assign(size_t(frames) * size_t(info.channels), 0.0f);
  const sf_count_t got = sf.readf_float(f, audio->samples.data(), frames);
  audio->samples.resize(size_t(got) * size_t(info.channels));
  sf.close(f);
  return got > 0;
}

// True when the installed libsndfile can write this format (SF_FORMAT_* major | subtype).
inline bool CanWrite(int format, int channels = 2, int rate = 44100) {
  const Sndfile& sf = Sndfile::Get();
  SF_INFO info{};
  info.format = format;
  info.channels = channels;
  info.samplerate = rate;
  return sf.format_check && sf.format_check(&info) != 0;
}

// Writes audio in the given format; false when libsndfile refuses it.
inline bool WriteAudio(const std::string& path, const Audio& audio, int format) {
  const Sndfile& sf = Sndfile::Get();
  if (!sf.open) return false;
  SF_INFO info{};
  info.format = format;
  info.channels = audio.channels;
  info.samplerate = audio.rate;
  SNDFILE* f = sf.open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const sf_count_t frames = sf_count_t(audio.Frames());
  const bool ok = sf.writef_float(f, audio.samples.data(), frames) == frames;
  return sf.close(f) == 0 && ok;
}

// The audio rounded to 16-bit integers (clipped to the 16-bit range).
inline std::vector<int16_t> ToPcm16(const Audio& audio) {
  std::vector<int16_t> pcm(audio.samples.size());
  for (size_t i = 0; i < pcm.size(); ++i) {
    const double v = std::nearbyint(double(audio.samples[i]) * 32768.0);
    pcm[i] = int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
  }
  return pcm;
}

// Writes 16-bit samples in the given format: libsndfile widens them to the
// top bits of 24 and 32-bit integers, and float formats get s / 32768, so
// every lossless format of 16 bits or more carries the very same samples.
inline bool WritePcm16(const std::string& path, const std::vector<int16_t>& pcm, int rate,
                       int channels, int format) {
  const Sndfile& sf = Sndfile::Get();
  if (!sf.open) return false;
  SF_INFO info{};
  info.format = format;
  info.channels = channels;
  info.samplerate = rate;
  SNDFILE* f = sf.open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  const sf_count_t frames = sf_count_t(pcm.size() / size_t(channels));
  bool ok;
  const int subtype = format & SF_FORMAT_SUBMASK;
  if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
    // libsndfile would store the integers unscaled in a float file.
    std::vector<float> scaled(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i) scaled[i] = float(pcm[i]) / 32768.0f;
    ok = sf.writef_float(f, scaled.data(), frames) == frames;
  } else {
    ok = sf.writef_short(f, pcm.data(), frames) == frames;
  }
  return sf.close(f) == 0 && ok;
}

}  // namespace cli
