// What every command shares: CLI11 parsing with one behaviour for --help,
// unknown options and missing values (usage errors exit 2), the options of
// the input loader (--chunk, --no-resample, --module), and loading inputs
// with their failures reported.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "host/inputs.h"

namespace brenn::command {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Parse() returns this when the command is to run.
constexpr int kRun = -1;

// An App for "brenn NAME", with -h/--help and footer text (examples, exit
// status) below the options.
void Setup(CLI::App* app, const std::string& description, const std::string& footer);

// Parses argv (argv[0] being the command's name). Returns kRun, or kOk after
// printing the help, or kUsage after printing the usage error.
int Parse(CLI::App* app, int argc, char** argv);

// Prints "brenn NAME: message" and a pointer to --help; returns kUsage.
int Usage(const CLI::App& app, const std::string& message);

struct InputFlags {
  std::string chunk;  // empty: the default
  std::string rate;   // empty: none
  bool noResample = false;
  std::string module;
};
// --chunk BYTES, --rate HZ, --no-resample, --module PATH.
void AddInputOptions(CLI::App* app, InputFlags* flags);
// The loader's options; false with *message for a value out of range.
bool ToInputOptions(const InputFlags& flags, InputOptions* options, std::string* message);

// A count from low to high written as plain decimal digits.
bool ParseCount(const std::string& text, uint64_t low, uint64_t high, uint64_t* value);

// Loads every input in turn; each failure is printed as "brenn NAME: ...".
// Returns false when any input failed.
bool LoadAll(const CLI::App& app, InputLoader* loader, const std::vector<std::string>& paths,
             std::vector<LoadedFingerprint>* out);

}  // namespace brenn::command
