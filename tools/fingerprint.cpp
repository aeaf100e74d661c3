// brenn fingerprint FILE|DIR...: fingerprints audio files, in parallel, to
// stdout or one document per input under -o DIR.
#include <filesystem>
#include <thread>

#include "host/audio/audio_input.h"
#include "host/batch.h"
#include "tools/command_line.h"
#include "tools/commands.h"

namespace brenn {

namespace {

// The scan's extensions in lines of at most 80 columns.
std::string ExtensionLines() {
  std::string list, line = " ";
  const std::string all = AudioExtensionsText() + " ";
  for (size_t at = 0, space; (space = all.find(' ', at)) != std::string::npos; at = space + 1) {
    const std::string ext = all.substr(at, space - at);
    if (line.size() + ext.size() + 1 > 78) {
      list += line + "\n";
      line = " ";
    }
    line += " " + ext;
  }
  return list + line + "\n";
}

}  // namespace

int RunFingerprint(int argc, char** argv) {
  CLI::App app{"", "fingerprint"};
  command::Setup(
      &app,
      "Fingerprints audio files with the Brenn module and prints one document per\n"
      "file. Reads WAV, AIFF, FLAC, Ogg Vorbis, Opus, MP3 and whatever else the\n"
      "installed libsndfile reads, and through FFmpeg M4A/MP4 (AAC, ALAC), WavPack,\n"
      "WMA, APE, Matroska, WebM and the audio track of video files, at any bit\n"
      "depth. Directories are searched recursively, in order of their paths, for\n"
      "regular files with these extensions:\n" +
          ExtensionLines() +
          "Hidden files and directories are skipped; symbolic links to directories are\n"
          "followed, each real directory once. The summary counts what was passed over.\n"
      "Rates other than " + AcceptedRatesText() + "\n"
      "are converted to the nearest of these at or above the input (at most 96000).\n"
      "Files are read at " +
          std::to_string(kMinInputRate) + " to " + std::to_string(kMaxInputRate) + " Hz and with up to " +
          std::to_string(kMaxInputChannels) + " channels; others are\nrefused.",
      "examples:\n"
      "  brenn fingerprint song.flac > song.xml\n"
      "  brenn fingerprint -o prints/ music/\n"
      "  brenn fingerprint -j 4 --format jsonl music/ > prints.jsonl\n"
      "\n"
      "exit status: 0 all files fingerprinted, 1 some failed, 2 usage error");
  std::vector<std::string> files;
  std::string output, jobs, format = "xml", filesFrom;
  bool quiet = false, nulSeparated = false, skipExisting = false;
  command::InputFlags flags;
  app.add_option("FILE|DIR", files, "audio files and directories")->type_name("");
  app.add_option("-o,--output", output,
                 "write one document per input into DIR (NAME.xml, the path under a directory "
                 "argument kept, under the argument's own name when there are several) instead "
                 "of stdout")
      ->type_name("DIR");
  app.add_option("--files-from", filesFrom,
                 "fingerprint the paths listed in FILE, one a line (\"-\": standard input); with "
                 "-o each keeps its path, made relative, under DIR")
      ->type_name("FILE");
  app.add_flag("-0,--null", nulSeparated, "the list is NUL-separated, as find -print0 writes it");
  app.add_flag("--skip-existing", skipExisting,
               "with -o: leave out every input whose output exists and is newer than the input "
               "(resumes an interrupted run)");
  app.add_option("-j,--jobs", jobs, "fingerprint N files at once (default: the number of cores)")
      ->type_name("N");
  app.add_option("--format", format,
                 "xml (default) or jsonl: one JSON object per file with path, sample_rate, "
                 "channels, duration_s, blocks, document")
      ->type_name("FORMAT");
  command::AddInputOptions(&app, &flags);
  app.add_flag("-q,--quiet", quiet, "no progress or per-file messages; errors are still shown");
  const int parsed = command::Parse(&app, argc, argv);
  if (parsed != command::kRun) return parsed;

  BatchOptions batch;
  batch.quiet = quiet;
  batch.jobs = int(std::max(1u, std::thread::hardware_concurrency()));
  uint64_t number = 0;
  if (!jobs.empty()) {
    if (!command::ParseCount(jobs, 1, kMaxJobs, &number))
      return command::Usage(app, "-j needs a number of files from 1 to " + std::to_string(kMaxJobs));
    batch.jobs = int(number);
  }
  if (format == "xml") {
    batch.format = OutputFormat::kXml;
  } else if (format == "jsonl") {
    batch.format = OutputFormat::kJsonl;
  } else {
    return command::Usage(app, "unknown format '" + format + "' (xml or jsonl)");
  }
  if (app.count("--output") > 0 && output.empty()) return command::Usage(app, "-o needs a directory");
  batch.outputDirectory = output;
  InputOptions input;
  std::string message;
  if (!command::ToInputOptions(flags, &input, &message)) return command::Usage(app, message);
  batch.fingerprint = input.fingerprint;
  if (files.empty() && filesFrom.empty()) return command::Usage(app, "no FILE or DIR given");
  if (!files.empty() && !filesFrom.empty())
    return command::Usage(app, "give FILE and DIR arguments or --files-from, not both");
  if (nulSeparated && filesFrom.empty()) return command::Usage(app, "-0 goes with --files-from");
  if (skipExisting && output.empty()) return command::Usage(app, "--skip-existing needs -o DIR");
  batch.skipExisting = skipExisting;
  if (!filesFrom.empty()) {
    std::string error;
    if (!ReadFileList(filesFrom, nulSeparated, &files, &error)) {
      std::fprintf(stderr, "brenn: %s\n", error.c_str());
      return command::kFailed;
    }
    if (files.empty()) {
      std::fprintf(stderr, "brenn: the list %s names no files\n", filesFrom.c_str());
      return command::kFailed;
    }
  }

  std::vector<BatchInput> inputs;
  ScanReport scan;
  CollectInputs(files, !filesFrom.empty(), &inputs, &scan);
  if (!quiet)
    for (const std::string& note : scan.notes) std::fprintf(stderr, "brenn: %s\n", note.c_str());
  for (const std::string& dir : scan.emptyDirectories)
    std::fprintf(stderr, "brenn: %s: no audio files in this directory\n", dir.c_str());
  batch.skipped = scan.skipped;
  if (inputs.empty()) {
    std::string summary;
    for (const auto& [reason, n] : scan.skipped) summary += ", " + std::to_string(n) + " skipped: " + reason;
    if (!summary.empty()) std::fprintf(stderr, "brenn: 0 fingerprinted%s\n", summary.c_str());
    return command::kFailed;
  }
  if (!batch.outputDirectory.empty()) {
    // Refuse an output directory that cannot exist before fingerprinting anything.
    std::error_code ec;
    std::filesystem::create_directories(batch.outputDirectory, ec);
    if (!std::filesystem::is_directory(batch.outputDirectory, ec)) {
      std::fprintf(stderr, "brenn: %s: cannot create the output directory\n", batch.outputDirectory.c_str());
      return command::kFailed;
    }
  }
  ModuleHost host;
  std::string error;
  if (!LoadModule(input.modulePath.empty() ? FindModule() : input.modulePath, &host, &error)) {
    std::fprintf(stderr, "brenn: %s\n", error.c_str());
    return command::kFailed;
  }
  const int status = RunBatch(host, inputs, batch);
  UnloadModule(&host);
  return scan.emptyDirectories.empty() ? status : command::kFailed;
}

}  // namespace brenn
