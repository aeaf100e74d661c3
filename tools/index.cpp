// brenn index: fingerprint files into the library.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "host/batch.h"
#include "host/library/library.h"
#include "host/progress.h"
#include "host/audio/audio_input.h"
#include "host/audio/reasons.h"
#include "tools/command_line.h"

namespace brenn {

namespace {

// Brings the library up to date with files on disk. RunIndex collects the paths, opens the library
// for writing, fixes its rate if one was asked for, and lets IndexFiles do the work while a
// callback turns its events into messages and progress. This flag is the one piece of state shared
// with the signal handler: the handler sets it, and IndexFiles receives its address as the request
// to stop. After a complete run the candidate index is rebuilt if needed, and the summary and exit
// status come last.
std::atomic<bool> g_stop{false};
// A handler can interrupt the program anywhere, even inside an allocation, so it only stores the
// flag and resets the signal; messages are left to RunIndex. The reset covers just the signal that
// arrived: after SIGINT, a first SIGTERM still comes here.
extern "C" void StopIndexing(int sig) {
  g_stop = true;
  signal(sig, SIG_DFL);  // a second signal ends the program at once
}

}  // namespace

int RunIndex(const Command& self, int argc, char** argv) {
  command::CommandLine line(self,
      "Fingerprints audio files into the library, a SQLite database (default\n"
      "$XDG_DATA_HOME/brenn/library.sqlite, else ~/.local/share/brenn/library.sqlite),\n"
      "with each file's path, size, modification time, format, rates, channels,\n"
      "duration, packed blocks and the summary of brenn describe. Directories are\n"
      "searched recursively for audio files. A rerun adds new files, fingerprints\n"
      "changed ones again (size or modification time) and skips the rest. Every\n"
      "track is committed on its own: an interrupted run keeps every track it stored\n"
      "and no part of another, and brenn match can read the library meanwhile. A run\n"
      "that changed the library rebuilds its candidate index (PATH.candidates).\n"
      "Every file is fingerprinted at the library's one rate, " + command::Figure(kRecommendedRate) +
          " Hz unless --rate\n"
      "chose another when the library was made, so that all entries are comparable.",
      "examples:\n"
      "  brenn index ~/Music\n"
      "  brenn index --db prints.sqlite -j 4 --prune music/\n"
      "\n"
      "exit status: 0 every file stored or passed over (unchanged, or failed before and\n"
      "unchanged since: the library keeps the failures, --retry-failed tries them\n"
      "again), 1 some files failed in this run, a directory held no audio or the\n"
      "library could not be written, 2 usage error, 130 interrupted");
  std::string db = DefaultLibraryPath(), filesFrom;
  bool nulSeparated = false, prune = false, retryFailed = false, verbose = false;
  std::vector<std::string> arguments;
  CLI::App& app = line.App();
  app.add_option("FILE|DIR", arguments, "audio files and directories")->type_name("");
  app.add_option("--db", db, "the library database")->type_name("PATH");
  app.add_option("--files-from", filesFrom, "index the paths listed in FILE, one a line (\"-\": standard input)")
      ->type_name("FILE");
  app.add_flag("-0,--null", nulSeparated, "the list is NUL-separated, as find -print0 writes it");
  line.AddJobs("fingerprint N files at once");
  app.add_flag("--prune", prune, "remove the entries whose file is gone");
  app.add_flag("--retry-failed", retryFailed,
               "fingerprint again the files that failed before (an unchanged one is otherwise "
               "passed over)");
  app.add_flag("-v,--verbose", verbose, "also print what the decoders said of each failure");
  line.AddQuiet();
  line.AddInputOptions();
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  const InputOptions& input = line.Inputs();
  const bool quiet = line.Quiet();
  // --prune alone is a complete job: no files are indexed, and entries whose file is gone are
  // removed.
  if (arguments.empty() && filesFrom.empty() && !prune)
    return line.Usage("give files or directories to index (or --files-from, or --prune)");
  if (!arguments.empty() && !filesFrom.empty())
    return line.Usage("give FILE and DIR arguments or --files-from, not both");
  if (nulSeparated && filesFrom.empty()) return line.Usage("-0 goes with --files-from");
  // The paths land in arguments, which is empty here because both sources together were refused
  // above. A list without paths is no error, and the run goes on with no files.
  if (!filesFrom.empty()) {
    std::string error;
    if (!ReadFileList(filesFrom, nulSeparated, &arguments, &error)) {
      line.Report(error);
      return command::kFailed;
    }
  }

  std::vector<BatchInput> inputs;
  ScanReport scan;
  CollectInputs(arguments, !filesFrom.empty(), &inputs, &scan);
  if (!quiet)
    for (const std::string& note : scan.notes) line.Report(note);
  // Printed even with --quiet, because an empty directory makes the exit status 1 at the end.
  for (const std::string& dir : scan.emptyDirectories) line.Report(dir, "no audio files in this directory");
  std::vector<std::string> files;
  for (const BatchInput& in : inputs) files.push_back(in.path);

  Library library;
  std::string error;
  // Opened only after the options and the list were accepted, so a usage error leaves the library
  // untouched.
  if (!library.Open(db, Library::Mode::kWrite, &error)) {
    line.Report(error);
    return command::kFailed;
  }
  // A rate of 0 means that none was asked for, and the library keeps its own. A refused rate ends
  // the run before any file is fingerprinted, so entries of different rates are not mixed.
  if (input.fingerprint.rate != 0 && !library.SetRate(input.fingerprint.rate, &error)) {
    line.Report(error);
    return command::kFailed;
  }
  // The braces zero the structure, so sa_flags lacks SA_RESTART and a blocking system call may
  // return early with EINTR when a signal arrives.
  struct sigaction sa {};
  sa.sa_handler = StopIndexing;
  sigemptyset(&sa.sa_mask);
  // Until this point a signal ends the program in the default way; from here the first one only
  // asks IndexFiles to stop.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);

  Progress progress(quiet, files.size(), 0.0);
  // A plain counter that the callback increments, so calls of the callback must not overlap.
  size_t done = 0;
  IndexOptions options;
  options.jobs = line.Jobs();
  options.chunkBytes = input.fingerprint.chunkBytes;
  options.resample = input.fingerprint.resample;
  options.prune = prune;
  options.retryFailed = retryFailed;
  options.stop = &g_stop;
  IndexSummary summary;
  const bool ok = library.IndexFiles(
      input.modulePath, files, options,
      [&](const IndexEvent& e) {
        const std::string& name = line.Name();
        switch (e.kind) {
          // The message is split in two: the plain reason is always shown, and what the decoders
          // said follows only with --verbose.
          case IndexEvent::Kind::kFailed: {
            std::string plain, detail;
            SplitReason(command::CommonReason(e.message), &plain, &detail);
            progress.Error(command::Line(name, e.path, plain));
            if (verbose && !detail.empty()) progress.Error(command::Line(name, e.path, "the decoders said: " + detail));
            break;
          }
          // A note and not an error, since this failure belongs to an earlier run and does not
          // affect the exit status; the decoders' part is dropped.
          case IndexEvent::Kind::kFailedBefore: {
            std::string plain, detail;
            SplitReason(e.message, &plain, &detail);
            progress.Note(command::Line(name, e.path, "skipped: failed before (" + plain + ")"));
            break;
          }
          case IndexEvent::Kind::kPruned:
            progress.Note(command::Line(name, "removed " + e.path + " (the file is gone)"));
            break;
          case IndexEvent::Kind::kAdded:
          case IndexEvent::Kind::kRefreshed:
            // While a bar is shown it stands for the stored files, and a line for each would only
            // break it up.
            if (!progress.ShowsBar()) {
              const char* what = e.kind == IndexEvent::Kind::kAdded ? "added " : "refreshed ";
              progress.Note(command::Line(name, what + e.path));
            }
            break;
          case IndexEvent::Kind::kSkipped: break;
        }
        // Pruned entries are not among the files to index, so counting them would overrun the
        // total: 10 files and 3 removals would end at 13 of 10.
        if (e.kind != IndexEvent::Kind::kPruned) progress.Update(++done, 0.0);
      },
      &summary, &error);
  // Runs after success and failure alike, so the progress display is closed before anything else
  // is reported.
  progress.Finish();
  if (!ok) {
    line.Report(error);
    return command::kFailed;
  }
  const bool changed = summary.added + summary.refreshed + summary.pruned > 0;
  // A rerun that changed nothing normally skips the rebuild, but a note from the library about its
  // candidate index calls for one all the same. An interrupted run leaves that index as it is.
  if (!summary.interrupted && (changed || !library.CandidateNote().empty())) {
    if (!quiet) line.Report("building the candidate index");
    if (!library.RebuildCandidates(line.Jobs(), &error)) {
      line.Report(error);
      return command::kFailed;
    }
  }
  size_t tracks = 0;
  library.TrackCount(&tracks, &error);  // the count of the summary line only
  // The removals are mentioned only with --prune, even when there were none; the files that failed
  // before are added to the same text.
  std::string removed = prune ? ", " + std::to_string(summary.pruned) + " removed" : "";
  if (summary.failedBefore > 0)
    removed += ", " + std::to_string(summary.failedBefore) +
               " skipped: failed before (--retry-failed tries them again)";
  // An interrupted run reports its summary despite --quiet, so the user sees what was stored, as
  // in "interrupted: 3 added, 0 refreshed, 5 unchanged, 1 failed; 120 tracks in" and the path.
  if (!quiet || summary.interrupted)
    line.Report(std::string(summary.interrupted ? "interrupted: " : "") + std::to_string(summary.added) +
                " added, " + std::to_string(summary.refreshed) + " refreshed, " + std::to_string(summary.skipped) +
                " unchanged, " + std::to_string(summary.failed) + " failed" + removed + "; " +
                std::to_string(tracks) + " tracks in " + db);
  // 130 is 128 plus 2, the number of SIGINT, as shells report it; SIGTERM and SIGHUP give the same
  // value. Tested first, so an interruption outranks failed files.
  if (summary.interrupted) return 130;
  // A directory without audio fails the run, as it fails brenn fingerprint.
  return summary.failed > 0 || !scan.emptyDirectories.empty() ? command::kFailed : command::kOk;
}

}  // namespace brenn
