// brenn match: the tracks of the library a clip comes from.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/common/terminal_text.h"
#include "host/document/block_table.h"
#include "host/library/library.h"
#include "host/library/library_measure.h"
#include "tools/command_line.h"

namespace brenn {

namespace {

// A number for JSON to 9 significant digits, as brenn compare prints it.
double Json9(double v) {
  // Going through text and back leaves the double nearest to the 9-digit figure, so 0.123456789012
  // becomes 0.123456789 and the JSON shows no further digits. 40 bytes hold the longest %.9g
  // result, sign and exponent included.
  char text[40];
  std::snprintf(text, sizeof text, "%.9g", v);
  return std::strtod(text, nullptr);
}

// The format has to hold exactly one conversion for a double, since v is the only argument passed.
// With "%.3f", 0.98765 gives "0.988". Text beyond 31 characters would be cut.
std::string Short(double v, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

}  // namespace

// Works in stages: parse, open the library, settle the fingerprint rate, load the clips, match
// them one by one. The loop builds the text and the JSON side by side, and the chosen one is
// written once at the end. A library fault during the loop therefore returns with nothing on
// standard output, not even the clips already matched.
int RunMatch(const Command& self, int argc, char** argv) {
  command::CommandLine line(self,
      "Finds the tracks of the library that each clip comes from. Per clip: the best\n"
      "tracks with their similarity (0 to 1) and the offset in seconds at which the\n"
      "clip starts in the track, both as brenn compare TRACK CLIP prints them, and\n"
      "the verdict: match when the similarity is at least " + command::Figure(kMatchThreshold) +
          ", no match below, and\n"
      "too short for a clip of fewer than " + command::Figure(kMinClipBlocks) +
          " blocks (under about 7.5 s), on which the\n"
      "scores of its own recording and of others overlap (see docs/library.md).\n"
      "When the track repeats the music, so that another offset scores within " + command::Figure(kRepeatTie) +
          "\n"
      "of the best, the earliest play is given and a 'repeat' line names the other.\n"
      "When another track, or an offset of the best one more than a block away that\n"
      "is not a repeat, scores within " + command::Figure(kAmbiguityMargin) +
          " of it, an 'ambiguous' line says so. An INPUT\n"
      "is a document file (each document a clip), a --format jsonl batch, - for\n"
      "standard input, or an audio file, which is fingerprinted first, at the\n"
      "library's rate.",
      "examples:\n"
      "  brenn match clip.mp3\n"
      "  brenn match --db prints.sqlite --format json a.ogg b.xml\n"
      "\n"
      "exit status: 0 every clip was searched, 1 a clip or the library could not be\n"
      "read, 2 usage error");
  // These values are the defaults: Parse overwrites a variable only when its option is given.
  std::string db = DefaultLibraryPath(), format = "text";
  size_t limit = 5;
  std::vector<std::string> paths;
  CLI::App& app = line.App();
  app.add_option("INPUT", paths, "clips: documents, batches or audio files")->type_name("");
  app.add_option("--db", db, "the library database")->type_name("PATH");
  app.add_option("--format", format,
                 "text (default), readable figures, or json: one array with an object per clip (clip, "
                 "blocks, verdict, matches best first with path, similarity, offset_s, offset_blocks, "
                 "overlap_blocks, verdict, match, repeat, runner_up; ambiguous), numbers to 9 "
                 "significant digits")
      ->check(CLI::IsMember({"text", "json"}))->type_name("FORMAT");
  // The help text takes its default from limit itself, so this line has to run before Parse
  // changes the value.
  app.add_option("-n,--limit", limit, "tracks listed per clip (default " + std::to_string(limit) + ")")
      ->check(CLI::Range(1, 1000))->type_name("N");
  line.AddInputOptions();
  // Anything but kRun ends the command here, with the parse result as its exit status.
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  // INPUT is not marked as required on the option, so this check is what turns an empty command
  // line into a usage error.
  if (paths.empty()) return line.Usage("give at least one INPUT");

  Library library;
  std::string error;
  if (!library.Open(db, Library::Mode::kRead, &error)) {
    line.Report(error);
    return command::kFailed;
  }
  // A note is not a failure: it goes to standard error and the search goes on.
  const std::string note = library.CandidateNote();
  if (!note.empty()) line.Report(note);

  // Audio clips are fingerprinted at the library's rate, as its tracks were.
  InputOptions input = line.Inputs();
  // A rate given on the command line stands, and the library is then not asked for its own. The
  // rate has to be settled before the loader is built from input, or audio clips would be
  // fingerprinted at a different rate from the tracks they are compared with.
  if (!line.RateGiven() && !library.Rate(&input.fingerprint.rate, &error)) {
    line.Report(db, error);
    return command::kFailed;
  }
  InputLoader loader(input);
  std::vector<LoadedFingerprint> clips;
  // An input that fails to load does not stop the run. The clips that did load are still searched,
  // and the false kept here becomes exit status 1 at the end.
  const bool allLoaded = line.LoadAll(&loader, paths, &clips);
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  std::string text;
  MatchOptions options;
  options.limit = limit;
  // Counted in a pass of its own because the first clip of a file already needs the file's total.
  // Two clips from b.xml are told apart by document number, as in b.xml#2, while a lone clip keeps
  // the plain name b.xml.
  std::map<std::string, size_t> documents;
  for (const LoadedFingerprint& c : clips) ++documents[c.file];
  for (const LoadedFingerprint& clip : clips) {
    const std::vector<FeatureBlock>& blocks = clip.fingerprint.blocks;
    const std::string name =
        documents[clip.file] > 1 ? clip.file + "#" + std::to_string(clip.document) : clip.file;
    ClipAnswer answer;
    if (!library.Match(blocks, options, &answer, &error)) {
      line.Report(db, error);
      return command::kFailed;
    }
    nlohmann::ordered_json matches = nlohmann::ordered_json::array();
    // Only the text form goes through DisplayName and TerminalText; the JSON object below takes
    // the name as it is.
    text += TerminalText(DisplayName(name)) + "\n";
    if (answer.matches.empty()) text += "  no tracks to compare with\n";
    for (size_t i = 0; i < answer.matches.size(); ++i) {
      const TrackMatch& m = answer.matches[i];
      nlohmann::ordered_json o;
      o["path"] = m.path;
      o["similarity"] = Json9(m.similarity);
      o["offset_s"] = Json9(m.offsetS);
      o["offset_blocks"] = m.offsetBlocks;
      o["overlap_blocks"] = m.overlap;
      o["verdict"] = VerdictName(m.verdict);
      o["match"] = m.match;
      // A missing repeat or runner-up is written as null, so each match object has the same set of
      // fields.
      if (m.hasRepeat)
        o["repeat"] = {{"similarity", Json9(m.repeatSimilarity)}, {"offset_s", Json9(m.repeatOffsetS)}};
      else
        o["repeat"] = nullptr;
      if (m.hasRunnerUp)
        o["runner_up"] = {{"similarity", Json9(m.runnerUpSimilarity)}, {"offset_s", Json9(m.runnerUpOffsetS)}};
      else
        o["runner_up"] = nullptr;
      matches.push_back(o);
      const std::string verdict = VerdictName(m.verdict);
      // Pads the verdict to 11 columns so that the paths line up: "no match" has 8 characters and
      // gets 3 spaces. The subtraction is unsigned, so a verdict name must not be longer than 11
      // characters.
      text += "  " + std::to_string(i + 1) + ". " + Short(m.similarity, "%.3f") + " at " +
              Short(m.offsetS, "%.1f") + " s  " + verdict + std::string(11 - verdict.size(), ' ') +
              TerminalText(m.path) + "\n";
      // The text names a repeat for the best track only; the JSON carries it for each listed track
      // that has one.
      if (i == 0 && m.hasRepeat)
        text += "  repeat: also " + Short(m.repeatSimilarity, "%.3f") + " at " + Short(m.repeatOffsetS, "%.1f") +
                " s (the music repeats; the earliest play is given)\n";
    }
    // Stays null in the JSON unless the answer is ambiguous.
    nlohmann::ordered_json ambiguity = nullptr;
    if (answer.ambiguous) {
      // An empty ambiguityPath means that the rival is another offset of the best track, so the
      // JSON fills in that track's path and the text leaves out the "in PATH" part. Reading
      // matches[0] relies on an ambiguous answer holding at least one match.
      const std::string other = answer.ambiguityPath.empty() ? answer.matches[0].path : answer.ambiguityPath;
      ambiguity = {{"path", other}, {"similarity", Json9(answer.ambiguitySimilarity)},
                   {"offset_s", Json9(answer.ambiguityOffsetS)}};
      text += "  ambiguous: also " + Short(answer.ambiguitySimilarity, "%.3f") + " at " +
              Short(answer.ambiguityOffsetS, "%.1f") + " s" +
              (answer.ambiguityPath.empty() ? std::string() : " in " + TerminalText(answer.ambiguityPath)) +
              "\n";
    }
    // This goes to standard error and leaves the exit status alone; the clip's results are still
    // printed.
    if (blocks.size() < kMinClipBlocks)
      line.Report(DisplayName(name), "only " + std::to_string(blocks.size()) + " blocks (fewer than " +
                                         std::to_string(kMinClipBlocks) + "): too short for a verdict");
    nlohmann::ordered_json o;
    o["clip"] = name;
    o["blocks"] = blocks.size();
    // The clip's verdict is that of its best track. With no tracks to compare with it is "no
    // match", whatever the clip's length.
    o["verdict"] = answer.matches.empty() ? "no match" : VerdictName(answer.matches[0].verdict);
    o["matches"] = matches;
    o["ambiguous"] = ambiguity;
    all.push_back(o);
  }
  // With no clips loaded, the JSON is still a valid empty array, while the text is empty.
  const std::string out = format == "json" ? all.dump(2) + "\n" : text;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return allLoaded ? command::kOk : command::kFailed;
}

}  // namespace brenn
