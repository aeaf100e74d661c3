// brenn index: fingerprint files into the library.
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "host/library.h"
#include "tools/batch.h"
#include "tools/commands.h"
#include "tools/progress.h"

namespace {

const char kIndexHelp[] =
    "Fingerprints audio files into the library, a SQLite database (default\n"
    "$XDG_DATA_HOME/brenn/library.sqlite, else ~/.local/share/brenn/library.sqlite).\n"
    "Directories are searched recursively for audio files. A rerun adds new files,\n"
    "fingerprints changed ones again (size or modification time) and skips the\n"
    "rest. Every track is committed on its own: an interrupted run keeps every\n"
    "track it stored and no part of another. brenn match can read the library\n"
    "while this runs. After a run that changed the library, its candidate index\n"
    "(PATH.candidates) is rebuilt.\n"
    "\n"
    "examples:\n"
    "  brenn index ~/Music\n"
    "  brenn index --db prints.sqlite -j 4 --prune music/\n"
    "\n"
    "exit status: 0 ok, 1 some files failed or the library could not be written,\n"
    "2 usage error, 130 interrupted";

std::atomic<bool> g_stop{false};
extern "C" void StopIndexing(int sig) {
  g_stop = true;
  signal(sig, SIG_DFL);  // a second signal ends the program at once
}

}  // namespace

int RunIndex(int argc, char** argv) {
  CLI::App app{kIndexHelp, "brenn index"};
  std::string db = DefaultLibraryPath(), modulePath;
  int jobs = int(std::max(1u, std::thread::hardware_concurrency()));
  uint32_t chunk = 4096;
  bool prune = false, quiet = false, noResample = false;
  std::vector<std::string> arguments;
  app.add_option("--db", db, "the library database")->type_name("PATH");
  app.add_option("-j,--jobs", jobs, "fingerprint N files at once (default: the number of cores)")
      ->check(CLI::Range(1, 256))->type_name("N");
  app.add_option("--chunk", chunk, "bytes written to the module per call (default 4096)")
      ->check(CLI::Range(1u, 64u << 20))->type_name("BYTES");
  app.add_flag("--no-resample", noResample, "refuse rates the module does not accept");
  app.add_option("--module", modulePath, "the module to load (default: libbrenn.so beside brenn)")
      ->type_name("PATH");
  app.add_flag("--prune", prune, "remove entries whose file is gone");
  app.add_flag("-q,--quiet", quiet, "no progress or per-file lines; errors are still shown");
  app.add_option("inputs", arguments, "audio files and directories")->type_name("FILE|DIR");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return e.get_exit_code() == 0 ? 0 : 2;
  }
  if (arguments.empty() && !prune) {
    std::fprintf(stderr, "brenn index: give files or directories to index (or --prune)\n(see brenn index --help)\n");
    return 2;
  }

  std::vector<BatchInput> inputs;
  std::vector<std::string> empty;
  CollectInputs(arguments, &inputs, &empty);
  for (const std::string& dir : empty) std::fprintf(stderr, "brenn index: %s: no audio files in this directory\n", dir.c_str());
  std::vector<std::string> files;
  for (const BatchInput& in : inputs) files.push_back(in.path);

  Library library;
  std::string error;
  if (!library.Open(db, Library::Mode::kWrite, &error)) {
    std::fprintf(stderr, "brenn index: %s\n", error.c_str());
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = StopIndexing;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  Progress progress(quiet, files.size(), 0.0);
  size_t done = 0;
  IndexOptions options;
  options.jobs = jobs;
  options.chunkBytes = chunk;
  options.resample = !noResample;
  options.prune = prune;
  options.stop = &g_stop;
  IndexSummary summary;
  const bool ok = library.IndexFiles(
      modulePath, files, options,
      [&](const IndexEvent& e) {
        switch (e.kind) {
          case IndexEvent::Kind::kFailed: progress.Error("brenn index: " + e.path + ": error: " + e.message); break;
          case IndexEvent::Kind::kPruned: progress.Note("brenn index: removed " + e.path + " (the file is gone)"); break;
          case IndexEvent::Kind::kAdded:
          case IndexEvent::Kind::kRefreshed:
            if (!progress.ShowsBar())
              progress.Note("brenn index: " + std::string(e.kind == IndexEvent::Kind::kAdded ? "added " : "refreshed ") + e.path);
            break;
          case IndexEvent::Kind::kSkipped: break;
        }
        if (e.kind != IndexEvent::Kind::kPruned) progress.Update(++done, 0.0);
      },
      &summary, &error);
  progress.Finish();
  if (!ok) {
    std::fprintf(stderr, "brenn index: %s\n", error.c_str());
    return 1;
  }
  const bool changed = summary.added + summary.refreshed + summary.pruned > 0;
  if (!summary.interrupted && (changed || !library.CandidateNote().empty())) {
    if (!quiet) std::fprintf(stderr, "brenn index: building the candidate index\n");
    if (!library.RebuildCandidates(jobs, &error)) {
      std::fprintf(stderr, "brenn index: %s\n", error.c_str());
      return 1;
    }
  }
  const size_t tracks = library.TrackCount(&error);
  if (!quiet || summary.interrupted)
    std::fprintf(stderr, "brenn index: %s%zu added, %zu refreshed, %zu unchanged, %zu failed%s; %zu tracks in %s\n",
                 summary.interrupted ? "interrupted: " : "", summary.added, summary.refreshed, summary.skipped,
                 summary.failed, prune ? (", " + std::to_string(summary.pruned) + " removed").c_str() : "", tracks,
                 db.c_str());
  if (summary.interrupted) return 130;
  return summary.failed > 0 ? 1 : 0;
}
