// brenn match: the tracks of the library a clip comes from.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "host/library.h"
#include "host/library_clip.h"
#include "tools/commands.h"

namespace {

const char kMatchHelp[] =
    "Finds the tracks of the library that each clip (an audio file or a fingerprint\n"
    "document) comes from. Per clip: the best tracks with their similarity (0 to 1,\n"
    "as brenn compare measures it), the offset in seconds at which the clip starts\n"
    "in the track, and the verdict: match when the similarity is at least 0.62, a\n"
    "threshold measured on re-encoded, gain-changed, resampled, trimmed and excerpted\n"
    "copies against different recordings (see the README). When another track or\n"
    "another offset scores within 0.04 of the best, an 'ambiguous' line says so.\n"
    "\n"
    "examples:\n"
    "  brenn match clip.mp3\n"
    "  brenn match --db prints.sqlite --format json a.ogg b.xml\n"
    "\n"
    "exit status: 0 every clip was searched, 1 a clip or the library could not be\n"
    "read, 2 usage error";

std::string Number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.9g", double(float(v)));
  return text;
}

std::string Short(double v, const char* format) {
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// A float for JSON as %.9g prints it.
double Json9(double v) { return std::strtod(Number(v).c_str(), nullptr); }

}  // namespace

int RunMatch(int argc, char** argv) {
  CLI::App app{kMatchHelp, "brenn match"};
  std::string db = DefaultLibraryPath(), modulePath, format = "text";
  size_t limit = 5;
  std::vector<std::string> paths;
  app.add_option("--db", db, "the library database")->type_name("PATH");
  app.add_option("--format", format, "text (default) or json: one array, an object per clip")
      ->check(CLI::IsMember({"text", "json"}));
  app.add_option("-n,--limit", limit, "tracks listed per clip (default 5)")->check(CLI::Range(1, 1000));
  app.add_option("--module", modulePath, "the module to load for audio clips")->type_name("PATH");
  app.add_option("clips", paths, "audio files or fingerprint documents ('-': a document on stdin)")
      ->required()->type_name("CLIP");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return e.get_exit_code() == 0 ? 0 : 2;
  }

  Library library;
  std::string error;
  if (!library.Open(db, Library::Mode::kRead, &error)) {
    std::fprintf(stderr, "brenn match: %s\n", error.c_str());
    return 1;
  }
  const std::string note = library.CandidateNote();
  if (!note.empty()) std::fprintf(stderr, "brenn match: note: %s\n", note.c_str());

  ModuleHost host;
  int status = 0;
  nlohmann::json all = nlohmann::json::array();
  std::string text;
  MatchOptions options;
  options.limit = limit;
  for (const std::string& path : paths) {
    std::vector<LibraryClip> clips;
    if (!LoadLibraryClips(path, modulePath, &host, &clips, &error)) {
      std::fprintf(stderr, "brenn match: %s\n", error.c_str());
      status = 1;
      continue;
    }
    for (const LibraryClip& clip : clips) {
      const ClipAnswer answer = library.Match(clip.blocks, options, &error);
      if (!error.empty()) {
        std::fprintf(stderr, "brenn match: %s: %s\n", library.Path().c_str(), error.c_str());
        UnloadModule(&host);
        return 1;
      }
      nlohmann::json matches = nlohmann::json::array();
      text += clip.name + "\n";
      if (answer.matches.empty()) text += "  no tracks to compare with\n";
      for (size_t i = 0; i < answer.matches.size(); ++i) {
        const TrackMatch& m = answer.matches[i];
        matches.push_back({{"path", m.path},
                           {"similarity", Json9(m.similarity)},
                           {"offset_s", Json9(m.offsetS)},
                           {"offset_blocks", m.offsetBlocks},
                           {"overlap_blocks", m.overlap},
                           {"match", m.match},
                           {"runner_up", m.hasRunnerUp ? nlohmann::json{{"similarity", Json9(m.runnerUpSimilarity)},
                                                                        {"offset_s", Json9(m.runnerUpOffsetS)}}
                                                       : nlohmann::json(nullptr)}});
        text += "  " + std::to_string(i + 1) + ". " + Number(m.similarity) + " at " + Number(m.offsetS) + " s  " +
                (m.match ? "match    " : "no match ") + " " + m.path + "\n";
      }
      nlohmann::json ambiguity = nullptr;
      if (answer.ambiguous) {
        ambiguity = {{"similarity", Json9(answer.ambiguitySimilarity)},
                     {"offset_s", Json9(answer.ambiguityOffsetS)},
                     {"path", answer.ambiguityPath.empty() ? answer.matches[0].path : answer.ambiguityPath}};
        text += "  ambiguous: also " + Short(answer.ambiguitySimilarity, "%.2f") + " at " +
                Short(answer.ambiguityOffsetS, "%.1f") + " s" +
                (answer.ambiguityPath.empty() ? std::string() : " in " + answer.ambiguityPath) + "\n";
      }
      if (clip.blocks.size() < 8)
        std::fprintf(stderr, "brenn match: note: %s has only %zu blocks; its offset and score are rough ones\n",
                     clip.name.c_str(), clip.blocks.size());
      all.push_back({{"clip", clip.name}, {"blocks", clip.blocks.size()}, {"matches", matches}, {"ambiguous", ambiguity}});
    }
  }
  UnloadModule(&host);
  const std::string out = format == "json" ? all.dump(2) + "\n" : text;
  std::fwrite(out.data(), 1, out.size(), stdout);
  return status;
}
