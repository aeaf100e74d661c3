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
      "Draws a fingerprint as one self-contained SVG picture: the two dominant\n"
      "tempi and the key estimates as lines over time, and below them a heat map of\n"
      "all " + command::Figure(kBlockValues) +
          " block values (one row per value, each row scaled from its own minimum\n"
      "to its own maximum over the blocks), grouped into the four sections of a\n"
      "block. Each block is drawn at the centre of its " + command::Figure(kBlockWindowSeconds, 3) +
          " s analysis window.\n"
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
  app.add_option("--title", title, "the title (default: the input's file name)")->type_name("TEXT");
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
