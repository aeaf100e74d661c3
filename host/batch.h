// Fingerprinting many files: collecting them from the arguments, running
// several at once, and delivering the documents to stdout or to a directory.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/module_host.h"

namespace brenn {

struct BatchInput {
  std::string path;      // as given or as found under a directory argument
  std::string relative;  // under the directory argument; the base name for a file argument
};

// True when a relative path names something below its base: not empty, not
// absolute, no "." or ".." part.
bool StaysInside(const std::filesystem::path& relative);

// True for the file extensions a directory walk picks up (.wav, .flac, .m4a, ...).
bool HasAudioExtension(const std::string& name);
// The extensions a directory walk picks up, as ".wav .wave ..." (for --help).
std::string AudioExtensionsText();

// What a walk of the directory arguments passed over.
struct ScanReport {
  std::vector<std::string> emptyDirectories;  // arguments with no file the walk wanted in them
  std::vector<std::string> notes;             // link loops, directories reached twice, ...
  std::map<std::string, size_t> skipped;      // files passed over, by reason ("not audio", "hidden")
};

// Which files a directory walk picks up: audio files by default; the
// commands that read fingerprints walk for documents and batches.
struct WalkFilter {
  bool (*wanted)(const std::string& name) = HasAudioExtension;
  std::string unwanted = "not audio";  // the reason ScanReport::skipped counts the other files under
};

// Expands the arguments: a directory is walked recursively for the files
// the filter wants (hidden files and directories skipped, symbolic links to
// directories followed, each real directory once, sorted by path); anything
// else is taken as it is, so a missing file fails later with its own
// message. With several directory arguments each one's own name is the
// first folder of the relative paths of what it holds, so their outputs
// never collide. listed: the arguments came from --files-from; a listed
// file keeps its path, made relative, as its relative name.
void CollectInputs(const std::vector<std::string>& arguments, bool listed, std::vector<BatchInput>* inputs,
                   ScanReport* report, const WalkFilter& filter = WalkFilter());
// The same for arguments given on a command line, with only the directories
// that held no audio file reported.
void CollectInputs(const std::vector<std::string>& arguments, std::vector<BatchInput>* inputs,
                   std::vector<std::string>* emptyDirectories);

// Reads the paths of --files-from: one a line, or NUL-separated (nul);
// "-" reads standard input. Empty entries are left out.
bool ReadFileList(const std::string& source, bool nul, std::vector<std::string>* paths, std::string* error);

enum class OutputFormat { kXml, kJsonl };

struct BatchOptions {
  // What every line the batch prints starts with: "NAME: PATH: reason" for a
  // file, "NAME: summary" at the end.
  std::string name = "brenn";
  int jobs = 1;
  std::string outputDirectory;  // empty: documents go to stdout in input order
  OutputFormat format = OutputFormat::kXml;
  bool quiet = false;
  // Also print the decoders' own words of each failure (host/audio/reasons.h)
  // and how many files had samples clipped.
  bool verbose = false;
  bool skipExisting = false;  // leave out inputs whose output is newer than they are
  // With an output directory a failed input leaves a marker beside its output
  // (OUTPUT.failed: the input's size and modification time, and the reason);
  // a rerun passes over an input that failed before and is unchanged since,
  // unless retryFailed is set. A success removes the marker.
  bool retryFailed = false;
  std::map<std::string, size_t> skipped;  // passed over by the scan, for the summary
  FingerprintOptions fingerprint;
};

// The output file of every input under options.outputDirectory: NAME.xml
// (NAME.json for jsonl) with the input's extension replaced; inputs whose
// names would collide keep their extension (a.wav.xml, a.flac.xml).
std::vector<std::string> OutputPaths(const std::vector<BatchInput>& inputs,
                                     const BatchOptions& options);

// The JSON line of one fingerprinted file: path, sample_rate, channels,
// duration_s, blocks, clipped_samples (in the conversion to 16 bits),
// document.
std::string JsonLine(const std::string& path, const FingerprintOutcome& outcome);

// The exit status of a batch stopped by SIGINT, SIGTERM or SIGHUP: the
// inputs being fingerprinted are finished, no other is started, and the
// summary says how far the run got and how to go on. A second signal ends
// the program at once (removing the temporary files of unfinished outputs).
constexpr int kInterruptedStatus = 130;

// Runs the batch; returns the exit status: 0 every input fingerprinted or
// passed over (up to date, failed before), 1 some failed in this run,
// kInterruptedStatus when a signal stopped it.
int RunBatch(const ModuleHost& host, const std::vector<BatchInput>& inputs,
             const BatchOptions& options);

}  // namespace brenn
