// Scale of the fingerprint library: a synthetic library of many tracks of 3
// to 4 minutes (fingerprints drawn with the statistics of the shipped clips'
// fingerprints, tests/library/synthetic_tracks.h) with the shipped clips and
// their variants hidden among them. Measures building the library and its
// candidate index, brenn match of 10 s clips (wall time and peak memory of
// the process, which searches on one thread) and brenn duplicates over the
// whole library on every core, and checks what they find.
//
// usage: library_bench [--tracks N] [--dir DIR] [--jobs N] [--keep] [--reuse]
// (--reuse: measure again on the library a --keep run left in DIR)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/common/cores.h"
#include "host/library/library.h"
#include "tests/cli/fingerprint_fixture.h"
#include "tests/library/synthetic_tracks.h"

namespace fs = std::filesystem;
using namespace brenn;

namespace {

// Seconds of audio in one feature block: 8192 samples at 11025 Hz, about 0.743 s. It turns block
// counts into track lengths and is the tolerance for match offsets.
constexpr double kBlock = 64.0 * 128.0 / 11025.0;

// Uses the steady clock, so only differences between two calls mean anything and setting the
// system time doesn't disturb them.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Finished documents on their way from the generator threads to the one
// writer. The writer commits a track a transaction and is the slower side:
// without a bound the queue grew by gigabytes (6 GB at --jobs 4 within 95 s).
// Push waits while the queue is full, so the generators go no further ahead
// of the writer than the capacity.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

  // Waits for room; false (and item dropped) once Close was called.
  bool Push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    filled_.notify_one();
    return true;
  }

  // Waits for items and takes all of them; empty when closed and drained.
  std::vector<T> PopAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    filled_.wait(lock, [&] { return closed_ || !items_.empty(); });
    std::vector<T> out;
    out.swap(items_);
    room_.notify_all();
    return out;
  }

  // No more pushes: waiting pushers return false, PopAll returns what is left.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    room_.notify_all();
    filled_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mutex_;
  std::condition_variable room_, filled_;
  std::vector<T> items_;
  bool closed_ = false;
};

// Documents waiting for the writer, per generator thread.
constexpr size_t kQueuedPerThread = 4;

// The result of one child process. status stays -1 when no pipe could be made and is also -1 when
// a signal ended the program; maxRssKb is in kilobytes, as Linux reports it.
struct Run {
  int status = -1;
  double seconds = 0;
  long maxRssKb = 0;
  std::string out;
};

// Runs a program, collects stdout, its wall time and peak resident memory.
Run Execute(const std::vector<std::string>& args) {
  Run r;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return r;
  const double start = Now();
  const pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout becomes the pipe, while its stderr still goes where the bench's own does.
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv needs the null entry at the end of the list. It doesn't search PATH, so the first
    // argument has to be a path to the program.
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit leaves the copied stdio buffers unflushed, so the
    // parent's pending output isn't written twice; the parent sees status 127.
    _exit(127);
  }
  // While the parent held the write end open, the read loop below would never reach the end of the
  // output.
  close(pipeFds[1]);
  char buf[65536];
  ssize_t n;
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  // The output is read to its end before the wait; a child with more output than the pipe holds
  // would otherwise block and never exit.
  close(pipeFds[0]);
  int status = 0;
  struct rusage usage {};
  // wait4 gives the usage of this one child, so the peak memory of an earlier, larger run can't
  // show up here.
  wait4(pid, &status, 0, &usage);
  r.seconds = Now() - start;
  r.maxRssKb = usage.ru_maxrss;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The last argument must be the output path, since its existence decides whether ffmpeg runs at
// all.
bool Ffmpeg(const std::vector<std::string>& args) {
  if (fs::exists(args.back())) return true;  // made by an earlier run
  std::vector<std::string> all = {"/usr/bin/ffmpeg", "-y", "-v", "error"};
  all.insert(all.end(), args.begin(), args.end());
  return Execute(all).status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t tracks = 50000;
  int jobs = brenn::UsableCores();
  std::string dir = (fs::temp_directory_path() / "brenn-library-bench").string();
  bool keep = false, reuse = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tracks" && i + 1 < argc) tracks = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    else if (a == "--jobs" && i + 1 < argc) jobs = std::atoi(argv[++i]);
    else if (a == "--keep") keep = true;
    else if (a == "--reuse") reuse = keep = true;
    else {
      std::fprintf(stderr, "usage: library_bench [--tracks N] [--dir DIR] [--jobs N] [--keep]\n");
      return 2;
    }
  }
  const std::string brenn = BRENN_CLI_PATH;
  const std::string db = dir + "/library.sqlite";
  reuse = reuse && fs::exists(db) && fs::exists(db + ".candidates");
  if (!reuse) fs::remove_all(dir);
  fs::create_directories(dir + "/real");

  // The real recordings and their variants.
  struct Hidden {
    std::string path, source;
    double start;
    bool clip;  // a 10 s excerpt to match; else a full copy, a duplicate of its source
  };
  std::vector<Hidden> hidden;
  std::vector<std::string> realFiles;
  for (const char* name : {"orchestral-theme-20s", "piano-greensleeves-12s", "electronic-dance-12s",
                           "speech-synthetic-12s"}) {
    const std::string src = dir + "/real/" + name + ".wav";
    Ffmpeg({"-i", std::string(BRENN_SAMPLES_DIR) + "/" + name + ".ogg", src});
    realFiles.push_back(src);
    const std::string base = dir + "/real/" + name;
    const std::vector<std::pair<std::string, std::vector<std::string>>> copies = {
        {".64k.mp3", {"-b:a", "64k"}},   {".192k.mp3", {"-b:a", "192k"}}, {".q2.ogg", {"-c:a", "libvorbis", "-q:a", "2"}},
        {".minus12.wav", {"-af", "volume=-12dB"}}, {".plus6.wav", {"-af", "volume=6dB"}},
        {".22050.flac", {"-ar", "22050"}}, {".cut.wav", {"-ss", "1.7"}}};
    for (const auto& [suffix, args] : copies) {
      std::vector<std::string> all = {"-i", src};
      all.insert(all.end(), args.begin(), args.end());
      all.push_back(base + suffix);
      Ffmpeg(all);
      realFiles.push_back(base + suffix);
      hidden.push_back({fs::absolute(base + suffix).string(), fs::absolute(src).string(), 0, false});
    }
    for (double start : {1.3, std::string(name).find("20s") != std::string::npos ? 8.9 : 1.9}) {
      const std::string clip = base + ".excerpt" + std::to_string(int(start * 10)) + ".mp3";
      Ffmpeg({"-ss", std::to_string(start), "-t", "10", "-i", src, "-b:a", "128k", clip});
      hidden.push_back({clip, fs::absolute(src).string(), start, true});
    }
  }

  Library library;
  std::string error;
  if (reuse) {
    if (!library.Open(db, Library::Mode::kRead, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    size_t count = 0;
    library.TrackCount(&count, &error);
    std::printf("measuring the library of %zu tracks in %s again\n", count, dir.c_str());
  }
  // Builds the library: the real recordings first (their fingerprints give the
  // statistics), then the synthetic tracks, the real copies and the candidate index.
  auto build = [&]() -> bool {
    // Statistics of the real fingerprints, from a library of the recordings.
    if (!library.Open(db, Library::Mode::kWrite, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    IndexOptions indexOptions;
    indexOptions.jobs = jobs;
    IndexSummary summary;
    std::vector<std::string> firstFiles;
    for (const std::string& f : realFiles)
      if (f.find(".wav") != std::string::npos && f.find('.') == f.rfind('.')) firstFiles.push_back(f);
    if (!library.IndexFiles(BRENN_MODULE_PATH, firstFiles, indexOptions, [](const IndexEvent&) {}, &summary, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    std::vector<std::vector<FeatureBlock>> real;
    std::vector<TrackRow> rows;
    library.Tracks(&rows, &error);
    for (const TrackRow& row : rows) {
      real.emplace_back();
      library.TrackBlocks(row.id, &real.back(), &error);
    }
    const synthetic::BlockStatistics stats = synthetic::Learn(real);

    // The synthetic tracks: made on every core but the writer's, committed by
    // one writer, a bounded queue between them.
    std::printf("library of %zu synthetic tracks and %zu real files, %d threads\n", tracks, realFiles.size(), jobs);
    double t0 = Now();
    const int makers = std::max(1, jobs - 1);
    BoundedQueue<std::pair<TrackFacts, std::string>> ready(kQueuedPerThread * size_t(makers));
    std::atomic<size_t> next{0};
    auto maker = [&](int seed) {
      std::mt19937_64 random(uint64_t(seed) * 7919 + 1);
      for (size_t k = next++; k < tracks; k = next++) {
        const size_t blocks = 242 + size_t(random() % 82);
        TrackFacts facts;
        char name[64];
        std::snprintf(name, sizeof name, "/synthetic/%03zu/track-%06zu.flac", k / 1000, k);
        facts.path = dir + name;
        facts.size = 1;
        facts.format = "synthetic";
        facts.inputRate = facts.rate = 44100;
        facts.channels = 2;
        facts.durationS = double(blocks) * kBlock;
        std::string doc = fixture::Document(synthetic::Track(stats, blocks, random));
        if (!ready.Push({std::move(facts), std::move(doc)})) return;  // the writer failed
      }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < makers; ++t) pool.emplace_back(maker, t);
    size_t stored = 0;
    bool failed = false;
    while (stored < tracks && !failed) {
      for (const auto& [facts, doc] : ready.PopAll()) {
        if (!library.AddDocument(facts, doc, TrackSummaryColumns(), &error)) {
          std::fprintf(stderr, "%s\n", error.c_str());
          failed = true;
          break;
        }
        ++stored;
      }
    }
    ready.Close();
    for (std::thread& t : pool) t.join();
    if (failed) return false;
    struct rusage self {};
    getrusage(RUSAGE_SELF, &self);
    std::printf("stored %zu synthetic tracks in %.1f s (one transaction each), peak memory %.0f MB\n", stored,
                Now() - t0, double(self.ru_maxrss) / 1024.0);

    // The real copies, through the index command's path.
    if (!library.IndexFiles(BRENN_MODULE_PATH, realFiles, indexOptions, [](const IndexEvent&) {}, &summary, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    t0 = Now();
    if (!library.RebuildCandidates(jobs, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
    std::printf("candidate index built in %.1f s\n", Now() - t0);
    return true;
  };
  if (!reuse && !build()) return 1;
  size_t total = 0;
  library.TrackCount(&total, &error);
  const double dbBytes = double(fs::file_size(db)) + (fs::exists(db + "-wal") ? double(fs::file_size(db + "-wal")) : 0);
  const double indexBytes = double(fs::file_size(db + ".candidates"));
  std::printf("database %.1f MB (%.1f kB per track), candidate index %.1f MB (%.1f kB per track), %zu tracks\n",
              dbBytes / 1e6, dbBytes / 1e3 / double(total), indexBytes / 1e6, indexBytes / 1e3 / double(total), total);

  // brenn match, one clip per run.
  size_t right = 0, clips = 0, falseMatches = 0;
  double worst = 0, sum = 0, highestOther = 0;
  long worstRss = 0;
  for (const Hidden& h : hidden) {
    if (!h.clip) continue;
    const Run r = Execute({brenn, "match", "--db", db, "--format", "json", h.path});
    ++clips;
    sum += r.seconds;
    worst = std::max(worst, r.seconds);
    worstRss = std::max(worstRss, r.maxRssKb);
    if (r.status != 0) continue;
    const nlohmann::json a = nlohmann::json::parse(r.out)[0];
    const auto& m = a["matches"];
    // The recording a library path holds (a copy, or the recording itself).
    auto recordingOf = [&](const std::string& path) {
      for (const Hidden& o : hidden)
        if (o.path == path) return o.source;
      return path;
    };
    // The best track is the recording or a copy of it; trimmed copies start later.
    bool ok = !m.empty() && recordingOf(m[0]["path"]) == h.source && m[0]["match"].get<bool>();
    if (ok) {
      const std::string best = m[0]["path"];
      const double shift = best.find(".cut.") != std::string::npos ? 1.7 : 0.0;
      ok = std::fabs(m[0]["offset_s"].get<double>() - (h.start - shift)) <= kBlock;
    }
    if (ok) ++right;
    else std::printf("  missed: %s (best %s)\n", h.path.c_str(), m.empty() ? "none" : m[0].dump().c_str());
    for (size_t k = 0; k < m.size(); ++k) {
      if (recordingOf(m[k]["path"]) == h.source) continue;
      if (m[k]["match"].get<bool>()) ++falseMatches;
      highestOther = std::max(highestOther, m[k]["similarity"].get<double>());
    }
  }
  std::printf("match of a 10 s clip: %zu of %zu at rank 1 with the offset within one block, %zu false matches"
              " (highest score of another recording %.3f); %.3f s on average, %.3f s at most, peak memory %.0f MB\n",
              right, clips, falseMatches, highestOther, sum / double(clips), worst, double(worstRss) / 1024.0);
  std::fflush(stdout);

  // brenn duplicates over the whole library.
  const Run d = Execute({brenn, "duplicates", "--db", db, "--format", "json", "-j", std::to_string(jobs)});
  std::map<std::string, std::string> sourceOf;
  for (const Hidden& h : hidden)
    if (!h.clip) sourceOf[h.path] = h.source;
  size_t mixed = 0, foreign = 0, groups = 0, found = 0;
  if (d.status == 0) {
    for (const auto& g : nlohmann::json::parse(d.out)) {
      ++groups;
      std::set<std::string> sources;
      for (const auto& p : g["paths"]) {
        const std::string path = p.get<std::string>();
        auto it = sourceOf.find(path);
        if (it != sourceOf.end()) {
          sources.insert(it->second);
          ++found;
        } else if (std::find(realFiles.begin(), realFiles.end(), path) == realFiles.end() &&
                   path.find("/real/") == std::string::npos) {
          ++foreign;
        } else {
          sources.insert(path);
        }
      }
      if (sources.size() > 1) ++mixed;
    }
  }
  std::printf("duplicates: %.1f s on %d threads, peak memory %.0f MB; %zu groups, %zu of %zu copies grouped,"
              " %zu groups mixing recordings, %zu synthetic tracks grouped\n",
              d.seconds, jobs, double(d.maxRssKb) / 1024.0, groups, found, sourceOf.size(), mixed, foreign);
  if (!keep) fs::remove_all(dir);
  return 0;
}
