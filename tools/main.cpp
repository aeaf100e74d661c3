// brenn: the command-line host of the Brenn feature-extraction module.
#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/audio/ffmpeg_reader.h"
#include "host/common/terminal_text.h"
#include "host/module_host.h"
#include "tools/command_line.h"
#include "tools/commands.h"
#include "tools/messages.h"

namespace {

using namespace brenn;

constexpr char kProgramVersion[] = "1.0.0";

const char kHelpTop[] =
    "usage: brenn COMMAND [OPTIONS] ARGS...\n"
    "\n"
    "Computes and inspects acoustic fingerprints made by the Brenn module\n"
    "(libbrenn.so, loaded from beside the program, from PREFIX/lib/brenn, from\n"
    "$BRENN_MODULE or from --module PATH).\n"
    "\n"
    "commands:\n";

const char kHelpBottom[] =
    "\n"
    "An INPUT is a document file (one or several documents), a --format jsonl\n"
    "batch of brenn fingerprint, - for standard input, or an audio file, which is\n"
    "fingerprinted first (with --chunk, --no-resample and --module as for\n"
    "brenn fingerprint).\n"
    "\n"
    "  brenn COMMAND --help      options and examples of one command\n"
    "  brenn --version           versions of the program and of the module\n"
    "\n"
    "examples:\n"
    "  brenn fingerprint song.flac > song.xml\n"
    "  brenn fingerprint -j 8 -o prints/ music/\n"
    "  brenn blocks song.xml\n"
    "\n"
    "exit status: 0 ok, 1 some inputs failed, 2 usage error\n";

// The summaries of brenn --help start in this column.
constexpr size_t kSummaryColumn = 28;

std::string Help() {
  std::string commands;
  for (const Command& c : kCommands) {
    std::string left = std::string("  ") + c.name + (c.synopsis[0] != '\0' ? " " : "") + c.synopsis;
    left.resize(std::max(kSummaryColumn, left.size() + 1), ' ');
    commands += left + c.summary + "\n";
  }
  return kHelpTop + commands + kHelpBottom;
}

// Edits (insertions, deletions, replacements, swaps of neighbours) that
// turn a into b.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The command a mistyped name was meant to be: the only one it begins (of
// three letters or more), else the nearest within two edits and fewer edits
// than the name has letters; null when none is that close.
const Command* Suggestion(const std::string& typed) {
  constexpr size_t kMaxEdits = 2;
  constexpr size_t kMinPrefix = 3;
  const Command* prefixed = nullptr;
  size_t prefixes = 0;
  const Command* nearest = nullptr;
  size_t best = kMaxEdits + 1;
  for (const Command& c : kCommands) {
    if (typed.size() >= kMinPrefix && std::string(c.name).rfind(typed, 0) == 0) {
      prefixed = &c;
      ++prefixes;
    }
    const size_t edits = EditDistance(typed, c.name);
    if (edits < best && edits < typed.size()) {
      best = edits;
      nearest = &c;
    }
  }
  return prefixes == 1 ? prefixed : nearest;
}

int Version(int argc, char** argv) {
  std::string modulePath;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
      modulePath = argv[++i];
    } else if (std::strncmp(argv[i], "--module=", 9) == 0) {
      modulePath = argv[i] + 9;
    } else if (std::strcmp(argv[i], "--version") != 0) {
      command::Report("", std::string("unexpected argument '") + argv[i] + "' with --version");
      return command::kUsage;
    }
  }
  std::printf("brenn %s\n", kProgramVersion);
  ModuleHost host;
  std::string error;
  if (!LoadModule(modulePath.empty() ? FindModule() : modulePath, &host, &error)) {
    command::Report("", error);
    return command::kFailed;
  }
  std::printf("module: %s %s (%s)\n", ModuleAlgorithmName(host).c_str(),
              ModuleAlgorithmVersion(host).c_str(), TerminalText(host.path).c_str());
  UnloadModule(&host);
  // Loaded only when a file needs it; named here so a missing one is seen.
  const std::string ffmpeg = FindFfmpegLibrary();
  std::printf("FFmpeg decoder: %s\n",
              ffmpeg.empty() ? "not found (files libsndfile cannot read fail)" : TerminalText(ffmpeg).c_str());
  return command::kOk;
}

// Output lost on a full disk or a closed stdout must not pass for success.
int CheckStdout(const std::string& command, int status) {
  if (status != 0) return status;
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return 0;
  const bool told = !flushed && errno != 0;
  command::Report(command, std::string("cannot write to standard output") + (told ? ": " : "") +
                               (told ? std::strerror(errno) : ""));
  return command::kFailed;
}

// Runs one command; args[0] is the command's name.
int Dispatch(int count, char** args) {
  const std::string name = args[0];
  for (const Command& c : kCommands)
    if (name == c.name) return CheckStdout(c.name, c.run(c, count, args));
  const Command* meant = Suggestion(name);
  command::Report("", meant != nullptr ? "'" + name + "' is not a command; did you mean '" + meant->name + "'?"
                                       : "'" + name + "' is not a command (see brenn --help)");
  return command::kUsage;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(Help().c_str(), stderr);
    return command::kUsage;
  }
  const std::string first = argv[1];
  if (first == "help" && argc > 2) {
    char help[] = "--help";
    char* args[] = {argv[2], help, nullptr};
    return Dispatch(2, args);
  }
  if (first == "-h" || first == "--help" || first == "help") {
    std::fputs(Help().c_str(), stdout);
    return CheckStdout("", command::kOk);
  }
  if (first == "--version" || first.rfind("--module", 0) == 0) return CheckStdout("", Version(argc, argv));
  if (first[0] == '-') {
    command::Report("", "unknown option '" + first + "' (see brenn --help)");
    return command::kUsage;
  }
  return Dispatch(argc - 1, argv + 1);
}

}  // namespace

int main(int argc, char** argv) {
  // Memory freed by one file is kept for the next rather than given back to
  // the system and faulted in again: every module instance, reading buffer
  // and document would otherwise be mapped and unmapped afresh, and in a
  // batch each unmapping interrupts every core that runs a worker.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  return Main(argc, argv);
}
