// brenn index: fingerprint files into the library.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/batch.h"
#include "host/library/library.h"
#include "host/progress.h"
#include "tools/command_line.h"
#include "tools/commands.h"

namespace brenn {

namespace {

std::atomic<bool> g_stop{false};
extern "C" void StopIndexing(int sig) {
  g_stop = true;
  signal(sig, SIG_DFL);  // a second signal ends the program at once
}

}  // namespace

int RunIndex(int argc, char** argv) {
  CLI::App app{"", "index"};
  command::Setup(&app,
      "Fingerprints audio files into the library, a SQLite database (default\n"
      "$XDG_DATA_HOME/brenn/library.sqlite, else ~/.local/share/brenn/library.sqlite),\n"
      "with each file's path, size, modification time, format, rates, channels,\n"
      "duration, packed blocks and the summary of brenn describe. Directories are\n"
      "searched recursively for audio files. A rerun adds new files, fingerprints\n"
      "changed ones again (size or modification time) and skips the rest. Every\n"
      "track is committed on its own: an interrupted run keeps every track it stored\n"
      "and no part of another, and brenn match can read the library meanwhile. A run\n"
      "that changed the library rebuilds its candidate index (PATH.candidates).\n"
      "Every file is fingerprinted at the library's one rate, 22050 Hz unless --rate\n"
      "chose another when the library was made, so that all entries are comparable.",
      "examples:\n"
      "  brenn index ~/Music\n"
      "  brenn index --db prints.sqlite -j 4 --prune music/\n"
      "\n"
      "exit status: 0 ok, 1 some files failed, a directory held no audio or the library\n"
      "could not be written, 2 usage error, 130 interrupted");
  std::string db = DefaultLibraryPath(), filesFrom;
  bool nulSeparated = false;
  int jobs = int(std::max(1u, std::thread::hardware_concurrency()));
  bool prune = false, quiet = false;
  std::vector<std::string> arguments;
  command::InputFlags flags;
  app.add_option("FILE|DIR", arguments, "audio files and directories")->type_name("");
  app.add_option("--db", db, "the library database")->type_name("PATH");
  app.add_option("--files-from", filesFrom, "index the paths listed in FILE, one a line (\"-\": standard input)")
      ->type_name("FILE");
  app.add_flag("-0,--null", nulSeparated, "the list is NUL-separated, as find -print0 writes it");
  app.add_option("-j,--jobs", jobs, "fingerprint N files at once (default: the number of cores)")
      ->check(CLI::Range(1, kMaxJobs))->type_name("N");
  app.add_flag("--prune", prune, "remove the entries whose file is gone");
  app.add_flag("-q,--quiet", quiet, "no progress or per-file lines; errors are still shown");
  command::AddInputOptions(&app, &flags);
  const int parsed = command::Parse(&app, argc, argv);
  if (parsed != command::kRun) return parsed;
  InputOptions input;
  std::string message;
  if (!command::ToInputOptions(flags, &input, &message)) return command::Usage(app, message);
  if (arguments.empty() && filesFrom.empty() && !prune)
    return command::Usage(app, "give files or directories to index (or --files-from, or --prune)");
  if (!arguments.empty() && !filesFrom.empty())
    return command::Usage(app, "give FILE and DIR arguments or --files-from, not both");
  if (nulSeparated && filesFrom.empty()) return command::Usage(app, "-0 goes with --files-from");
  if (!filesFrom.empty()) {
    std::string error;
    if (!ReadFileList(filesFrom, nulSeparated, &arguments, &error)) {
      std::fprintf(stderr, "brenn index: %s\n", error.c_str());
      return command::kFailed;
    }
  }

  std::vector<BatchInput> inputs;
  ScanReport scan;
  CollectInputs(arguments, !filesFrom.empty(), &inputs, &scan);
  if (!quiet)
    for (const std::string& note : scan.notes) std::fprintf(stderr, "brenn index: %s\n", note.c_str());
  for (const std::string& dir : scan.emptyDirectories)
    std::fprintf(stderr, "brenn index: %s: no audio files in this directory\n", dir.c_str());
  std::vector<std::string> files;
  for (const BatchInput& in : inputs) files.push_back(in.path);

  Library library;
  std::string error;
  if (!library.Open(db, Library::Mode::kWrite, &error)) {
    std::fprintf(stderr, "brenn index: %s\n", error.c_str());
    return command::kFailed;
  }
  if (input.fingerprint.rate != 0 && !library.SetRate(input.fingerprint.rate, &error)) {
    std::fprintf(stderr, "brenn index: %s\n", error.c_str());
    return command::kFailed;
  }
  struct sigaction sa {};
  sa.sa_handler = StopIndexing;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  Progress progress(quiet, files.size(), 0.0);
  size_t done = 0;
  IndexOptions options;
  options.jobs = jobs;
  options.chunkBytes = input.fingerprint.chunkBytes;
  options.resample = input.fingerprint.resample;
  options.prune = prune;
  options.stop = &g_stop;
  IndexSummary summary;
  const bool ok = library.IndexFiles(
      input.modulePath, files, options,
      [&](const IndexEvent& e) {
        switch (e.kind) {
          case IndexEvent::Kind::kFailed: progress.Error("brenn index: " + e.path + ": error: " + e.message); break;
          case IndexEvent::Kind::kPruned: progress.Note("brenn index: removed " + e.path + " (the file is gone)"); break;
          case IndexEvent::Kind::kAdded:
          case IndexEvent::Kind::kRefreshed:
            if (!progress.ShowsBar())
              progress.Note(std::string("brenn index: ") +
                            (e.kind == IndexEvent::Kind::kAdded ? "added " : "refreshed ") + e.path);
            break;
          case IndexEvent::Kind::kSkipped: break;
        }
        if (e.kind != IndexEvent::Kind::kPruned) progress.Update(++done, 0.0);
      },
      &summary, &error);
  progress.Finish();
  if (!ok) {
    std::fprintf(stderr, "brenn index: %s\n", error.c_str());
    return command::kFailed;
  }
  const bool changed = summary.added + summary.refreshed + summary.pruned > 0;
  if (!summary.interrupted && (changed || !library.CandidateNote().empty())) {
    if (!quiet) std::fprintf(stderr, "brenn index: building the candidate index\n");
    if (!library.RebuildCandidates(jobs, &error)) {
      std::fprintf(stderr, "brenn index: %s\n", error.c_str());
      return command::kFailed;
    }
  }
  size_t tracks = 0;
  library.TrackCount(&tracks, &error);  // the count of the summary line only
  const std::string removed = prune ? ", " + std::to_string(summary.pruned) + " removed" : "";
  if (!quiet || summary.interrupted)
    std::fprintf(stderr, "brenn index: %s%zu added, %zu refreshed, %zu unchanged, %zu failed%s; %zu tracks in %s\n",
                 summary.interrupted ? "interrupted: " : "", summary.added, summary.refreshed, summary.skipped,
                 summary.failed, removed.c_str(), tracks, db.c_str());
  if (summary.interrupted) return 130;
  // A directory without audio fails the run, as it fails brenn fingerprint.
  return summary.failed > 0 || !scan.emptyDirectories.empty() ? command::kFailed : command::kOk;
}

}  // namespace brenn
