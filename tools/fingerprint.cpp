// brenn fingerprint and brenn blocks.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/feature_block.h"
#include "tools/audio_input.h"
#include "tools/batch.h"
#include "tools/commands.h"
#include "tools/document_reader.h"
#include "tools/module_host.h"

namespace {

constexpr uint32_t kMaxChunkBytes = 64u << 20;
constexpr int kMaxJobs = 256;

const char kFingerprintHelp[] =
    "usage: brenn fingerprint [OPTIONS] FILE|DIR...\n"
    "\n"
    "Fingerprints audio files with the Brenn module and prints one document per\n"
    "file. Reads WAV, AIFF, FLAC, Ogg Vorbis, Opus, MP3 and whatever else the\n"
    "installed libsndfile reads, at any bit depth and channel count. Directories\n"
    "are searched recursively for audio files (hidden files are skipped).\n"
    "\n"
    "options:\n"
    "  -o, --output DIR   write one document per input into DIR (NAME.xml, the\n"
    "                     path under a directory argument kept) instead of stdout\n"
    "  -j, --jobs N       fingerprint N files at once (default: the number of cores)\n"
    "  --format FORMAT    xml (default) or jsonl: one JSON object per file with\n"
    "                     path, sample_rate, channels, duration_s, blocks, document\n"
    "  --chunk BYTES      bytes written to the module per call (default 4096,\n"
    "                     rounded down to whole frames)\n"
    "  --no-resample      refuse sample rates the module does not accept instead of\n"
    "                     converting them\n"
    "  --module PATH      the module to load (default: libbrenn.so beside brenn)\n"
    "  -q, --quiet        no progress or per-file messages; errors are still shown\n"
    "  -h, --help         this text\n"
    "\n"
    "Rates other than 11025, 16000, 22050, 24000, 32000, 44100, 48000 and 96000 Hz\n"
    "are converted to the nearest of these at or above the input (at most 96000).\n"
    "Files are read at 1000 to 768000 Hz and with up to 255 channels; others are\n"
    "refused. A directory walk takes regular files only.\n"
    "\n"
    "examples:\n"
    "  brenn fingerprint song.flac > song.xml\n"
    "  brenn fingerprint -o prints/ music/\n"
    "  brenn fingerprint -j 4 --format jsonl music/ > prints.jsonl\n"
    "\n"
    "exit status: 0 all files fingerprinted, 1 some failed, 2 usage error\n";

const char kBlocksHelp[] =
    "usage: brenn blocks [OPTIONS] FILE\n"
    "\n"
    "Prints the feature blocks of a fingerprint, one block a line, its 79 values\n"
    "separated by spaces. FILE is a fingerprint document (\"-\" reads one from\n"
    "stdin) or an audio file, which is fingerprinted first.\n"
    "\n"
    "options:\n"
    "  --chunk BYTES, --no-resample, --module PATH   as for brenn fingerprint\n"
    "  -h, --help                                     this text\n"
    "\n"
    "examples:\n"
    "  brenn blocks song.xml\n"
    "  brenn blocks song.flac | head -3\n"
    "\n"
    "exit status: 0 ok, 1 the file could not be read, 2 usage error\n";

int Usage(const char* command, const std::string& message) {
  std::fprintf(stderr, "brenn %s: %s\n(see brenn %s --help)\n", command, message.c_str(), command);
  return 2;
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

struct CommandLine {
  std::vector<std::string> files;
  BatchOptions batch;
  std::string modulePath;
  bool help = false;
};

// Parses the options of fingerprint (batchOptions) or blocks; returns false
// with a message on a usage error.
bool ParseCommandLine(int argc, char** argv, bool batchOptions, CommandLine* cl,
                      std::string* message) {
  cl->batch.jobs = int(std::max(1u, std::thread::hardware_concurrency()));
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (optionsDone || arg.empty() || arg[0] != '-' || arg == "-") {
      cl->files.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    std::string name = arg, value;
    bool inlineValue = false;
    const size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      inlineValue = true;
    } else if ((arg.rfind("-j", 0) == 0 || arg.rfind("-o", 0) == 0) && arg.size() > 2) {
      name = arg.substr(0, 2);
      value = arg.substr(2);
      inlineValue = true;
    }
    const bool takesValue = name == "--chunk" || name == "--module" ||
                            (batchOptions && (name == "-j" || name == "--jobs" || name == "-o" ||
                                              name == "--output" || name == "--format"));
    if (takesValue && !inlineValue) {
      if (i + 1 >= argc) {
        *message = "option " + name + " needs a value";
        return false;
      }
      value = argv[++i];
    } else if (!takesValue && inlineValue) {
      *message = "option " + name + " takes no value";
      return false;
    }
    uint64_t number = 0;
    if (name == "-h" || name == "--help") {
      cl->help = true;
    } else if (name == "--no-resample") {
      cl->batch.fingerprint.resample = false;
    } else if (name == "--module") {
      cl->modulePath = value;
    } else if (name == "--chunk") {
      if (!ParseCount(value, 2, kMaxChunkBytes, &number)) {
        *message = "--chunk needs a byte count from 2 to " + std::to_string(kMaxChunkBytes);
        return false;
      }
      cl->batch.fingerprint.chunkBytes = uint32_t(number);
    } else if (batchOptions && (name == "-q" || name == "--quiet")) {
      cl->batch.quiet = true;
    } else if (batchOptions && (name == "-j" || name == "--jobs")) {
      if (!ParseCount(value, 1, kMaxJobs, &number)) {
        *message = "-j needs a number of files from 1 to " + std::to_string(kMaxJobs);
        return false;
      }
      cl->batch.jobs = int(number);
    } else if (batchOptions && (name == "-o" || name == "--output")) {
      if (value.empty()) {
        *message = "-o needs a directory";
        return false;
      }
      cl->batch.outputDirectory = value;
    } else if (batchOptions && name == "--format") {
      if (value == "xml") {
        cl->batch.format = OutputFormat::kXml;
      } else if (value == "jsonl") {
        cl->batch.format = OutputFormat::kJsonl;
      } else {
        *message = "unknown format '" + value + "' (xml or jsonl)";
        return false;
      }
    } else {
      *message = "unknown option '" + arg + "'";
      return false;
    }
  }
  return true;
}

bool Load(const std::string& modulePath, ModuleHost* host) {
  std::string error;
  if (LoadModule(modulePath.empty() ? ModulePathNextToProgram() : modulePath, host, &error))
    return true;
  std::fprintf(stderr, "brenn: %s\n", error.c_str());
  return false;
}

// The first bytes of a file, to tell a document from audio.
bool ReadHead(const std::string& path, std::string* head, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    *error = errno == ENOENT ? "no such file" : std::string("cannot read: ") + std::strerror(errno);
    return false;
  }
  char buffer[64];
  f.read(buffer, sizeof buffer);
  head->assign(buffer, size_t(f.gcount()));
  return true;
}

}  // namespace

int RunFingerprint(int argc, char** argv) {
  CommandLine cl;
  std::string message;
  if (!ParseCommandLine(argc, argv, true, &cl, &message)) return Usage("fingerprint", message);
  if (cl.help) {
    std::fputs(kFingerprintHelp, stdout);
    return 0;
  }
  if (cl.files.empty()) return Usage("fingerprint", "no FILE or DIR given");

  std::vector<BatchInput> inputs;
  std::vector<std::string> empty;
  CollectInputs(cl.files, &inputs, &empty);
  for (const std::string& dir : empty)
    std::fprintf(stderr, "brenn: %s: no audio files in this directory\n", dir.c_str());
  if (inputs.empty()) return 1;
  if (!cl.batch.outputDirectory.empty()) {
    // Refuse an output directory that cannot exist before fingerprinting anything.
    std::error_code ec;
    std::filesystem::create_directories(cl.batch.outputDirectory, ec);
    if (!std::filesystem::is_directory(cl.batch.outputDirectory, ec)) {
      std::fprintf(stderr, "brenn: %s: cannot create the output directory\n",
                   cl.batch.outputDirectory.c_str());
      return 1;
    }
  }

  ModuleHost host;
  if (!Load(cl.modulePath, &host)) return 1;
  const int status = RunBatch(host, inputs, cl.batch);
  UnloadModule(&host);
  return empty.empty() ? status : 1;
}

int RunBlocks(int argc, char** argv) {
  CommandLine cl;
  std::string message;
  if (!ParseCommandLine(argc, argv, false, &cl, &message)) return Usage("blocks", message);
  if (cl.help) {
    std::fputs(kBlocksHelp, stdout);
    return 0;
  }
  if (cl.files.size() != 1) return Usage("blocks", "give exactly one FILE");
  const std::string& path = cl.files[0];

  std::string head, error;
  Fingerprint fingerprint;
  if (path != "-" && !ReadHead(path, &head, &error)) {
    std::fprintf(stderr, "brenn: %s: error: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  if (path == "-" || LooksLikeDocument(head)) {
    if (!ReadFingerprintFile(path, &fingerprint, &error)) {
      std::fprintf(stderr, "brenn: %s\n", error.c_str());
      return 1;
    }
  } else {
    // Not a document: fingerprint it as audio.
    ModuleHost host;
    if (!Load(cl.modulePath, &host)) return 1;
    FingerprintOutcome outcome;
    const bool ok = FingerprintAudioFile(host, path, cl.batch.fingerprint, &outcome, &error);
    UnloadModule(&host);
    ReadFailure failure;
    if (!ok) {
      std::fprintf(stderr, "brenn: %s: error: %s\n", path.c_str(), error.c_str());
      return 1;
    }
    if (!ParseFingerprintDocument(outcome.document, &fingerprint, &failure)) {
      std::fprintf(stderr, "brenn: %s: the module's document does not read back: line %u: %s\n",
                   path.c_str(), failure.line, failure.message.c_str());
      return 1;
    }
  }
  const std::vector<FeatureBlock>& blocks = fingerprint.blocks;
  std::string out;
  char number[32];
  for (const FeatureBlock& block : blocks) {
    for (uint32_t v = 0; v < kBlockValues; ++v) {
      std::snprintf(number, sizeof number, v == 0 ? "%.9g" : " %.9g", double(block.values[v]));
      out += number;
    }
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
