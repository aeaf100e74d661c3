// brenn match: the tracks of the library a clip comes from.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/common/terminal_text.h"
#include "host/document/block_table.h"
#include "host/library/library.h"
#include "tools/command_line.h"

namespace brenn {

namespace {

// A float for JSON as %.9g prints it.
double Json9(double v) { return std::strtod(FloatText(float(v)).c_str(), nullptr); }

std::string Short(double v, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

}  // namespace

int RunMatch(const Command& self, int argc, char** argv) {
  command::CommandLine line(self,
      "Finds the tracks of the library that each clip comes from. Per clip: the best\n"
      "tracks with their similarity (0 to 1, as brenn compare measures it), the offset\n"
      "in seconds at which the clip starts in the track, and the verdict: match when\n"
      "the similarity is at least " + command::Figure(kMatchThreshold) +
          ", a threshold measured on re-encoded,\n"
      "gain-changed, resampled, trimmed and excerpted copies against different\n"
      "recordings (see the README). When another track or another offset of the\n"
      "best one scores within " + command::Figure(kAmbiguityMargin) +
          " of it, an 'ambiguous' line says so. An INPUT is a\n"
      "document file (each document a clip), a --format jsonl batch, - for standard\n"
      "input, or an audio file, which is fingerprinted first, at the library's rate.\n"
      "Clips shorter than 10 s give rough scores and offsets.",
      "examples:\n"
      "  brenn match clip.mp3\n"
      "  brenn match --db prints.sqlite --format json a.ogg b.xml\n"
      "\n"
      "exit status: 0 every clip was searched, 1 a clip or the library could not be\n"
      "read, 2 usage error");
  std::string db = DefaultLibraryPath(), format = "text";
  size_t limit = 5;
  std::vector<std::string> paths;
  CLI::App& app = line.App();
  app.add_option("INPUT", paths, "clips: documents, batches or audio files")->type_name("");
  app.add_option("--db", db, "the library database")->type_name("PATH");
  app.add_option("--format", format,
                 "text (default) or json: one array with an object per clip (clip, blocks, matches "
                 "best first with path, similarity, offset_s, offset_blocks, overlap_blocks, match, "
                 "runner_up; ambiguous)")
      ->check(CLI::IsMember({"text", "json"}))->type_name("FORMAT");
  app.add_option("-n,--limit", limit, "tracks listed per clip (default " + std::to_string(limit) + ")")
      ->check(CLI::Range(1, 1000))->type_name("N");
  line.AddInputOptions();
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  if (paths.empty()) return line.Usage("give at least one INPUT");

  Library library;
  std::string error;
  if (!library.Open(db, Library::Mode::kRead, &error)) {
    line.Report(error);
    return command::kFailed;
  }
  const std::string note = library.CandidateNote();
  if (!note.empty()) line.Report(note);

  // Audio clips are fingerprinted at the library's rate, as its tracks were.
  InputOptions input = line.Inputs();
  if (!line.RateGiven() && !library.Rate(&input.fingerprint.rate, &error)) {
    line.Report(db, error);
    return command::kFailed;
  }
  InputLoader loader(input);
  std::vector<LoadedFingerprint> clips;
  const bool allLoaded = line.LoadAll(&loader, paths, &clips);
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  std::string text;
  MatchOptions options;
  options.limit = limit;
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
      o["match"] = m.match;
      if (m.hasRunnerUp)
        o["runner_up"] = {{"similarity", Json9(m.runnerUpSimilarity)}, {"offset_s", Json9(m.runnerUpOffsetS)}};
      else
        o["runner_up"] = nullptr;
      matches.push_back(o);
      text += "  " + std::to_string(i + 1) + ". " + FloatText(float(m.similarity)) + " at " +
              FloatText(float(m.offsetS)) + " s  " + (m.match ? "match    " : "no match ") + " " +
              TerminalText(m.path) + "\n";
    }
    nlohmann::ordered_json ambiguity = nullptr;
    if (answer.ambiguous) {
      const std::string other = answer.ambiguityPath.empty() ? answer.matches[0].path : answer.ambiguityPath;
      ambiguity = {{"path", other}, {"similarity", Json9(answer.ambiguitySimilarity)},
                   {"offset_s", Json9(answer.ambiguityOffsetS)}};
      text += "  ambiguous: also " + Short(answer.ambiguitySimilarity, "%.2f") + " at " +
              Short(answer.ambiguityOffsetS, "%.1f") + " s" +
              (answer.ambiguityPath.empty() ? std::string() : " in " + TerminalText(answer.ambiguityPath)) +
              "\n";
    }
    if (blocks.size() < 8)
      line.Report(DisplayName(name), "only " + std::to_string(blocks.size()) +
                                         " blocks; its score and offset are rough ones");
    nlohmann::ordered_json o;
    o["clip"] = name;
    o["blocks"] = blocks.size();
    o["matches"] = matches;
    o["ambiguous"] = ambiguity;
    all.push_back(o);
  }
  const std::string out = format == "json" ? all.dump(2) + "\n" : text;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return allLoaded ? command::kOk : command::kFailed;
}

}  // namespace brenn
