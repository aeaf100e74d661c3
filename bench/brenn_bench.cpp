// The module against a peer fingerprinting library on the same PCM in memory,
// written in the same 4096-byte buffers, at 44100 Hz stereo and 11025 Hz mono:
// times real time of each and their ratio. Then the allocations and the peak
// heap of one module instance over a whole stream, and the batch of the
// whole-program runs (60 streams of 36 s) through the module alone, on one
// thread and on every core, with no file, decoder or process around it.
//
// The module is loaded with dlopen and used through its tables, as a host
// does. The peer (libchromaprint) is only measured: its fingerprints are
// fetched and dropped.
#include <chromaprint.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench/clips.h"
#include "host/common/cores.h"
#include "tests/support/module_host.h"

// Counting wrappers around the C library's allocator, armed only while one
// module instance is measured; the module's calls resolve to them too.
namespace {
bool gArmed = false;
uint64_t gAllocations = 0;
uint64_t gLive = 0;
uint64_t gPeak = 0;

void Count(void* p) {
  if (!gArmed || p == nullptr) return;
  ++gAllocations;
  gLive += malloc_usable_size(p);
  gPeak = std::max(gPeak, gLive);
}
void Uncount(void* p) {
  if (gArmed && p != nullptr) gLive -= malloc_usable_size(p);
}
}  // namespace

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* malloc(size_t size) {
  void* p = __libc_malloc(size);
  Count(p);
  return p;
}
void* calloc(size_t count, size_t size) {
  void* p = __libc_calloc(count, size);
  Count(p);
  return p;
}
void* realloc(void* old, size_t size) {
  Uncount(old);
  void* p = __libc_realloc(old, size);
  if (p == nullptr && old != nullptr && size != 0) {
    Count(old);  // a failed realloc keeps the old block (a size of 0 frees it)
    --gAllocations;
  }
  Count(p);
  return p;
}
void free(void* p) {
  Uncount(p);
  __libc_free(p);
}
}

namespace {

constexpr uint32_t kChunkBytes = 4096;
constexpr double kStreamSeconds = 300.0;  // the joined clips, looped
constexpr int kRounds = 5;                // the best of these is reported
// One instance may hold this many bytes plus 320 a feature block.
constexpr uint64_t kHeapBudget = 300000;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Seconds for one whole stream through the module: create, writes, end, document.
double TimeModule(const testhost::Module& module, const benchaudio::Pcm& pcm,
                  uint32_t writeBytes = kChunkBytes) {
  const double t0 = Now();
  const testhost::Fingerprint fp =
      testhost::Run(module, pcm.samples, static_cast<int32_t>(pcm.rate),
                    static_cast<int32_t>(pcm.channels), writeBytes);
  const double t = Now() - t0;
  if (fp.document.empty()) {
    std::fprintf(stderr, "brenn_bench: the module gave no fingerprint\n");
    std::exit(1);
  }
  return t;
}

double TimePeer(const benchaudio::Pcm& pcm) {
  const double t0 = Now();
  ChromaprintContext* ctx = chromaprint_new(CHROMAPRINT_ALGORITHM_DEFAULT);
  chromaprint_start(ctx, static_cast<int>(pcm.rate), static_cast<int>(pcm.channels));
  const size_t perWrite = kChunkBytes / sizeof(int16_t);
  for (size_t off = 0; off < pcm.samples.size(); off += perWrite) {
    const size_t n = std::min(perWrite, pcm.samples.size() - off);
    chromaprint_feed(ctx, pcm.samples.data() + off, static_cast<int>(n));
  }
  chromaprint_finish(ctx);
  char* text = nullptr;
  const int ok = chromaprint_get_fingerprint(ctx, &text);
  chromaprint_dealloc(text);
  chromaprint_free(ctx);
  const double t = Now() - t0;
  if (!ok) {
    std::fprintf(stderr, "brenn_bench: the peer gave no fingerprint\n");
    std::exit(1);
  }
  return t;
}

// Prints the times real time of the module and the peer on pcm, the best of
// `rounds` alternated runs, and returns their ratio.
double CompareWithPeer(const testhost::Module& module, const char* name,
                       const benchaudio::Pcm& pcm, int rounds = kRounds) {
  double ours = 1e30, peer = 1e30;
  for (int round = 0; round < rounds; ++round) {  // alternated, so both see the same machine
    ours = std::min(ours, TimeModule(module, pcm));
    peer = std::min(peer, TimePeer(pcm));
  }
  const double seconds = pcm.Seconds();
  std::printf("%-18s %8.0fx %10.0fx %11.2fx\n", name, seconds / ours, seconds / peer,
              peer / ours);
  return peer / ours;
}

// Each track alone (the shipped clips, or the files named on the command
// line), looped to 60 s, in both formats: a target holds only if it holds on
// the slowest track.
void CompareTracks(const testhost::Module& module, const std::vector<std::string>& paths) {
  constexpr double kTrackSeconds = 60.0;
  std::printf("\nEach track alone, looped to %.0f s, best of %d\n", kTrackSeconds, kRounds);
  std::printf("%-34s %12s %12s\n", "track", "stereo/peer", "mono/peer");
  double slowest[2] = {1e30, 1e30};
  for (const std::string& path : paths) {
    const benchaudio::Pcm track = benchaudio::Looped(benchaudio::Decode(path), kTrackSeconds);
    const benchaudio::Pcm forms[2] = {track, benchaudio::MonoAt(track, 11025)};
    double ratio[2];
    for (int f = 0; f < 2; ++f) {
      double ours = 1e30, peer = 1e30;
      for (int round = 0; round < kRounds; ++round) {
        ours = std::min(ours, TimeModule(module, forms[f]));
        peer = std::min(peer, TimePeer(forms[f]));
      }
      ratio[f] = peer / ours;
      slowest[f] = std::min(slowest[f], ratio[f]);
    }
    const std::string name = path.substr(path.find_last_of('/') + 1);
    std::printf("%-34s %11.2fx %11.2fx\n", name.c_str(), ratio[0], ratio[1]);
  }
  std::printf("%-34s %11.2fx %11.2fx\n", "slowest", slowest[0], slowest[1]);
}

// The module alone at each vector level (BRENN_SIMD caps the level of the
// sessions created after it is set), the levels alternated in every round.
void CompareLevels(const testhost::Module& module, const char* name, const benchaudio::Pcm& pcm) {
  const char* const levels[] = {"scalar", "sse2", "avx2"};
  double best[3] = {1e30, 1e30, 1e30};
  for (int round = 0; round < kRounds; ++round) {
    for (int l = 0; l < 3; ++l) {
      setenv("BRENN_SIMD", levels[l], 1);
      best[l] = std::min(best[l], TimeModule(module, pcm));
    }
  }
  unsetenv("BRENN_SIMD");
  std::printf("%-18s", name);
  for (double seconds : best) std::printf(" %9.0fx", pcm.Seconds() / seconds);
  std::printf("\n");
}

// One instance through its tables with the allocator counted only inside the
// module's calls, so the host's own buffers (the document's copy) stay out.
void ReportHeap(const testhost::Module& module, const char* name, const benchaudio::Pcm& pcm) {
  gAllocations = gLive = gPeak = 0;
  brenn_result_info info{};
  void* inst = nullptr;
  gArmed = true;
  module.Create()(static_cast<int32_t>(pcm.channels), static_cast<int32_t>(pcm.rate), 16, 0,
                  &inst, &info);
  const uint64_t atCreate = gAllocations;
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.samples.data());
  const size_t total = pcm.samples.size() * sizeof(int16_t);
  for (size_t off = 0; off < total; off += kChunkBytes) {
    const auto n = static_cast<uint32_t>(std::min<size_t>(kChunkBytes, total - off));
    module.Write()(inst, bytes + off, n, &info);
  }
  const uint64_t inWrites = gAllocations - atCreate;
  const uint64_t writesPeak = gPeak;
  module.Write()(inst, nullptr, 0, &info);  // the end of the stream
  uint32_t length = 0;
  module.Size()(inst, &length, &info);
  gArmed = false;
  std::vector<char> text(length);
  gArmed = true;
  module.Get()(inst, text.data(), length, &info);
  module.Destroy()(&inst, &info);
  gArmed = false;
  const std::string document(text.data(), text.empty() ? 0 : length - 1);
  const uint64_t blocks = testhost::Payload(document).size() / kPackedBlockBytes;
  const uint64_t budget = kHeapBudget + blocks * kPackedBlockBytes;
  std::printf("%-18s %8llu %10llu %12llu %10llu %8llu %10llu %s\n", name,
              static_cast<unsigned long long>(gAllocations),
              static_cast<unsigned long long>(inWrites),
              static_cast<unsigned long long>(writesPeak), static_cast<unsigned long long>(gPeak),
              static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(budget),
              gPeak <= budget ? "within" : "OVER");
}

// The batch of bench/programs.sh in memory: 60 streams of 36 s, each
// starting 7 s later in the joined clips. One thread runs them in order; then
// one thread a core takes them one at a time, as `brenn fingerprint -j N`
// does. The best of three rounds of each is reported, and the mean time of
// one stream in each, which shows how much a core slows down when every core
// is busy.
void ReportBatch(const testhost::Module& module, const benchaudio::Pcm& joined) {
  constexpr int kStreams = 60;
  constexpr double kSeconds = 36.0;
  std::vector<benchaudio::Pcm> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(benchaudio::Looped(joined, kSeconds, 7.0 * i));
  const unsigned cores = unsigned(brenn::UsableCores());
  // Wall time of the whole batch on `threads` threads; *streamMean gets the
  // mean time of one stream.
  auto run = [&](unsigned threads, double* streamMean) {
    std::atomic<int> next{0};
    std::vector<double> busy(threads, 0.0);
    const double t0 = Now();
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
      workers.emplace_back([&, t] {
        for (int i = next++; i < kStreams; i = next++) busy[t] += TimeModule(module, streams[size_t(i)]);
      });
    for (std::thread& w : workers) w.join();
    const double wall = Now() - t0;
    double total = 0.0;
    for (double b : busy) total += b;
    *streamMean = total / kStreams;
    return wall;
  };
  double one = 1e30, all = 1e30, oneStream = 1e30, allStream = 1e30;
  for (int round = 0; round < 3; ++round) {
    double mean = 0.0;
    one = std::min(one, run(1, &mean));
    oneStream = std::min(oneStream, mean);
    all = std::min(all, run(cores, &mean));
    allStream = std::min(allStream, mean);
  }
  std::printf("\nThe batch of the whole-program runs (%d streams of %.0f s, 44100 Hz stereo) through "
              "the module alone,\nin memory, best of 3: one thread, then one thread a core taking the "
              "streams in turn\n",
              kStreams, kSeconds);
  std::printf("1 thread   %8.1f ms   %6.2f ms a stream\n", one * 1e3, oneStream * 1e3);
  std::printf("%-2u threads %8.1f ms   %6.2f ms a stream (%.2f times as long as alone)\n", cores,
              all * 1e3, allStream * 1e3, allStream / oneStream);
  std::printf("%u threads are %.2fx as fast as one: %.2f N\n", cores, one / all, one / all / cores);
}

}  // namespace

// `brenn_bench --once stereo|mono [BYTES [RUNS [SAMPLES]]]`: the stream (of
// the clips of the folder SAMPLES) through the module and nothing else, in
// writes of BYTES (default 4096), RUNS times (default once), printing the best: for counting instructions (valgrind
// --tool=callgrind) or cycles (perf stat) of the module alone, and for
// comparing write sizes.
int RunOnce(const testhost::Module& module, const benchaudio::Pcm& stereo, int argc, char** argv) {
  const std::string form = argv[2];
  const long bytes = argc > 3 ? std::atol(argv[3]) : static_cast<long>(kChunkBytes);
  const int runs = argc > 4 ? std::atoi(argv[4]) : 1;
  if ((form != "stereo" && form != "mono") || bytes < 4 || runs < 1) {
    std::fprintf(stderr, "usage: brenn_bench --once stereo|mono [BYTES [RUNS [SAMPLES]]]\n");
    return 2;
  }
  const benchaudio::Pcm pcm = form == "mono" ? benchaudio::MonoAt(stereo, 11025) : stereo;
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {
    best = std::min(best, TimeModule(module, pcm, static_cast<uint32_t>(bytes)));
  }
  std::printf("%s, %ld-byte writes: %.0fx real time (best of %d)\n", form.c_str(), bytes,
              pcm.Seconds() / best, runs);
  return 0;
}

int main(int argc, char** argv) {
  const bool once = argc > 2 && std::string(argv[1]) == "--once";
  // brenn_bench [SAMPLES] [--tracks FILE...]: the files (any rate or channel
  // count libsndfile reads, stereo best) take the clips' place in the table of
  // tracks, and the run stops after it.
  std::string samples = BRENN_SAMPLES_DIR;
  std::vector<std::string> tracks;
  bool tracksOnly = false;
  if (once && argc > 5) samples = argv[5];
  for (int a = 1; !once && a < argc; ++a) {
    if (std::string(argv[a]) == "--tracks") {
      tracksOnly = true;
    } else if (tracksOnly) {
      tracks.push_back(argv[a]);
    } else {
      samples = argv[a];
    }
  }
  // BRENN_BENCH_MODULE: another build of the module to measure, for comparing two builds.
  const char* other = std::getenv("BRENN_BENCH_MODULE");
  const testhost::Module module(other != nullptr ? other : BRENN_MODULE_PATH);
  const benchaudio::Pcm joined = benchaudio::JoinedClips(samples);
  const benchaudio::Pcm stereo = benchaudio::Looped(joined, kStreamSeconds);
  if (once) return RunOnce(module, stereo, argc, argv);
  const benchaudio::Pcm mono = benchaudio::MonoAt(stereo, 11025);
  const std::string stereoName = std::to_string(stereo.rate) + " Hz " +
                                 std::to_string(stereo.channels) + " ch";

  double load[1] = {0.0};
  getloadavg(load, 1);
  std::printf("Load average before the run %.2f on %d of the machine's %ld cores; other work on the machine slows "
              "both sides\n",
              load[0], brenn::UsableCores(), sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("One stream of %.0f s (the shipped clips joined and looped), %u-byte writes, "
              "best of %d; peer: libchromaprint %s\n",
              kStreamSeconds, kChunkBytes, kRounds, chromaprint_get_version());
  std::printf("%-18s %9s %11s %12s\n", "format", "module", "peer", "module/peer");
  CompareWithPeer(module, stereoName.c_str(), stereo);
  CompareWithPeer(module, "11025 Hz 1 ch", mono);
  CompareTracks(module, tracks.empty() ? benchaudio::ClipPaths(samples) : tracks);
  if (tracksOnly) return 0;

  std::printf("\nThe module's times real time with its vector paths capped at each level "
              "(avx2: as far as the processor goes)\n");
  std::printf("%-18s %10s %10s %10s\n", "format", "scalar", "sse2", "avx2");
  CompareLevels(module, stereoName.c_str(), stereo);
  CompareLevels(module, "11025 Hz 1 ch", mono);

  std::printf("\nOne module instance over the same stream: allocations in all and inside the "
              "audio writes;\npeak heap in usable bytes until the last audio write and from "
              "creation to release,\nbeside its budget of %llu bytes plus 320 a block\n",
              static_cast<unsigned long long>(kHeapBudget));
  std::printf("%-18s %8s %10s %12s %10s %8s %10s\n", "format", "allocs", "in writes",
              "peak writing", "peak", "blocks", "budget");
  ReportHeap(module, stereoName.c_str(), stereo);
  ReportHeap(module, "11025 Hz 1 ch", mono);
  ReportBatch(module, joined);
  return 0;
}
