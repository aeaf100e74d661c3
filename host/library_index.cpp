// Library::IndexFiles: fingerprinting files in parallel into the library,
// committed one track at a time in the order of the inputs.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/library/library.h"
#include "host/module_host.h"

namespace brenn {

bool Library::IndexFiles(const std::string& modulePath, const std::vector<std::string>& files,
                         const IndexOptions& options, const std::function<void(const IndexEvent&)>& onEvent,
                         IndexSummary* summary, std::string* error) {
  *summary = IndexSummary();
  struct Work {
    TrackFacts facts;
    bool refresh = false;
    bool done = false;
    bool ok = false;
    std::string document;
    std::string error;
  };
  std::vector<Work> work;
  for (const std::string& path : files) {
    Work w;
    std::string why;
    if (!StatTrackFile(path, &w.facts, &why)) {
      ++summary->failed;
      onEvent({IndexEvent::Kind::kFailed, path, why});
      continue;
    }
    const FileState state = StateOf(w.facts.path, w.facts.size, w.facts.mtimeNs, &why);
    if (!why.empty()) {
      *error = Path() + ": " + why;
      return false;
    }
    if (state == FileState::kUnchanged) {
      ++summary->skipped;
      onEvent({IndexEvent::Kind::kSkipped, w.facts.path, ""});
      continue;
    }
    w.refresh = state == FileState::kChanged;
    work.push_back(std::move(w));
  }

  ModuleHost host;
  if (!work.empty() && !LoadModule(modulePath.empty() ? FindModule() : modulePath, &host, error))
    return false;

  FingerprintOptions fpOptions;
  fpOptions.chunkBytes = options.chunkBytes;
  fpOptions.resample = options.resample;
  fpOptions.rate = Rate();
  const int jobs = int(std::clamp<size_t>(size_t(std::max(options.jobs, 1)), 1, std::max<size_t>(work.size(), 1)));
  // As in a batch: a worker decodes on a second thread only while there are
  // cores to spare.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  fpOptions.readAhead = unsigned(jobs) < cores;
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<size_t> next{0};
  auto stopping = [&] { return options.stop != nullptr && options.stop->load(); };
  auto worker = [&] {
    for (size_t i = next++; i < work.size() && !stopping(); i = next++) {
      FingerprintOutcome outcome;
      std::string why;
      const bool ok = FingerprintAudioFile(host, work[i].facts.path, fpOptions, &outcome, &why);
      std::lock_guard<std::mutex> lock(mutex);
      Work& w = work[i];
      w.ok = ok;
      w.error = why;
      if (ok) {
        w.document = std::move(outcome.document);
        w.facts.format = outcome.format;
        w.facts.inputRate = outcome.inputRate;
        w.facts.rate = outcome.moduleRate;
        w.facts.channels = outcome.channels;
        w.facts.durationS = outcome.DurationSeconds();
      }
      w.done = true;
      changed.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < jobs && !work.empty(); ++t) pool.emplace_back(worker);

  bool ok = true;
  for (size_t i = 0; i < work.size(); ++i) {
    Work w;
    {
      std::unique_lock<std::mutex> lock(mutex);
      while (!work[i].done && !stopping()) changed.wait_for(lock, std::chrono::milliseconds(100));
      if (!work[i].done) break;
      w = std::move(work[i]);
      work[i].document.clear();
    }
    if (stopping()) break;
    if (!w.ok) {
      ++summary->failed;
      onEvent({IndexEvent::Kind::kFailed, w.facts.path, w.error});
      continue;
    }
    std::string why;
    if (!AddDocument(w.facts, w.document, TrackSummaryColumns(), &why)) {
      *error = Path() + ": cannot store " + w.facts.path + ": " + why;
      ok = false;
      break;
    }
    if (w.refresh) {
      ++summary->refreshed;
      onEvent({IndexEvent::Kind::kRefreshed, w.facts.path, ""});
    } else {
      ++summary->added;
      onEvent({IndexEvent::Kind::kAdded, w.facts.path, ""});
    }
  }
  if (stopping()) summary->interrupted = true;
  if (!ok || stopping()) next = work.size();  // no new files
  for (std::thread& t : pool) t.join();
  UnloadModule(&host);
  if (!ok) return false;
  if (options.prune && !summary->interrupted) {
    std::vector<std::string> removed;
    if (!Prune(&removed, error)) {
      *error = Path() + ": " + *error;
      return false;
    }
    for (const std::string& path : removed) onEvent({IndexEvent::Kind::kPruned, path, ""});
    summary->pruned = removed.size();
  }
  return true;
}

}  // namespace brenn
