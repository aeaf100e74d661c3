#include "tools/command_line.h"

#include "host/audio/audio_input.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace brenn::command {

namespace {

constexpr uint32_t kMaxChunkBytes = 64u << 20;

// CLI11's message, in the words the other messages use.
std::string Message(const CLI::App& app, const CLI::ParseError& e) {
  if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
    for (const std::string& extra : app.remaining())
      if (extra.size() > 1 && extra[0] == '-') return "unknown option '" + extra + "'";
    const std::vector<std::string> rest = app.remaining();
    return "unexpected argument '" + (rest.empty() ? std::string() : rest.front()) + "'";
  }
  const std::string what = e.what();
  // "-o: 1 required TEXT missing" and the like: a value is missing.
  const size_t colon = what.find(':');
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && colon != std::string::npos)
    return "option " + what.substr(0, colon) + " needs a value";
  return what;
}

constexpr size_t kHelpWidth = 80;
constexpr size_t kOptionColumn = 24;

// Words of text filled into lines of at most width characters.
std::string Wrap(const std::string& text, size_t width) {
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
  HelpFormatter() { column_width(kOptionColumn); }
  std::string make_usage(const CLI::App* app, std::string) const override {
    std::string usage = "usage: brenn " + app->get_name() + " [OPTIONS]";
    for (const CLI::Option* opt : app->get_options())
      if (opt->get_positional()) usage += " " + opt->get_name() + (opt->get_items_expected_max() > 1 ? "..." : "");
    return usage + "\n";
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    return Wrap(opt->get_description(), kHelpWidth - kOptionColumn);
  }
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    return make_usage(app, name) + "\n" + app->get_description() + "\n" + make_positionals(app) +
           make_groups(app, mode) + "\n" + make_footer(app);
  }
};

}  // namespace

void Setup(CLI::App* app, const std::string& description, const std::string& footer) {
  app->formatter(std::make_shared<HelpFormatter>());
  app->description(description);
  app->footer(footer);
  app->set_help_flag("-h,--help", "this text");
  app->allow_extras(false);
  app->positionals_at_end(false);
}

int Parse(CLI::App* app, int argc, char** argv) {
  try {
    app->parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app->help().c_str(), stdout);
    return kOk;
  } catch (const CLI::ParseError& e) {
    return Usage(*app, Message(*app, e));
  }
  return kRun;
}

int Usage(const CLI::App& app, const std::string& message) {
  std::fprintf(stderr, "brenn %s: %s\n(see brenn %s --help)\n", app.get_name().c_str(), message.c_str(),
               app.get_name().c_str());
  return kUsage;
}

void AddInputOptions(CLI::App* app, InputFlags* flags) {
  app->add_option("--chunk", flags->chunk,
                  "bytes written to the module per call for audio inputs (default 4096): each "
                  "file gets the nearest size that holds a whole number of the module's 11025 Hz "
                  "samples (a multiple of 4 frames at 44100 Hz, of 640 at 48000 Hz), so no audio "
                  "is lost between buffers")
      ->type_name("BYTES");
  app->add_option("--rate", flags->rate,
                  "convert every audio input with libsoxr to HZ, one of the rates the module "
                  "accepts, before the module sees it; 22050 is the one to use for a collection "
                  "of mixed sample rates")
      ->type_name("HZ");
  app->add_flag("--no-resample", flags->noResample,
                "refuse sample rates the module does not accept instead of converting them");
  app->add_option("--module", flags->module,
                  "the module to load (default: libbrenn.so beside brenn, then "
                  "PREFIX/lib/brenn, then $BRENN_MODULE)")
      ->type_name("PATH");
}

bool ParseCount(const std::string& text, uint64_t low, uint64_t high, uint64_t* value) {
  if (text.empty() || text.size() > 12) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  const uint64_t v = std::strtoull(text.c_str(), nullptr, 10);
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

bool ToInputOptions(const InputFlags& flags, InputOptions* options, std::string* message) {
  if (!flags.chunk.empty()) {
    uint64_t bytes = 0;
    if (!ParseCount(flags.chunk, 2, kMaxChunkBytes, &bytes)) {
      *message = "--chunk needs a byte count from 2 to " + std::to_string(kMaxChunkBytes);
      return false;
    }
    options->fingerprint.chunkBytes = uint32_t(bytes);
  }
  if (!flags.rate.empty()) {
    uint64_t hz = 0;
    if (!ParseCount(flags.rate, 1, 96000, &hz) || !IsAcceptedRate(int(hz))) {
      *message = "--rate needs one of " + AcceptedRatesText();
      return false;
    }
    options->fingerprint.rate = int(hz);
  }
  options->fingerprint.resample = !flags.noResample;
  options->modulePath = flags.module;
  return true;
}

bool LoadAll(const CLI::App& app, InputLoader* loader, const std::vector<std::string>& paths,
             std::vector<LoadedFingerprint>* out) {
  bool ok = true;
  for (const std::string& path : paths) {
    std::vector<std::string> errors;
    if (!loader->Load(path, out, &errors)) ok = false;
    for (const std::string& e : errors) std::fprintf(stderr, "brenn %s: %s\n", app.get_name().c_str(), e.c_str());
  }
  return ok;
}

}  // namespace brenn::command
