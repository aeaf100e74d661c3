// brenn fingerprint FILE|DIR...: fingerprints audio files, in parallel, to
// stdout or one document per input under -o DIR.
#include <filesystem>

#include "host/audio/audio_input.h"
#include "host/batch.h"
#include "tools/command_line.h"

namespace brenn {

namespace {

// The scan's extensions in lines of at most 80 columns.
std::string ExtensionLines() {
  // A line starts with one space and each extension brings another, so lines are indented by two.
  // The space added to the end of the list gives the last extension a terminator like the others.
  std::string list, line = " ";
  const std::string all = AudioExtensionsText() + " ";
  // Each turn takes the text between at and the next space. For "wav flac " that is 0 to 3, then 4
  // to 8; the search from 9 finds nothing and ends the loop.
  for (size_t at = 0, space; (space = all.find(' ', at)) != std::string::npos; at = space + 1) {
    const std::string ext = all.substr(at, space - at);
    // The 1 is the space before the extension. With 74 characters on the line, a three-letter
    // extension makes 78 and still fits, while a four-letter one would make 79 and opens a new
    // line.
    if (line.size() + ext.size() + 1 > 78) {
      list += line + "\n";
      line = " ";
    }
    line += " " + ext;
  }
  // The loop stores a line only when the next extension does not fit, so the last one is added
  // here.
  return list + line + "\n";
}

}  // namespace

// Works from the cheapest check to the costliest: options, file list, scan, output directory,
// module. Whatever can be refused is refused before the first file is fingerprinted, and RunBatch
// then does the work and yields the exit status.
int RunFingerprint(const Command& self, int argc, char** argv) {
  command::CommandLine line(
      self,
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
      "exit status: 0 every input fingerprinted or passed over (up to date, or failed\n"
      "before and unchanged since), 1 some inputs failed in this run, 2 usage error,\n"
      "130 interrupted (the summary says how to go on)");
  std::vector<std::string> files;
  std::string output, format = "xml", filesFrom;
  bool nulSeparated = false, skipExisting = false, retryFailed = false, verbose = false;
  CLI::App& app = line.App();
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
  app.add_flag("--retry-failed", retryFailed,
               "with -o: fingerprint again the inputs that failed before (each leaves OUTPUT.failed "
               "beside its output; an unchanged one is otherwise passed over)");
  app.add_flag("-v,--verbose", verbose,
               "also print what the decoders said of each failure, and how many files had samples "
               "clipped in the conversion to 16 bits");
  line.AddJobs("fingerprint N files at once");
  app.add_option("--format", format,
                 "xml (default) or jsonl: one JSON object per file with path, sample_rate, "
                 "channels, duration_s, blocks, clipped_samples, document")
      ->type_name("FORMAT");
  line.AddInputOptions();
  line.AddQuiet();
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;

  const bool quiet = line.Quiet();
  BatchOptions batch;
  batch.name = command::Prefix(line.Name());
  batch.quiet = quiet;
  batch.verbose = verbose;
  batch.jobs = line.Jobs();
  if (format == "xml") {
    batch.format = OutputFormat::kXml;
  } else if (format == "jsonl") {
    batch.format = OutputFormat::kJsonl;
  } else {
    return line.Usage("unknown format '" + format + "' (xml or jsonl)");
  }
  // An empty argument to -o leaves output just as it is without the option, so the count tells
  // them apart. Otherwise an unset shell variable in -o "$DIR" would send every document to
  // stdout.
  if (app.count("--output") > 0 && output.empty()) return line.Usage("-o needs a directory");
  batch.outputDirectory = output;
  const InputOptions& input = line.Inputs();
  batch.fingerprint = input.fingerprint;
  // This and the next test leave exactly one source of paths, either the arguments or the list.
  if (files.empty() && filesFrom.empty()) return line.Usage("no FILE or DIR given");
  if (!files.empty() && !filesFrom.empty()) return line.Usage("give FILE and DIR arguments or --files-from, not both");
  if (nulSeparated && filesFrom.empty()) return line.Usage("-0 goes with --files-from");
  // Both options work from what an earlier run left under DIR, the outputs and the .failed files
  // beside them, so they mean nothing when writing to stdout.
  if (skipExisting && output.empty()) return line.Usage("--skip-existing needs -o DIR");
  if (retryFailed && output.empty()) return line.Usage("--retry-failed needs -o DIR");
  batch.skipExisting = skipExisting;
  batch.retryFailed = retryFailed;
  // files is still empty at this point, because arguments together with a list were refused above;
  // from here on both sources are treated alike.
  if (!filesFrom.empty()) {
    std::string error;
    if (!ReadFileList(filesFrom, nulSeparated, &files, &error)) {
      line.Report(error);
      return command::kFailed;
    }
    // The command line was correct, so an empty list counts as a failed run and not as a usage
    // error.
    if (files.empty()) {
      line.Report(filesFrom, "the list names no files");
      return command::kFailed;
    }
  }

  std::vector<BatchInput> inputs;
  ScanReport scan;
  CollectInputs(files, !filesFrom.empty(), &inputs, &scan);
  // --quiet silences the notes but not the empty directories below, since those make the run fail
  // and the user has to learn why.
  if (!quiet)
    for (const std::string& note : scan.notes) line.Report(note);
  for (const std::string& dir : scan.emptyDirectories) line.Report(dir, "no audio files in this directory");
  // RunBatch gets the counts for its summary. When there are no inputs it is not reached, and the
  // branch below builds the summary itself.
  batch.skipped = scan.skipped;
  if (inputs.empty()) {
    std::string summary;
    // Two files passed over for one reason give "0 fingerprinted, 2 skipped: " and the reason.
    for (const auto& [reason, n] : scan.skipped) summary += ", " + std::to_string(n) + " skipped: " + reason;
    if (!summary.empty()) line.Report("0 fingerprinted" + summary);
    return command::kFailed;
  }
  if (!batch.outputDirectory.empty()) {
    // Refuse an output directory that cannot exist before fingerprinting anything.
    std::error_code ec;
    std::filesystem::create_directories(batch.outputDirectory, ec);
    // This test decides, not the error of create_directories: a directory that already exists
    // passes, while a regular file of that name is refused. The error_code overloads report
    // failure without throwing.
    if (!std::filesystem::is_directory(batch.outputDirectory, ec)) {
      line.Report(batch.outputDirectory, "cannot create the output directory");
      return command::kFailed;
    }
  }
  ModuleHost host;
  std::string error;
  // A path from --module wins; the search happens only without one.
  if (!LoadModule(input.modulePath.empty() ? FindModule() : input.modulePath, &host, &error)) {
    line.Report(error);
    return command::kFailed;
  }
  const int status = RunBatch(host, inputs, batch);
  // RunBatch uses the loaded module, so it may be unloaded only after the batch returns; the
  // status is kept aside for that.
  UnloadModule(&host);
  // A directory without audio fails the run even when every file found elsewhere was
  // fingerprinted.
  return scan.emptyDirectories.empty() ? status : command::kFailed;
}

}  // namespace brenn
