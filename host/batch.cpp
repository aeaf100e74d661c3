#include "host/batch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "host/audio/audio_input.h"
#include "host/audio/reasons.h"
#include "host/common/cores.h"
#include "host/common/parallel_for.h"
#include "host/document/block_table.h"
#include "host/progress.h"

namespace brenn {

namespace fs = std::filesystem;

namespace {

// Temporary documents being written, one slot per worker, so that a signal
// can remove them before the program dies.
constexpr int kMaxTempSlots = 256;
// Fixed arrays rather than strings, because the signal handler may neither allocate nor take a
// lock. Each worker writes only its own slot.
char g_tempPath[kMaxTempSlots][4096];
volatile sig_atomic_t g_tempActive[kMaxTempSlots];

// Set by the first signal: no new input is started. Lock-free, so that the
// handler may set it and every worker read it.
std::atomic<bool> g_stopBatch{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The first signal stops the batch; a second one removes the temporary
// documents and ends the program at once.
extern "C" void StopBatchOrDie(int sig) {
  if (!g_stopBatch.exchange(true)) return;
  for (int i = 0; i < kMaxTempSlots; ++i)
    if (g_tempActive[i]) unlink(g_tempPath[i]);
  signal(sig, SIG_DFL);
  raise(sig);
}

void InstallStopHandlers() {
  g_stopBatch = false;
  struct sigaction sa {};
  sa.sa_handler = StopBatchOrDie;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

// The marker of an input that failed: OUTPUT.failed, holding the input's
// size and modification time on its first line and the reason on its second.
std::string FailureMarker(const std::string& output) { return output + ".failed"; }

std::string FileStamp(const struct stat& st) {
  return std::to_string(int64_t(st.st_size)) + " " +
         std::to_string(int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}

// True, with the reason recorded then, when input failed before and is
// unchanged since (the same size and modification time).
bool FailedBefore(const std::string& input, const std::string& output, std::string* reason) {
  struct stat st {};
  std::FILE* f = stat(input.c_str(), &st) == 0 ? std::fopen(FailureMarker(output).c_str(), "rb") : nullptr;
  if (!f) return false;
  char text[4096];
  const size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  const std::string marker(text, n), stamp = FileStamp(st) + "\n";
  if (marker.compare(0, stamp.size(), stamp) != 0) return false;
  *reason = marker.substr(stamp.size());
  while (!reason->empty() && reason->back() == '\n') reason->pop_back();
  return true;
}

// Records (failed) or clears the marker of one input; a marker that cannot
// be written only costs the rerun a second try.
void MarkFailure(const std::string& input, const std::string& output, bool failed, const std::string& reason) {
  struct stat st {};
  if (!failed || stat(input.c_str(), &st) != 0) {
    unlink(FailureMarker(output).c_str());
    return;
  }
  std::error_code ec;
  fs::create_directories(fs::path(output).parent_path(), ec);
  if (std::FILE* f = std::fopen(FailureMarker(output).c_str(), "wb")) {
    std::fprintf(f, "%s\n%s\n", FileStamp(st).c_str(), reason.c_str());
    std::fclose(f);
  }
}

// The cast matters: tolower is undefined for negative values, which a plain char holds for bytes
// above 127 in UTF-8 names.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// write may take only part of the text, so the loop goes on from what was accepted. An interrupted
// call is retried; a return of 0 counts as failure, as retrying it could loop forever.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Writes text under a temporary name beside target and renames it into
// place, so target is either absent, the old file or the whole new one.
bool WriteFileAtomically(const std::string& target, const std::string& text, int slot,
                         std::string* error) {
  const fs::path path(target);
  std::error_code ec;
  // The error code is ignored here and the directory test below decides, so it does no harm when
  // another worker creates the same directory at the same moment.
  fs::create_directories(path.parent_path(), ec);
  if (!fs::is_directory(path.parent_path(), ec)) {
    *error = "cannot create the directory " + path.parent_path().string();
    return false;
  }
  // The name is cut so that the suffix still fits a file name of 255 bytes.
  const std::string temp = (path.parent_path() / ("." + path.filename().string().substr(0, 200) + ".tmp-" +
                                                  std::to_string(getpid()) + "-" +
                                                  std::to_string(slot)))
                               .string();
  // The slot must hold the path and its terminating zero, so at most 4095 bytes pass.
  if (temp.size() >= sizeof g_tempPath[0]) {
    *error = "output path too long: " + target;
    return false;
  }
  // The path is stored before the flag is set and the file is created, so a signal finds a
  // complete name for whatever exists on disk.
  std::memcpy(g_tempPath[slot], temp.c_str(), temp.size() + 1);
  g_tempActive[slot] = 1;
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0;
  if (ok) {
    // The data is forced to disk before the rename; otherwise a system crash could leave the final
    // name on an incomplete file.
    ok = WriteAll(fd, text) && fsync(fd) == 0;
    // close stands first so that the descriptor is released even when the write has failed.
    ok = close(fd) == 0 && ok;
  }
  if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    *error = "cannot write " + target + ": " + std::strerror(errno);
    unlink(temp.c_str());
  }
  // Cleared only after the rename or the unlink. A signal in between merely tries to unlink a name
  // that is already gone.
  g_tempActive[slot] = 0;
  return ok;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

struct Result {
  bool done = false;
  bool ok = false;
  bool upToDate = false;     // left out by --skip-existing
  bool failedBefore = false;  // left out: it failed before, unchanged since (error: the reason then)
  bool notStarted = false;    // left out: a signal stopped the batch first
  bool inputFailed = false;   // the input itself could not be fingerprinted
  FingerprintOutcome outcome;
  std::string error;
};

// What the batch did, for its summary line.
struct BatchTally {
  size_t fingerprinted = 0, failed = 0, upToDate = 0, failedBefore = 0, notStarted = 0, clippedFiles = 0;
};

}  // namespace

// Purely lexical: every part of the path is checked and links on disk are not resolved. "a/b.wav"
// passes; "../b.wav", "/b.wav" and "a/" (whose last part is empty) do not.
bool StaysInside(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute() || relative.has_root_name()) return false;
  for (const fs::path& part : relative)
    if (part == ".." || part == "." || part.empty()) return false;
  return true;
}

namespace {

// libsndfile's formats, then those FFmpeg decodes (containers of audio, and
// video files for their audio track).
const char* const kExtensions[] = {
    ".wav", ".wave", ".aif", ".aiff", ".aifc", ".flac", ".ogg", ".oga", ".opus", ".mp3", ".caf", ".w64",
    ".rf64", ".au", ".snd", ".m4a", ".m4b", ".mp4", ".aac", ".alac", ".wv", ".wma", ".asf", ".ape", ".mka",
    ".webm", ".mkv", ".mov", ".avi", ".3gp", ".ac3", ".eac3", ".dts", ".tta", ".tak", ".mpc", ".mp2", ".spx",
    ".amr", ".dsf", ".dff"};

// The name an argument gives the first folder of its outputs.
std::string ArgumentName(const std::string& arg) {
  fs::path p = fs::path(arg).lexically_normal();
  std::string name = p.filename().string();
  if (name.empty()) name = p.parent_path().filename().string();  // "music/"
  // "." and ".." name nothing useful, so the real directory's name is looked up. For "/" even that
  // is empty, and the result is "root".
  if (name.empty() || name == "." || name == "..") {
    std::error_code ec;
    name = fs::weakly_canonical(fs::absolute(arg, ec), ec).filename().string();
  }
  return name.empty() ? "root" : name;
}

// Identifies a directory whatever path or link led to it. Inode numbers are unique only within one
// device, so both fields take part in the ordering.
struct RealDirectory {
  dev_t device;
  ino_t inode;
  bool operator<(const RealDirectory& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
};

struct Walk {
  ScanReport* report;
  const WalkFilter* filter;
  std::map<RealDirectory, std::string> seen;  // every real directory walked, by where it was first met
  std::vector<BatchInput>* found;

  void Directory(const fs::path& dir, const std::string& relative, std::vector<RealDirectory>* ancestors) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) report->notes.push_back(dir.string() + ": cannot read the directory: " + ec.message());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const fs::path path = dir / name;
      const std::string rel = relative.empty() ? name : relative + "/" + name;
      if (name[0] == '.') {
        ++report->skipped["hidden"];
        continue;
      }
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) {
        ++report->skipped[lstat(path.c_str(), &st) == 0 ? "broken link" : "unreadable"];
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        const RealDirectory real{st.st_dev, st.st_ino};
        if (std::find_if(ancestors->begin(), ancestors->end(), [&](const RealDirectory& a) {
              return !(a < real) && !(real < a);
            }) != ancestors->end()) {
          report->notes.push_back(path.string() + ": a link back to a directory above it, not followed");
          continue;
        }
        const auto first = seen.emplace(real, path.string());
        if (!first.second) {
          report->notes.push_back(path.string() + ": the same directory as " + first.first->second +
                                  ", scanned once");
          continue;
        }
        ancestors->push_back(real);
        Directory(path, rel, ancestors);
        ancestors->pop_back();
      } else if (!S_ISREG(st.st_mode)) {
        ++report->skipped["not a regular file"];
      } else if (!filter->wanted(name)) {
        ++report->skipped[filter->unwanted];
      } else {
        found->push_back({path.string(), rel});
      }
    }
  }
};

// A listed path as a relative name: without a leading "/", "." or ".." parts.
std::string ListedName(const std::string& path) {
  std::string out;
  for (const fs::path& part : fs::path(path).lexically_normal().relative_path()) {
    const std::string p = part.string();
    if (p.empty() || p == "." || p == "..") continue;
    out += (out.empty() ? "" : "/") + p;
  }
  return out.empty() ? fs::path(path).filename().string() : out;
}

}  // namespace

// Looks at the name only and ignores case; the file is not opened. Used for files found in
// directories, not for files named as arguments.
bool HasAudioExtension(const std::string& name) {
  const std::string ext = Lower(fs::path(name).extension().string());
  for (const char* e : kExtensions)
    if (ext == e) return true;
  return false;
}

std::string AudioExtensionsText() {
  std::string text;
  for (const char* e : kExtensions) text += (text.empty() ? "" : " ") + std::string(e);
  return text;
}

void CollectInputs(const std::vector<std::string>& arguments, bool listed, std::vector<BatchInput>* inputs,
                   ScanReport* report, const WalkFilter& filter) {
  std::vector<std::string> directories;
  for (const std::string& arg : arguments) {
    std::error_code ec;
    if (fs::is_directory(arg, ec)) directories.push_back(arg);
  }
  // Each directory argument's own name, made unique when two share it.
  std::map<std::string, std::string> prefix;
  if (directories.size() > 1) {
    std::map<std::string, int> uses;
    for (const std::string& d : directories) {
      if (prefix.count(d)) continue;
      std::string name = ArgumentName(d);
      const int n = ++uses[name];
      if (n > 1) name += "-" + std::to_string(n);
      prefix[d] = name;
    }
  }
  Walk walk{report, &filter, {}, nullptr};
  for (const std::string& arg : arguments) {
    std::error_code ec;
    if (!fs::is_directory(arg, ec)) {
      inputs->push_back({arg, listed ? ListedName(arg) : fs::path(arg).filename().string()});
      continue;
    }
    struct stat st {};
    stat(arg.c_str(), &st);
    const RealDirectory real{st.st_dev, st.st_ino};
    const auto first = walk.seen.emplace(real, arg);
    if (!first.second) {
      report->notes.push_back(arg + ": the same directory as " + first.first->second + ", scanned once");
      continue;
    }
    std::vector<BatchInput> found;
    walk.found = &found;
    std::vector<RealDirectory> ancestors{real};
    walk.Directory(fs::path(arg), prefix.count(arg) ? prefix[arg] : std::string(), &ancestors);
    std::sort(found.begin(), found.end(),
              [](const BatchInput& a, const BatchInput& b) { return a.relative < b.relative; });
    if (found.empty()) report->emptyDirectories.push_back(arg);
    inputs->insert(inputs->end(), found.begin(), found.end());
  }
}

void CollectInputs(const std::vector<std::string>& arguments, std::vector<BatchInput>* inputs,
                   std::vector<std::string>* emptyDirectories) {
  ScanReport report;
  CollectInputs(arguments, false, inputs, &report);
  *emptyDirectories = report.emptyDirectories;
}

bool ReadFileList(const std::string& source, bool nul, std::vector<std::string>* paths, std::string* error) {
  std::string text;
  if (source == "-") {
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) text.append(buffer, n);
    if (std::ferror(stdin)) {
      *error = "cannot read the list from standard input";
      return false;
    }
  } else {
    FILE* f = std::fopen(source.c_str(), "rb");
    if (!f) {
      *error = source + ": cannot read the list: " + std::strerror(errno);
      return false;
    }
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  const char separator = nul ? '\0' : '\n';
  size_t start = 0;
  size_t lineNumber = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    ++lineNumber;
    // No file name holds a NUL byte: taken as it is, the name would end
    // there and name another file.
    if (!nul && entry.find('\0') != std::string::npos) {
      *error = (source == "-" ? std::string("the list on standard input") : source) + ": line " +
               std::to_string(lineNumber) + " holds a NUL byte, which no file name can hold (a list separated by NUL "
               "bytes takes -0)";
      return false;
    }
    if (!nul && !entry.empty() && entry.back() == '\r') entry.pop_back();
    if (!entry.empty()) paths->push_back(entry);
    start = end + 1;
  }
  return true;
}

// The result runs parallel to inputs. "x/a.wav" becomes "x/a.json", but if "x/a.flac" is there
// too, both keep their extension: "x/a.wav.json" and "x/a.flac.json". Names that still collide,
// from equal relative names, are left for RunBatch to refuse.
std::vector<std::string> OutputPaths(const std::vector<BatchInput>& inputs,
                                     const BatchOptions& options) {
  const std::string suffix = options.format == OutputFormat::kJsonl ? ".json" : ".xml";
  const fs::path dir(options.outputDirectory);
  std::vector<std::string> paths;
  std::map<std::string, int> uses;
  for (const BatchInput& in : inputs) {
    paths.push_back((dir / fs::path(in.relative).replace_extension(suffix)).string());
    ++uses[paths.back()];
  }
  for (size_t i = 0; i < inputs.size(); ++i)
    if (uses[paths[i]] > 1) paths[i] = (dir / (inputs[i].relative + suffix)).string();
  return paths;
}

std::string JsonLine(const std::string& path, const FingerprintOutcome& outcome) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["path"] = path;
  o["sample_rate"] = outcome.inputRate;
  o["channels"] = outcome.channels;
  o["duration_s"] = std::strtod(FloatText(outcome.DurationSeconds()).c_str(), nullptr);
  o["blocks"] = outcome.blocks;
  o["clipped_samples"] = outcome.clippedSamples;
  o["document"] = outcome.document;
  return JsonText(o);
}

namespace {

// The error line of a failed input: the plain reason, and with verbose a
// second line with the decoders' own words.
void ReportFailure(const BatchOptions& options, const std::string& path, const std::string& reason,
                   Progress* progress) {
  std::string plain, detail;
  SplitReason(reason, &plain, &detail);
  progress->Error(options.name + ": " + path + ": " + plain);
  if (options.verbose && !detail.empty())
    progress->Error(options.name + ": " + path + ": the decoders said: " + detail);
}

// Prints what came of input i (and its document, when it goes to stdout).
void Deliver(const BatchOptions& options, const std::vector<BatchInput>& inputs,
             const std::vector<std::string>& outputs, size_t i, const Result& r, Progress* progress,
             BatchTally* tally) {
  const bool toFiles = !options.outputDirectory.empty();
  const std::string& path = inputs[i].path;
  if (r.notStarted) {
    ++tally->notStarted;
  } else if (r.upToDate) {
    ++tally->upToDate;
  } else if (r.failedBefore) {
    ++tally->failedBefore;
    std::string plain, detail;
    SplitReason(r.error, &plain, &detail);
    progress->Note(options.name + ": " + path + ": skipped: failed before (" + plain + ")");
  } else if (!r.ok) {
    ++tally->failed;
    ReportFailure(options, path, r.error, progress);
    if (!toFiles && options.format == OutputFormat::kJsonl) {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      o["path"] = path;
      o["error"] = r.error;
      const std::string line = JsonText(o) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
    }
  } else {
    ++tally->fingerprinted;
    const FingerprintOutcome& o = r.outcome;
    if (o.clippedSamples > 0) ++tally->clippedFiles;
    if (!o.conversion.empty()) progress->Note(options.name + ": " + path + ": " + o.conversion);
    if (!progress->ShowsBar())
      progress->Note(options.name + ": [" + std::to_string(i + 1) + "/" + std::to_string(inputs.size()) + "] " +
                     path + ": " + Seconds(o.DurationSeconds()) + ", " + std::to_string(o.blocks) + " blocks" +
                     (toFiles ? " -> " + outputs[i] : std::string()));
    if (!toFiles) {
      const std::string text = options.format == OutputFormat::kJsonl ? JsonLine(path, o) + "\n" : o.document;
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
  }
}

// The summary line; an interrupted run also says how to go on.
std::string Summary(const BatchOptions& options, const BatchTally& t, bool interrupted) {
  std::string summary = options.name + ": " + (interrupted ? "interrupted: " : "") +
                        std::to_string(t.fingerprinted) + " fingerprinted, " + std::to_string(t.failed) + " failed";
  if (t.notStarted > 0) summary += ", " + std::to_string(t.notStarted) + " not started";
  if (t.upToDate > 0) summary += ", " + std::to_string(t.upToDate) + " skipped: output up to date";
  if (t.failedBefore > 0)
    summary += ", " + std::to_string(t.failedBefore) + " skipped: failed before (--retry-failed tries them again)";
  for (const auto& [reason, n] : options.skipped) summary += ", " + std::to_string(n) + " skipped: " + reason;
  if (interrupted)
    summary += options.outputDirectory.empty()
                   ? "; the documents of the files done are on standard output (with -o DIR a rerun "
                     "with --skip-existing goes on where it stopped)"
                   : "; rerun with --skip-existing to go on where it stopped";
  return summary;
}

}  // namespace

int RunBatch(const ModuleHost& host, const std::vector<BatchInput>& inputs,
             const BatchOptions& options) {
  const size_t count = inputs.size();
  const bool toFiles = !options.outputDirectory.empty();
  const std::vector<std::string> outputs = toFiles ? OutputPaths(inputs, options)
                                                   : std::vector<std::string>();
  const int jobs = int(std::clamp<size_t>(size_t(std::max(options.jobs, 1)), 1,
                                          std::min<size_t>(count, kMaxTempSlots)));

  double totalAudio = 0.0;
  Progress progress(options.quiet, count, 0.0);
  if (progress.ShowsBar()) {
    for (const BatchInput& in : inputs) totalAudio += ProbeDurationSeconds(in.path);
    progress = Progress(options.quiet, count, totalAudio);
  }
  InstallStopHandlers();

  std::vector<Result> results(count);
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::atomic<uint64_t> audioMicroseconds{0};
  FingerprintOptions fpOptions = options.fingerprint;
  fpOptions.audioMicroseconds = &audioMicroseconds;
  // Each worker decodes on a second thread only while there are cores to
  // spare; with a worker on every core that thread would only take turns
  // with the workers.
  fpOptions.readAhead = options.fingerprint.readAhead && jobs < UsableCores();

  // Inputs whose output name is still taken (the same file name from two
  // arguments) fail rather than overwrite each other.
  std::vector<std::string> claimedBy(count);
  if (toFiles) {
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < count; ++i) {
      const auto taken = first.emplace(outputs[i], i);
      if (!taken.second) claimedBy[i] = inputs[taken.first->second].path;
    }
  }

  // --skip-existing: an output newer than its input is done already.
  std::vector<char> upToDate(count, 0);
  if (toFiles && options.skipExisting) {
    for (size_t i = 0; i < count; ++i) {
      struct stat in {}, out {};
      if (stat(inputs[i].path.c_str(), &in) == 0 && stat(outputs[i].c_str(), &out) == 0 &&
          (out.st_mtim.tv_sec > in.st_mtim.tv_sec ||
           (out.st_mtim.tv_sec == in.st_mtim.tv_sec && out.st_mtim.tv_nsec > in.st_mtim.tv_nsec)))
        upToDate[i] = 1;
    }
  }

  // The longest files first (by size, as a guess at their length), so that
  // no worker is left with a long file when the others have finished; the
  // documents still go out in the order of the inputs.
  std::vector<size_t> order(count);
  for (size_t i = 0; i < count; ++i) order[i] = i;
  if (jobs > 1) {
    std::vector<uint64_t> bytes(count, 0);
    for (size_t i = 0; i < count; ++i) {
      struct stat st {};
      if (stat(inputs[i].path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) bytes[i] = uint64_t(st.st_size);
    }
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return bytes[a] > bytes[b]; });
  }

  auto worker = [&](int slot) {
    for (size_t n = next++; n < count; n = next++) {
      const size_t i = order[n];
      Result r;
      if (g_stopBatch) {
        r.notStarted = true;
      } else if (upToDate[i]) {
        r.ok = r.upToDate = true;
      } else if (!claimedBy[i].empty()) {
        r.error = "the output " + outputs[i] + " is already written for " + claimedBy[i];
      } else if (toFiles && !options.retryFailed && FailedBefore(inputs[i].path, outputs[i], &r.error)) {
        r.failedBefore = true;
      } else {
        r.ok = FingerprintAudioFile(host, inputs[i].path, fpOptions, &r.outcome, &r.error);
        r.inputFailed = !r.ok;
      }
      r.outcome.fingerprint = Fingerprint();  // only the document and its block count go out
      if (r.ok && toFiles && !StaysInside(fs::path(inputs[i].relative))) {
        r.ok = false;
        r.error = "its output would not lie inside " + options.outputDirectory;
      }
      if (r.ok && toFiles && !r.upToDate) {
        const std::string text = options.format == OutputFormat::kJsonl
                                     ? JsonLine(inputs[i].path, r.outcome) + "\n"
                                     : r.outcome.document;
        r.ok = WriteFileAtomically(outputs[i], text, slot, &r.error);
      }
      if (toFiles && (r.inputFailed || (r.ok && !r.upToDate)))
        MarkFailure(inputs[i].path, outputs[i], r.inputFailed, r.error);
      r.done = true;
      {
        std::lock_guard<std::mutex> lock(mutex);
        results[i] = std::move(r);
      }
      ++finished;
      changed.notify_all();
    }
  };
  // One worker loop per thread; a thread the system refuses leaves its
  // share to the others.
  BackgroundFor threads(size_t(jobs), jobs, [&](size_t, int slot) { worker(slot); });

  BatchTally tally;
  for (size_t i = 0; i < count; ++i) {
    Result r;
    {
      std::unique_lock<std::mutex> lock(mutex);
      while (!results[i].done) {
        changed.wait_for(lock, std::chrono::milliseconds(200));
        if (progress.ShowsBar()) progress.Update(finished, double(audioMicroseconds) / 1e6);
      }
      r = std::move(results[i]);
      results[i] = Result();
    }
    Deliver(options, inputs, outputs, i, r, &progress, &tally);
    progress.Update(finished, double(audioMicroseconds) / 1e6);
  }
  threads.Wait();
  progress.Finish();
  if (!toFiles && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
    std::fprintf(stderr, "%s: cannot write to standard output: %s\n", options.name.c_str(), std::strerror(errno));
    return 1;
  }
  const bool interrupted = g_stopBatch;
  if (interrupted)
    progress.Error(Summary(options, tally, true));  // also with -q: how to go on
  else
    progress.Note(Summary(options, tally, false));
  if (options.verbose && tally.clippedFiles > 0)
    progress.Note(options.name + ": " + std::to_string(tally.clippedFiles) +
                  (tally.clippedFiles == 1 ? " file had" : " files had") +
                  " samples clipped in the conversion to 16 bits");
  if (interrupted) return kInterruptedStatus;
  return tally.failed > 0 ? 1 : 0;
}

}  // namespace brenn
