// brenn duplicates: groups of library files that hold the same recording,
// each with the facts that tell which copy to keep, best first.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/common/terminal_text.h"
#include "host/document/block_table.h"
#include "host/library/library.h"
#include "tools/command_line.h"
#include "tools/track_columns.h"

namespace brenn {

namespace {

// Lists groups of library files that hold the same recording, and ranks the copies in each.
// RunDuplicates opens the library for reading and has it find the groups, RankGroups joins them
// with the facts of the track listing, and one of four output functions turns the result into a
// single string that is written to stdout at the end. The ranked groups point into the vector of
// groups, so that vector must stay alive and unchanged until the output is built. The output
// functions do no sorting of their own: they rely on RankGroups having put the best copy first.
std::string Number(double v) { return FloatText(float(v)); }
// A float for JSON as %.9g prints it.
double Json9(double v) { return std::strtod(Number(v).c_str(), nullptr); }

// One group: its files' facts, the copy to keep first (BetterCopy).
struct RankedGroup {
  // Not owned: it points into the vector given to RankGroups, which must outlive this and must not
  // grow meanwhile.
  const DuplicateGroup* group;
  // Sorted, so a position here does not match the same position in the group's trackIds and paths.
  std::vector<TrackFacts> files;
};

// The groups with their files' facts from the track listing; a track gone
// from it since (pruned meanwhile) keeps its path alone.
bool RankGroups(Library* library, const std::vector<DuplicateGroup>& groups, std::vector<RankedGroup>* ranked,
                std::string* error) {
  // byId holds pointers into these rows, so they must not be changed or moved while the map is in
  // use.
  std::vector<TrackRow> rows;
  if (!library->TrackList({}, &rows, error)) return false;
  std::unordered_map<int64_t, const TrackFacts*> byId;
  for (const TrackRow& r : rows) byId[r.id] = &r.facts;
  for (const DuplicateGroup& g : groups) {
    // g is a reference to the caller's element, not a copy made by the loop, so its address stays
    // good after the loop ends.
    RankedGroup rg{&g, {}};
    // trackIds and paths are parallel: index i names the same file in both.
    for (size_t i = 0; i < g.trackIds.size(); ++i) {
      const auto found = byId.find(g.trackIds[i]);
      TrackFacts facts;
      if (found != byId.end()) facts = *found->second;
      // The group's path replaces the one from the listing, so the paths of files agree with those
      // that JsonOutput gives for pairs, which also come from the group.
      facts.path = g.paths[i];
      rg.files.push_back(facts);
    }
    // Everything later takes files[0] for the copy to keep. std::sort is not stable, so copies
    // that BetterCopy ranks equal may come out in either order.
    std::sort(rg.files.begin(), rg.files.end(), BetterCopy);
    ranked->push_back(std::move(rg));
  }
  return true;
}

std::string JsonOutput(const std::vector<RankedGroup>& groups) {
  // ordered_json keeps keys in the order they are set, where plain json would sort them. Starting
  // from array() makes a library without duplicates print an empty array instead of null.
  nlohmann::ordered_json all = nlohmann::ordered_json::array();
  for (const RankedGroup& rg : groups) {
    const DuplicateGroup& g = *rg.group;
    // Pairs name their tracks by id, and the sorted files no longer follow the order of the ids,
    // so the paths are looked up through this map.
    std::map<int64_t, std::string> pathOf;
    for (size_t i = 0; i < g.trackIds.size(); ++i) pathOf[g.trackIds[i]] = g.paths[i];
    nlohmann::ordered_json pairs = nlohmann::ordered_json::array(), files = nlohmann::ordered_json::array();
    std::vector<std::string> paths;
    for (const DuplicatePair& p : g.pairs)
      pairs.push_back({{"a", pathOf[p.a]}, {"b", pathOf[p.b]}, {"similarity", Json9(p.similarity)},
                       {"offset_s", Json9(p.offsetS)}});
    // One pass fills both arrays, so paths and files share the best-first order and the same index
    // means the same file.
    for (const TrackFacts& f : rg.files) {
      nlohmann::ordered_json o;
      command::AddFileJson(f, &o);
      files.push_back(o);
      paths.push_back(f.path);
    }
    nlohmann::ordered_json group;
    group["paths"] = paths;
    group["similarity"] = Json9(g.similarity);
    // The first path is the best copy because of the sort in RankGroups. front() requires that the
    // group has at least one file.
    group["keep"] = paths.front();
    group["files"] = files;
    group["pairs"] = pairs;
    all.push_back(group);
  }
  return JsonText(all) + "\n";
}

// Flattens the groups to one row per file, repeating the group's number and similarity. Groups of
// 2 and 3 files give the header and five rows, ranked 1, 2 and then 1, 2, 3; without groups only
// the header remains.
std::string CsvOutput(const std::vector<RankedGroup>& groups) {
  std::string out = "group,similarity,rank," + command::FileCsvHeader() + "\n";
  for (size_t k = 0; k < groups.size(); ++k)
    for (size_t i = 0; i < groups[k].files.size(); ++i)
      out += std::to_string(k + 1) + "," + Number(groups[k].group->similarity) + "," + std::to_string(i + 1) + "," +
             command::FileCsvCells(groups[k].files[i]) + "\n";
  return out;
}

std::string TextOutput(const std::vector<RankedGroup>& groups) {
  std::string out;
  for (size_t k = 0; k < groups.size(); ++k) {
    const RankedGroup& rg = groups[k];
    out += "group " + std::to_string(k + 1) + ": " + std::to_string(rg.files.size()) + " files, lowest similarity " +
           Number(rg.group->similarity) + "\n";
    // Both labels are nine characters wide, which lines up the paths. They pass through
    // TerminalText here, while KeepBestOutput writes them byte for byte because a script has to
    // open them.
    for (size_t i = 0; i < rg.files.size(); ++i)
      out += std::string(i == 0 ? "  keep   " : "  other  ") + TerminalText(rg.files[i].path) + "  (" +
             command::FileText(rg.files[i]) + ")\n";
  }
  return groups.empty() ? "no duplicates\n" : out;
}

// The paths of every copy but the best of each group, one a line or each
// ended by NUL; false with *error when a path holds a line feed and
// the lines would not tell it apart.
bool KeepBestOutput(const std::vector<RankedGroup>& groups, bool nul, std::string* out, std::string* error) {
  // Starting at 1 passes over the best copy, so a group contributes one path fewer than it has
  // files.
  for (const RankedGroup& rg : groups)
    for (size_t i = 1; i < rg.files.size(); ++i) {
      const std::string& path = rg.files[i].path;
      // Only the line mode needs this test: a path cannot contain NUL, so NUL-ended paths stay
      // distinct whatever they hold.
      if (!nul && path.find('\n') != std::string::npos) {
        *error = path + ": the path holds a line feed; with -0 the paths are NUL-separated";
        // Paths added before this one remain in *out; the caller then reports the error and prints
        // none of them, so a script never acts on a partial list.
        return false;
      }
      *out += path + (nul ? '\0' : '\n');
    }
  return true;
}

}  // namespace

int RunDuplicates(const Command& self, int argc, char** argv) {
  command::CommandLine line(self,
      "Prints groups of files of the library that hold the same recording (across\n"
      "formats, bitrates, rates, gain and trims), each file with its format, codec,\n"
      "bit rate, rate, channels, duration and size, the copy to keep first: lossless\n"
      "before lossy, then the higher bit rate, the higher rate, the longer. Candidate\n"
      "pairs come from the library's candidate index; the measure of brenn compare\n"
      "then decides: two files are the same recording when they score at least the\n"
      "threshold (" +
          command::Figure(kMatchThreshold) + " by default, measured as the README describes). A\n"
      "group's similarity is the lowest score of any two of its files. Nothing is\n"
      "ever deleted: --keep-best prints the paths of the other copies, for a script.",
      "formats: text (default); csv: columns group, similarity, rank (1: the copy to\n"
      "keep), path, format, codec, lossless, bit_rate, rate, channels, duration_s,\n"
      "size, one row per file; json: an array of groups with paths (best first),\n"
      "similarity, keep, files (the same fields per file) and pairs (a, b,\n"
      "similarity, offset_s).\n"
      "\n"
      "examples:\n"
      "  brenn duplicates\n"
      "  brenn duplicates --db prints.sqlite --format csv > dupes.csv\n"
      "  brenn duplicates --keep-best -0 | xargs -0 -r mv -t ~/attic/\n"
      "\n"
      "exit status: 0 ok, 1 the library could not be read, 2 usage error");
  std::string db = DefaultLibraryPath(), format = "text";
  double threshold = kMatchThreshold;
  bool keepBest = false, nul = false;
  line.App().add_option("--db", db, "the library database")->type_name("PATH");
  line.App().add_option("--format", format, "text, csv or json")->check(CLI::IsMember({"text", "csv", "json"}))
      ->type_name("FORMAT");
  line.App().add_flag("--keep-best", keepBest,
                      "print only the paths of the copies other than the best of each group, one a line");
  line.App().add_flag("-0,--null", nul, "with --keep-best: end each path with NUL instead (for xargs -0)");
  line.AddJobs("threads");
  line.App().add_option("--threshold", threshold,
                        "the lowest similarity of a duplicate (default " + command::Figure(kMatchThreshold) + ")")
      ->check(CLI::Range(0.0, 1.0))->type_name("X");
  // Any result other than kRun is already the exit status.
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  if (nul && !keepBest) return line.Usage("-0 goes with --keep-best");
  // Since text is the default, an explicit --format text cannot be told from none and is accepted
  // here.
  if (keepBest && format != "text") return line.Usage("--keep-best prints paths only; leave out --format");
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
  std::vector<RankedGroup> ranked;
  // RankGroups runs only if Duplicates succeeded, so error holds the message of whichever step
  // failed.
  if (!library.Duplicates(options, &groups, &error) || !RankGroups(&library, groups, &ranked, &error)) {
    line.Report(db, error);
    return command::kFailed;
  }
  line.Report(std::to_string(pairs) + " candidate pairs measured in full");
  std::string out;
  if (keepBest) {
    if (!KeepBestOutput(ranked, nul, &out, &error)) {
      line.Report(error);
      return command::kFailed;
    }
  } else {
    out = format == "json" ? JsonOutput(ranked) : format == "csv" ? CsvOutput(ranked) : TextOutput(ranked);
  }
  // The length is passed explicitly because -0 puts NULs inside the string, where a C string
  // function would stop. Write errors are caught later, when CheckStdout flushes the stream.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return command::kOk;
}

}  // namespace brenn
