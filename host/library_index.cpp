// Library::IndexFiles: fingerprinting files in parallel into the library,
// committed one track at a time in the order of the inputs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/common/cores.h"
#include "host/common/parallel_for.h"
#include "host/library/library.h"
#include "host/module_host.h"

namespace brenn {

namespace {

// One file to fingerprint, and what came of it.
struct IndexWork {
  TrackFacts facts;
  bool refresh = false;  // stored before, changed since
  bool done = false;
  bool ok = false;
  std::string document;
  Fingerprint fingerprint;  // the document as read back
  TrackSummaryColumns summary;  // what brenn describe prints for the file
  std::string error;
};

// The fingerprints of the files as they are made, handed to the committing
// thread in the order of the files.
struct IndexQueue {
  std::vector<IndexWork> work;
  std::mutex mutex;
  std::condition_variable changed;

  void Finish(size_t i, bool ok, FingerprintOutcome* outcome, const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex);
    IndexWork& w = work[i];
    w.ok = ok;
    w.error = why;
    if (ok) {
      const TrackSummary blocks = SummariseTrack(outcome->fingerprint.blocks,
                                                 outcome->fingerprint.header.durationMs / 1000.0);
      w.summary = SummaryColumnsOf(outcome->analysis ? DescribeAudio(*outcome->analysis, blocks)
                                                     : DescribeFingerprint(blocks));
      w.document = std::move(outcome->document);
      w.fingerprint = std::move(outcome->fingerprint);
      w.facts.format = outcome->format;
      w.facts.codec = outcome->codec;
      w.facts.bitRate = outcome->bitRate;
      w.facts.inputRate = outcome->inputRate;
      w.facts.rate = outcome->moduleRate;
      w.facts.channels = outcome->channels;
      w.facts.durationS = outcome->DurationSeconds();
    }
    w.done = true;
    changed.notify_all();
  }
  // Waits for file i; false when stopping() turned true first.
  bool Take(size_t i, const std::function<bool()>& stopping, IndexWork* out) {
    std::unique_lock<std::mutex> lock(mutex);
    while (!work[i].done && !stopping()) changed.wait_for(lock, std::chrono::milliseconds(100));
    if (!work[i].done) return false;
    *out = std::move(work[i]);
    work[i].document.clear();
    work[i].fingerprint = Fingerprint();
    return true;
  }
};

using EventSink = std::function<void(const IndexEvent&)>;

// The files to fingerprint: new and changed ones. Unchanged files, files
// that failed before and are unchanged since (unless retryFailed) and files
// that cannot be read are reported here.
bool PlanIndexWork(Library* library, const std::vector<std::string>& files, bool retryFailed,
                   const EventSink& onEvent, std::vector<IndexWork>* work, IndexSummary* summary,
                   std::string* error) {
  for (const std::string& path : files) {
    IndexWork w;
    std::string why;
    if (!StatTrackFile(path, &w.facts, &why)) {
      ++summary->failed;
      onEvent({IndexEvent::Kind::kFailed, path, why});
      continue;
    }
    Library::FileState state = Library::FileState::kNew;
    if (!library->StateOf(w.facts.path, w.facts.size, w.facts.mtimeNs, &state, &why)) {
      *error = library->Path() + ": " + why;
      return false;
    }
    if (state == Library::FileState::kUnchanged) {
      ++summary->skipped;
      onEvent({IndexEvent::Kind::kSkipped, w.facts.path, ""});
      continue;
    }
    bool failedBefore = false;
    if (!retryFailed &&
        !library->FailedBefore(w.facts.path, w.facts.size, w.facts.mtimeNs, &failedBefore, &why, error)) {
      *error = library->Path() + ": " + *error;
      return false;
    }
    if (failedBefore) {
      ++summary->failedBefore;
      onEvent({IndexEvent::Kind::kFailedBefore, w.facts.path, why});
      continue;
    }
    w.refresh = state == Library::FileState::kChanged;
    work->push_back(std::move(w));
  }
  return true;
}

// Stores the fingerprints in the order of the files as they come, until
// every file is stored, stopping() turns true or a store fails (false).
bool CommitIndexWork(Library* library, IndexQueue* queue, const std::function<bool()>& stopping,
                     const EventSink& onEvent, IndexSummary* summary, std::string* error) {
  for (size_t i = 0; i < queue->work.size(); ++i) {
    IndexWork w;
    if (!queue->Take(i, stopping, &w) || stopping()) return true;
    std::string why;
    if (!w.ok) {
      ++summary->failed;
      if (!library->RecordFailure(w.facts, w.error, &why)) {
        *error = library->Path() + ": cannot record the failure of " + w.facts.path + ": " + why;
        return false;
      }
      onEvent({IndexEvent::Kind::kFailed, w.facts.path, w.error});
      continue;
    }
    if (!library->AddDocument(w.facts, w.document, w.fingerprint, w.summary, &why) ||
        !library->ClearFailure(w.facts.path, &why)) {
      *error = library->Path() + ": cannot store " + w.facts.path + ": " + why;
      return false;
    }
    if (w.refresh) ++summary->refreshed;
    else ++summary->added;
    onEvent({w.refresh ? IndexEvent::Kind::kRefreshed : IndexEvent::Kind::kAdded, w.facts.path, ""});
  }
  return true;
}

bool PruneAndReport(Library* library, const EventSink& onEvent, IndexSummary* summary, std::string* error) {
  std::vector<std::string> removed;
  if (!library->Prune(&removed, error)) {
    *error = library->Path() + ": " + *error;
    return false;
  }
  for (const std::string& path : removed) onEvent({IndexEvent::Kind::kPruned, path, ""});
  summary->pruned = removed.size();
  return true;
}

}  // namespace

bool Library::IndexFiles(const std::string& modulePath, const std::vector<std::string>& files,
                         const IndexOptions& options, const std::function<void(const IndexEvent&)>& onEvent,
                         IndexSummary* summary, std::string* error) {
  *summary = IndexSummary();
  IndexQueue queue;
  if (!PlanIndexWork(this, files, options.retryFailed, onEvent, &queue.work, summary, error)) return false;
  ModuleHost host;
  if (!queue.work.empty() && !LoadModule(modulePath.empty() ? FindModule() : modulePath, &host, error))
    return false;
  FingerprintOptions fpOptions;
  fpOptions.chunkBytes = options.chunkBytes;
  fpOptions.resample = options.resample;
  fpOptions.analyse = true;  // the library keeps what brenn describe prints for the file
  if (!Rate(&fpOptions.rate, error)) {
    *error = Path() + ": " + *error;
    return false;
  }
  const size_t count = queue.work.size();
  const int jobs = int(std::clamp<size_t>(size_t(std::max(options.jobs, 1)), 1, std::max<size_t>(count, 1)));
  // As in a batch: a worker decodes on a second thread only while there are
  // cores to spare.
  fpOptions.readAhead = jobs < UsableCores();
  std::atomic<bool> abandoned{false};  // a store failed: no new files
  auto stopping = [&] { return options.stop != nullptr && options.stop->load(); };
  BackgroundFor workers(count, jobs, [&](size_t i, int) {
    if (stopping() || abandoned) return queue.Finish(i, false, nullptr, "not fingerprinted");
    FingerprintOutcome outcome;
    std::string why;
    const bool ok = FingerprintAudioFile(host, queue.work[i].facts.path, fpOptions, &outcome, &why);
    queue.Finish(i, ok, &outcome, why);
  });
  const bool ok = CommitIndexWork(this, &queue, stopping, onEvent, summary, error);
  if (stopping()) summary->interrupted = true;
  if (!ok || stopping()) abandoned = true;
  workers.Wait();
  UnloadModule(&host);
  if (!ok) return false;
  return !options.prune || summary->interrupted || PruneAndReport(this, onEvent, summary, error);
}

}  // namespace brenn
