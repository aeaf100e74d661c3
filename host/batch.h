// Fingerprinting many files: collecting them from the arguments, running
// several at once, and delivering the documents to stdout or to a directory.
#pragma once

#include <filesystem>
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

// True for the file extensions a directory walk picks up (.wav, .flac, ...).
bool HasAudioExtension(const std::string& name);

// Expands the arguments: a directory is walked recursively for audio files
// (hidden files and directories skipped, sorted by path); anything else is
// taken as it is, so a missing file fails later with its own message.
// Directories without any audio file are listed in emptyDirectories.
void CollectInputs(const std::vector<std::string>& arguments, std::vector<BatchInput>* inputs,
                   std::vector<std::string>* emptyDirectories);

enum class OutputFormat { kXml, kJsonl };

struct BatchOptions {
  int jobs = 1;
  std::string outputDirectory;  // empty: documents go to stdout in input order
  OutputFormat format = OutputFormat::kXml;
  bool quiet = false;
  FingerprintOptions fingerprint;
};

// The output file of every input under options.outputDirectory: NAME.xml
// (NAME.json for jsonl) with the input's extension replaced; inputs whose
// names would collide keep their extension (a.wav.xml, a.flac.xml).
std::vector<std::string> OutputPaths(const std::vector<BatchInput>& inputs,
                                     const BatchOptions& options);

// The JSON line of one fingerprinted file.
std::string JsonLine(const std::string& path, const FingerprintOutcome& outcome);

// Runs the batch; returns the exit status (0 all fingerprinted, 1 some failed).
int RunBatch(const ModuleHost& host, const std::vector<BatchInput>& inputs,
             const BatchOptions& options);

}  // namespace brenn
