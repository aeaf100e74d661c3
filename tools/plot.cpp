// brenn plot INPUT -o FILE.svg: one self-contained SVG picture of a
// fingerprint (host/document/plot_svg.h draws it).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "format/format.h"
#include "host/document/plot_svg.h"
#include "tools/command_line.h"

namespace brenn {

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
      "INPUT is a document, a jsonl batch (its first document), - or an audio file.",
      "example:\n"
      "  brenn plot song.xml -o song.svg\n"
      "\n"
      "exit status: 0 written, 1 the input or the output failed, 2 usage error");
  std::vector<std::string> files;
  std::string output, title;
  CLI::App& app = line.App();
  app.add_option("INPUT", files, "the fingerprint to draw")->type_name("");
  app.add_option("-o,--output", output, "the SVG file to write (- for standard output)")->type_name("FILE");
  app.add_option("--title", title, "the title, before the tempo and key (default: the input's file name)")->type_name("TEXT");
  line.AddInputOptions();
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  if (files.size() != 1) return line.Usage("give exactly one INPUT");
  if (app.count("--output") == 0) return line.Usage("give the picture's file with -o FILE.svg");
  if (output.empty()) return line.Usage("-o needs a file name");

  InputLoader loader(line.Inputs());
  std::vector<LoadedFingerprint> loaded;
  if (!line.LoadAll(&loader, files, &loaded)) return command::kFailed;
  const std::string svg =
      RenderSvg(loaded.front().fingerprint, app.count("--title") > 0 ? title : BaseName(files[0]));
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
