// brenn plot INPUT -o FILE.svg: one self-contained SVG picture of a
// fingerprint (host/document/plot_svg.h draws it).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/format.h"
#include "host/document/plot_svg.h"
#include "tools/command_line.h"

namespace brenn {

namespace {

// The first readable document of the input (of the first input a directory
// holds that has one), the failures before it reported. When the input held
// more than that document, or lines were passed over, stderr says which one
// is drawn: "FILE: drawing document N (PATH)", N its document number or
// batch line, PATH the audio file a batch line names.
bool LoadFirst(const command::CommandLine& line, const std::string& argument, LoadedFingerprint* drawn) {
  std::vector<std::string> inputs;
  line.ExpandDirectories({argument}, &inputs);
  InputLoader loader(line.Inputs());
  bool whole = true;
  for (const std::string& input : inputs) {
    std::vector<LoadedFingerprint> loaded;
    whole = line.Load(&loader, input, &loaded);
    if (loaded.empty()) continue;
    *drawn = std::move(loaded.front());
    if (!whole || loaded.size() > 1 || drawn->entry > 1 || input != argument)
      line.Report(DisplayName(input), "drawing document " + std::to_string(drawn->entry) +
                                          (drawn->file != input ? " (" + DisplayName(drawn->file) + ")" : ""));
    return true;
  }
  // A lone input that failed has said why already.
  const bool said = inputs.size() == 1 && inputs[0] == argument && !whole;
  if (!inputs.empty() && !said) line.Report(DisplayName(argument), "no readable document to draw");
  return false;
}

}  // namespace

int RunPlot(const Command& self, int argc, char** argv) {
  command::CommandLine line(
      self,
      "Draws a fingerprint as one self-contained SVG picture for people: a title\n"
      "with the track's tempo and key (as brenn describe finds them), the two\n"
      "dominant tempi of each block as lines with the track's tempo dashed across\n"
      "them, the key of each block as a strip of names, and heat-map rows in named\n"
      "groups (loudness, brightness, busyness, pulse strength, pitch-class clarity,\n"
      "key clarity, tempo drift, timing spread), each group on one fixed colour\n"
      "scale with its legend, so that steady audio looks steady. Time reads\n"
      "minutes:seconds; each block is drawn at the centre of its " + command::Figure(kBlockWindowSeconds, 3) +
          " s analysis\n"
      "window. brenn decode prints every value of every block.\n"
      "INPUT is a document, a jsonl batch, - for standard input, a directory\n"
      "(searched as brenn fingerprint searches one, for .xml, .jsonl and .json\n"
      "files) or an audio file. Of several documents the first readable one is\n"
      "drawn, and named on standard error.",
      "example:\n"
      "  brenn plot song.xml -o song.svg\n"
      "\n"
      "exit status: 0 written, 1 no document could be read or the output failed,\n"
      "2 usage error");
  std::string input;
  std::string output, title;
  CLI::App& app = line.App();
  app.add_option("INPUT", input, "the fingerprint to draw")->type_name("");
  app.add_option("-o,--output", output, "the SVG file to write (- for standard output)")->type_name("FILE");
  app.add_option("--title", title,
                 "the title, before the tempo and key (default: the file name of the input, or of the audio "
                 "file a batch line names)")
      ->type_name("TEXT");
  line.AddInputOptions();
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  if (app.count("INPUT") == 0) return line.Usage("give the INPUT to draw");
  if (app.count("--output") == 0) return line.Usage("give the picture's file with -o FILE.svg");
  if (output.empty()) return line.Usage("-o needs a file name");

  LoadedFingerprint drawn;
  if (!LoadFirst(line, input, &drawn)) return command::kFailed;
  const std::string svg = RenderSvg(drawn.fingerprint, app.count("--title") > 0 ? title : BaseName(drawn.file));
  if (output == "-") {
    std::fwrite(svg.data(), 1, svg.size(), stdout);
    return command::kOk;
  }
  FILE* out = std::fopen(output.c_str(), "wb");
  if (out == nullptr) {
    line.Report(output, std::string("cannot create: ") + std::strerror(errno));
    return command::kFailed;
  }
  const bool written = std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
  if (std::fclose(out) != 0 || !written) {
    line.Report(output, "cannot write");
    return command::kFailed;
  }
  return command::kOk;
}

}  // namespace brenn
