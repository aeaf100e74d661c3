/*
 * Gives brenn's subcommands one way to declare options, word their errors and load their inputs,
 * on top of CLI11. A command constructs a CommandLine, adds the option groups it wants and calls
 * Parse, which has CLI11 store the shared numeric options as text and then checks them in
 * TakeSharedOptions. Only after Parse returns kRun do the job count and input options hold the
 * user's choices. Commands that read fingerprints then pass their arguments through
 * ExpandDirectories and LoadAll, which report each problem, carry on and return false at the end.
 */
#include "tools/command_line.h"

#include "format/frame_constants.h"
#include "host/audio/audio_input.h"
#include "host/common/cores.h"
#include "host/batch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <sstream>

namespace brenn::command {

namespace {

// 67108864, which fits both ParseCount's 12 digits and the uint32_t that receives the chunk size.
constexpr uint32_t kMaxChunkBytes = 64u << 20;

// The fewest frames at rate that make a whole number of samples at the
// module's analysis rate (4 at 44100 Hz).
std::string WholeSampleFrames(uint32_t rate) { return Figure(rate / std::gcd(rate, kAnalysisRate)); }

// CLI11's message, in the words the other messages use.
std::string Message(const CLI::App& app, const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    // An unknown option is named ahead of stray arguments, since its value may have been left over
    // along with it. A lone "-" is not an option, hence the size test.
    for (const std::string& extra : app.remaining())
      if (extra.size() > 1 && extra[0] == '-') return "unknown option '" + extra + "'";
    const std::vector<std::string> rest = app.remaining();
    return "unexpected argument '" + (rest.empty() ? std::string() : rest.front()) + "'";
  }
  const std::string what = e.what();
  // "-o: 1 required TEXT missing" and the like: a value is missing.
  const size_t colon = what.find(':');
  // The part before the colon is the option's name, so "-o: 1 required TEXT missing" becomes
  // "option -o needs a value".
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && colon != std::string::npos)
    return "option " + what.substr(0, colon) + " needs a value";
  return what;
}

constexpr size_t kHelpWidth = 80;
constexpr size_t kOptionColumn = 24;

// Words of text filled into lines of at most width characters.
std::string Wrap(const std::string& text, size_t width) {
  // Reading by words folds line breaks and runs of spaces into single spaces. At width 10, "aaaa
  // bbbb ccc" breaks before "ccc", because 9 + 1 + 3 exceeds 10. A word longer than width is kept
  // whole on a line of its own, and the result has no final line feed.
  std::istringstream in(text);
  std::string word, line, out;
  while (in >> word) {
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

// "usage: brenn NAME [OPTIONS] ARGS", the description, the options with
// their help filled to 80 columns, then the footer.
class HelpFormatter : public CLI::Formatter {
 public:
  // make_option_desc subtracts this same constant, leaving 56 characters for the help text, so the
  // column and the wrapping must change together.
  HelpFormatter() { column_width(kOptionColumn); }
  std::string make_usage(const CLI::App* app, std::string) const override {
    std::string usage = "usage: brenn " + app->get_name() + " [OPTIONS]";
    // Positionals that take several values get "...", so a vector option named INPUT shows as
    // "INPUT...".
    for (const CLI::Option* opt : app->get_options())
      if (opt->get_positional()) usage += " " + opt->get_name() + (opt->get_items_expected_max() > 1 ? "..." : "");
    return usage + "\n";
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    return Wrap(opt->get_description(), kHelpWidth - kOptionColumn);
  }
  // The description is printed as given, unlike option help, so callers break its lines by hand.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    return make_usage(app, name) + "\n" + app->get_description() + "\n" + make_positionals(app) +
           make_groups(app, mode) + "\n" + make_footer(app);
  }
};

}  // namespace

// Checking for digits first matters because strtoull would accept leading spaces and signs, even
// "-1". Twelve digits cannot overflow 64 bits. Leading zeros are allowed, the bounds are
// inclusive, and *value changes only on success.
bool ParseCount(const std::string& text, uint64_t low, uint64_t high, uint64_t* value) {
  if (text.empty() || text.size() > 12) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

// With %g, digits counts significant figures: 44100 at three digits prints as 4.41e+04, so a whole
// number needs enough digits to stay in plain form.
std::string Figure(double value, int digits) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

// The core count set here is the job count that stands when -j is not given.
CommandLine::CommandLine(const Command& command, const std::string& description, const std::string& footer)
    : app_("", command.name), jobs_(UsableCores()) {
  app_.formatter(std::make_shared<HelpFormatter>());
  app_.description(description);
  app_.footer(footer);
  app_.set_help_flag("-h,--help", "this text");
  app_.allow_extras(false);
  app_.positionals_at_end(false);
}

// The numbers are taken as text so that TakeSharedOptions can check their ranges and word the
// messages itself.
void CommandLine::AddInputOptions() {
  app_.add_option("--chunk", chunk_,
                  "bytes written to the module per call for audio inputs (default " +
                      Figure(FingerprintOptions().chunkBytes) +
                      "): each file gets the nearest size that holds a whole number of the module's " +
                      Figure(kAnalysisRate) + " Hz samples (a multiple of " + WholeSampleFrames(44100) +
                      " frames at 44100 Hz, of " + WholeSampleFrames(48000) +
                      " at 48000 Hz), so no audio is lost between buffers")
      ->type_name("BYTES");
  app_.add_option("--rate", rate_,
                  "convert every audio input with libsoxr to HZ, one of the rates the module "
                  "accepts, before the module sees it; " + Figure(kRecommendedRate) +
                      " is the one to use for a collection of mixed sample rates")
      ->type_name("HZ");
  app_.add_flag("--no-resample", noResample_,
                "refuse sample rates the module does not accept instead of converting them");
  app_.add_option("--module", module_,
                  std::string("the module to load (default: ") + kModuleFileName +
                      " beside brenn, then PREFIX/lib/brenn, then $BRENN_MODULE)")
      ->type_name("PATH");
}

void CommandLine::AddJobs(const std::string& help) {
  app_.add_option("-j,--jobs", jobsText_,
                  help + " (default: the number of cores this process may use, " + std::to_string(UsableCores()) +
                      " here)")
      ->type_name("N");
}

void CommandLine::AddQuiet() {
  app_.add_flag("-q,--quiet", quiet_, "no progress or per-file messages; errors are still shown");
}

// Returns kRun to go on, or the exit status to end with. CallForHelp derives from ParseError in
// CLI11, so its handler must come first or --help would be reported as a usage error.
int CommandLine::Parse(int argc, char** argv) {
  try {
    app_.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app_.help().c_str(), stdout);
    return kOk;
  } catch (const CLI::ParseError& e) {
    return Usage(Message(app_, e));
  }
  std::string message;
  if (!TakeSharedOptions(&message)) return Usage(message);
  return kRun;
}

// An empty string means the option was not given, and the default stays. Checking stops at the
// first bad value, with *message set.
bool CommandLine::TakeSharedOptions(std::string* message) {
  uint64_t number = 0;
  if (!jobsText_.empty()) {
    if (!ParseCount(jobsText_, 1, kMaxJobs, &number)) {
      *message = "-j needs a number from 1 to " + std::to_string(kMaxJobs);
      return false;
    }
    jobs_ = int(number);
  }
  if (!chunk_.empty()) {
    if (!ParseCount(chunk_, 2, kMaxChunkBytes, &number)) {
      *message = "--chunk needs a byte count from 2 to " + std::to_string(kMaxChunkBytes);
      return false;
    }
    inputs_.fingerprint.chunkBytes = uint32_t(number);
  }
  if (!rate_.empty()) {
    // ParseCount runs first, so number is set and at most 96000 when it is converted to int for
    // IsAcceptedRate.
    if (!ParseCount(rate_, 1, 96000, &number) || !IsAcceptedRate(int(number))) {
      *message = "--rate needs one of " + AcceptedRatesText();
      return false;
    }
    inputs_.fingerprint.rate = int(number);
  }
  inputs_.fingerprint.resample = !noResample_;
  inputs_.modulePath = module_;
  return true;
}

// Returns the exit status so that a caller can print and leave in one statement, as in return
// Usage(...).
int CommandLine::Usage(const std::string& message) const {
  std::fprintf(stderr, "%s\n(see brenn %s --help)\n", Line(Name(), message).c_str(), Name().c_str());
  return kUsage;
}

void CommandLine::Report(const std::string& reason) const { command::Report(Name(), reason); }

void CommandLine::Report(const std::string& path, const std::string& reason) const {
  command::Report(Name(), path, reason);
}

// Appends to inputs in argument order. For "a", "-", "b" it walks "a", adds "-" untouched, then
// walks "b". Notes are only reported, while a directory without fingerprints also makes the result
// false, though the inputs found elsewhere are kept.
bool CommandLine::ExpandDirectories(const std::vector<std::string>& arguments,
                                    std::vector<std::string>* inputs) const {
  WalkFilter fingerprints;
  fingerprints.wanted = HasFingerprintExtension;
  fingerprints.unwanted = "not a fingerprint";
  bool ok = true;
  // "-" is standard input, even beside a directory of that name: the
  // arguments around it are walked as runs of their own.
  for (size_t at = 0; at < arguments.size();) {
    if (arguments[at] == "-") {
      inputs->push_back(arguments[at++]);
      continue;
    }
    // arguments[at] is not "-" here, so end lies beyond at and the outer loop moves forward. With
    // no further "-" the run reaches the last argument.
    const size_t end = size_t(std::find(arguments.begin() + long(at), arguments.end(), "-") - arguments.begin());
    std::vector<BatchInput> found;
    ScanReport scan;
    CollectInputs({arguments.begin() + long(at), arguments.begin() + long(end)}, false, &found, &scan, fingerprints);
    for (const std::string& note : scan.notes) Report(note);
    for (const std::string& dir : scan.emptyDirectories)
      Report(dir, "no fingerprint documents or batches (.xml, .jsonl, .json) in this directory");
    ok = ok && scan.emptyDirectories.empty();
    for (const BatchInput& in : found) inputs->push_back(in.path);
    at = end;
  }
  return ok;
}

// Notes are printed ahead of errors, and neither decides the result, which is the loader's own.
bool CommandLine::Load(InputLoader* loader, const std::string& path, std::vector<LoadedFingerprint>* out) const {
  std::vector<std::string> errors, notes;
  const bool ok = loader->Load(path, out, &errors, &notes);
  for (const std::string& n : notes) Report(n);
  for (const std::string& e : errors) Report(e);
  return ok;
}

bool CommandLine::LoadAll(InputLoader* loader, const std::vector<std::string>& paths,
                          std::vector<LoadedFingerprint>* out) const {
  bool ok = true;
  // Load comes before && ok so that one bad path does not keep the later ones from being tried.
  for (const std::string& path : paths) ok = Load(loader, path, out) && ok;
  return ok;
}

}  // namespace brenn::command
