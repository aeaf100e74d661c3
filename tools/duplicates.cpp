// brenn duplicates: groups of library files that hold the same recording.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/common/terminal_text.h"
#include "host/document/block_table.h"
#include "host/library/library.h"
#include "tools/command_line.h"

namespace brenn {

namespace {

std::string Number(double v) { return FloatText(float(v)); }
// A float for JSON as %.9g prints it.
double Json9(double v) { return std::strtod(Number(v).c_str(), nullptr); }

}  // namespace

int RunDuplicates(const Command& self, int argc, char** argv) {
  command::CommandLine line(self,
      "Prints groups of files of the library that hold the same recording (across\n"
      "formats, bitrates, rates, gain and trims). Candidate pairs come from the\n"
      "library's candidate index; the measure of brenn compare then decides: two files\n"
      "are the same recording when they score at least the threshold (" +
          command::Figure(kMatchThreshold) + " by\n"
      "default, measured as the README describes). A group's similarity is the lowest\n"
      "score of any two of its files.",
      "formats: text (default); csv: columns group, similarity, path, one row per file;\n"
      "json: an array of groups with paths, similarity and pairs (a, b, similarity,\n"
      "offset_s).\n"
      "\n"
      "examples:\n"
      "  brenn duplicates\n"
      "  brenn duplicates --db prints.sqlite --format csv > dupes.csv\n"
      "\n"
      "exit status: 0 ok, 1 the library could not be read, 2 usage error");
  std::string db = DefaultLibraryPath(), format = "text";
  double threshold = kMatchThreshold;
  line.App().add_option("--db", db, "the library database")->type_name("PATH");
  line.App().add_option("--format", format, "text, csv or json")->check(CLI::IsMember({"text", "csv", "json"}))
      ->type_name("FORMAT");
  line.AddJobs("threads");
  line.App().add_option("--threshold", threshold,
                        "the lowest similarity of a duplicate (default " + command::Figure(kMatchThreshold) + ")")
      ->check(CLI::Range(0.0, 1.0))->type_name("X");
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  Library library;
  std::string error;
  if (!library.Open(db, Library::Mode::kRead, &error)) {
    line.Report(error);
    return command::kFailed;
  }
  const std::string note = library.CandidateNote();
  if (!note.empty()) line.Report(note);
  DuplicateOptions options;
  options.threads = line.Jobs();
  options.threshold = threshold;
  size_t pairs = 0;
  options.pairsCompared = &pairs;
  std::vector<DuplicateGroup> groups;
  if (!library.Duplicates(options, &groups, &error)) {
    line.Report(db, error);
    return command::kFailed;
  }
  line.Report(std::to_string(pairs) + " candidate pairs measured in full");
  std::string out;
  if (format == "json") {
    nlohmann::json all = nlohmann::json::array();
    for (const DuplicateGroup& g : groups) {
      nlohmann::json pairs = nlohmann::json::array();
      std::map<int64_t, std::string> pathOf;
      for (size_t i = 0; i < g.trackIds.size(); ++i) pathOf[g.trackIds[i]] = g.paths[i];
      for (const DuplicatePair& p : g.pairs)
        pairs.push_back({{"a", pathOf[p.a]}, {"b", pathOf[p.b]}, {"similarity", Json9(p.similarity)},
                         {"offset_s", Json9(p.offsetS)}});
      all.push_back({{"paths", g.paths}, {"similarity", Json9(g.similarity)}, {"pairs", pairs}});
    }
    out = all.dump(2) + "\n";
  } else if (format == "csv") {
    out = "group,similarity,path\n";
    for (size_t k = 0; k < groups.size(); ++k)
      for (const std::string& path : groups[k].paths)
        out += std::to_string(k + 1) + "," + Number(groups[k].similarity) + "," + CsvField(path) + "\n";
  } else {
    for (size_t k = 0; k < groups.size(); ++k) {
      const DuplicateGroup& g = groups[k];
      out += "group " + std::to_string(k + 1) + ": " + std::to_string(g.paths.size()) +
             " files, lowest similarity " + Number(g.similarity) + "\n";
      for (const std::string& path : g.paths) out += "  " + TerminalText(path) + "\n";
    }
    if (groups.empty()) out = "no duplicates\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return command::kOk;
}

}  // namespace brenn
