// What every command shares: CLI11 parsing with one behaviour for --help,
// unknown options and missing values (usage errors exit 2), the options
// several commands take (the input loader's --chunk, --rate, --no-resample
// and --module; -j; -q), the one form of their messages (tools/messages.h),
// walking directories for fingerprints and loading inputs with their
// failures reported.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "host/inputs.h"
#include "tools/commands.h"
#include "tools/messages.h"

namespace brenn::command {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
// Parse() returns this when the command is to run.
constexpr int kRun = -1;

constexpr int kMaxJobs = 256;

// A count from low to high written as plain decimal digits.
bool ParseCount(const std::string& text, uint64_t low, uint64_t high, uint64_t* value);

// A constant as a help text states it: %g with that many significant
// digits ("0.61", "0.743"), so a help text never repeats a number by hand.
std::string Figure(double value, int digits = 6);

// One command's command line. Its help is "usage: brenn NAME [OPTIONS]
// ARGS", the description, the options in the order they were added (their
// help filled to 80 columns), then the footer (examples, exit status).
class CommandLine {
 public:
  CommandLine(const Command& command, const std::string& description, const std::string& footer);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // The command's own options and arguments are added here.
  CLI::App& App() { return app_; }
  const std::string& Name() const { return app_.get_name(); }

  // --chunk BYTES, --rate HZ, --no-resample, --module PATH.
  void AddInputOptions();
  // -j,--jobs N, from 1 to kMaxJobs; the default is UsableCores().
  void AddJobs(const std::string& help);
  // -q,--quiet.
  void AddQuiet();

  // Parses argv (argv[0] being the command's name) and checks the shared
  // options' values. Returns kRun, or kOk after printing the help, or kUsage
  // after printing the usage error.
  int Parse(int argc, char** argv);

  // After Parse: the loader's options (the defaults without
  // AddInputOptions), whether --rate was given, -j and -q.
  const InputOptions& Inputs() const { return inputs_; }
  bool RateGiven() const { return !rate_.empty(); }
  int Jobs() const { return jobs_; }
  bool Quiet() const { return quiet_; }

  // Prints "brenn NAME: message" and a pointer to --help; returns kUsage.
  int Usage(const std::string& message) const;
  // "brenn NAME: reason" and "brenn NAME: PATH: reason" on standard error.
  void Report(const std::string& reason) const;
  void Report(const std::string& path, const std::string& reason) const;

  // The inputs the arguments name: a directory is walked as brenn
  // fingerprint walks one for audio (host/batch.h: hidden files skipped,
  // links followed, each real directory once, in order of the paths) for
  // the fingerprints in it (HasFingerprintExtension); any other argument is
  // taken as it is. The walk's notes are reported, and so is a directory
  // with no fingerprint in it, which makes the result false.
  bool ExpandDirectories(const std::vector<std::string>& arguments, std::vector<std::string>* inputs) const;

  // Loads one input, its failures and notes reported. Returns false when
  // it failed (in part, for a batch: its good lines are still appended).
  bool Load(InputLoader* loader, const std::string& path, std::vector<LoadedFingerprint>* out) const;
  // Loads every input in turn, each failure reported. Returns false when
  // any input failed.
  bool LoadAll(InputLoader* loader, const std::vector<std::string>& paths,
               std::vector<LoadedFingerprint>* out) const;

 private:
  // The values of the shared options, checked; false with *message.
  bool TakeSharedOptions(std::string* message);

  CLI::App app_;
  std::string chunk_, rate_, jobsText_, module_;  // empty: not given
  bool noResample_ = false;
  bool quiet_ = false;
  int jobs_;  // UsableCores() unless -j says otherwise
  InputOptions inputs_;
};

}  // namespace brenn::command
