// brenn: the command-line host of the Brenn feature-extraction module.
#include <malloc.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/commands.h"
#include "host/audio/ffmpeg_reader.h"
#include "host/module_host.h"
#include "tools/command_line.h"

namespace {

using namespace brenn;

constexpr char kProgramVersion[] = "1.0.0";

const char kHelp[] =
    "usage: brenn COMMAND [OPTIONS] ARGS...\n"
    "\n"
    "Computes and inspects acoustic fingerprints made by the Brenn module\n"
    "(libbrenn.so, loaded from beside the program, from PREFIX/lib/brenn, from\n"
    "$BRENN_MODULE or from --module PATH).\n"
    "\n"
    "commands:\n"
    "  fingerprint FILE|DIR...   fingerprint audio files, print or store the documents\n"
    "  blocks INPUT...           print the feature blocks, one block a line\n"
    "  decode INPUT...           check fingerprints and print their blocks as CSV or JSON\n"
    "  compare A B               how alike two fingerprints are, and their time offset\n"
    "  plot INPUT -o FILE.svg    draw a fingerprint as a picture\n"
    "  describe INPUT...         duration, tempo, key and beat of each track\n"
    "  index FILE|DIR...         fingerprint files into the library (a SQLite database)\n"
    "  match INPUT...            the library's tracks a clip comes from, and where\n"
    "  duplicates                groups of library files holding the same recording\n"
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

int Version(int argc, char** argv) {
  std::string modulePath;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
      modulePath = argv[++i];
    } else if (std::strncmp(argv[i], "--module=", 9) == 0) {
      modulePath = argv[i] + 9;
    } else if (std::strcmp(argv[i], "--version") != 0) {
      std::fprintf(stderr, "brenn: unexpected argument '%s' with --version\n", argv[i]);
      return 2;
    }
  }
  std::printf("brenn %s\n", kProgramVersion);
  ModuleHost host;
  std::string error;
  if (!LoadModule(modulePath.empty() ? FindModule() : modulePath, &host, &error)) {
    std::fprintf(stderr, "brenn: %s\n", error.c_str());
    return 1;
  }
  std::printf("module: %s %s (%s)\n", ModuleAlgorithmName(host).c_str(),
              ModuleAlgorithmVersion(host).c_str(), host.path.c_str());
  UnloadModule(&host);
  // Loaded only when a file needs it; named here so a missing one is seen.
  const std::string ffmpeg = FindFfmpegLibrary();
  std::printf("FFmpeg decoder: %s\n", ffmpeg.empty() ? "not found (files libsndfile cannot read fail)" : ffmpeg.c_str());
  return 0;
}

// Runs one command; args[0] is the command's name.
int Dispatch(int count, char** args) {
  const std::string command = args[0];
  if (command == "fingerprint") return RunFingerprint(count, args);
  if (command == "blocks") return RunBlocks(count, args);
  if (command == "decode") return RunDecode(count, args);
  if (command == "compare") return RunCompare(count, args);
  if (command == "plot") return RunPlot(count, args);
  if (command == "describe") return RunDescribe(count, args);
  if (command == "index") return RunIndex(count, args);
  if (command == "match") return RunMatch(count, args);
  if (command == "duplicates") return RunDuplicates(count, args);
  std::fprintf(stderr, "brenn: unknown command '%s' (see brenn --help)\n", command.c_str());
  return 2;
}

// Output lost on a full disk or a closed stdout must not pass for success.
int CheckStdout(int status) {
  if (status != 0) return status;
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  if (flushed && !std::ferror(stdout)) return 0;
  std::fprintf(stderr, "brenn: error: cannot write to standard output%s%s\n",
               flushed || errno == 0 ? "" : ": ", flushed || errno == 0 ? "" : std::strerror(errno));
  return 1;
}

int Main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kHelp, stderr);
    return 2;
  }
  const std::string first = argv[1];
  if (first == "help" && argc > 2) {
    char help[] = "--help";
    char* args[] = {argv[2], help, nullptr};
    return Dispatch(2, args);
  }
  if (first == "-h" || first == "--help" || first == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (first == "--version" || first.rfind("--module", 0) == 0) return Version(argc, argv);
  if (first[0] == '-') {
    std::fprintf(stderr, "brenn: unknown option '%s' (see brenn --help)\n", first.c_str());
    return 2;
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
  return CheckStdout(Main(argc, argv));
}
