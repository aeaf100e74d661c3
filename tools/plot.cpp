// brenn plot INPUT -o FILE.svg: one self-contained SVG picture of a
// fingerprint (host/document/plot_svg.h draws it).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/document/plot_svg.h"
#include "tools/command_line.h"
#include "tools/commands.h"

namespace brenn {

int RunPlot(int argc, char** argv) {
  CLI::App app{"", "plot"};
  command::Setup(
      &app,
      "Draws a fingerprint as one self-contained SVG picture: the two dominant\n"
      "tempi and the key estimates as lines over time, and below them a heat map of\n"
      "all 79 block values (one row per value, each row scaled from its own minimum\n"
      "to its own maximum over the blocks), grouped into the four sections of a\n"
      "block. Each block is drawn at the centre of its 5.94 s analysis window.\n"
      "INPUT is a document, a jsonl batch (its first document), - or an audio file.",
      "example:\n"
      "  brenn plot song.xml -o song.svg\n"
      "\n"
      "exit status: 0 written, 1 the input or the output failed, 2 usage error");
  std::vector<std::string> files;
  std::string output, title;
  command::InputFlags flags;
  app.add_option("INPUT", files, "the fingerprint to draw")->type_name("");
  app.add_option("-o,--output", output, "the SVG file to write (- for standard output)")->type_name("FILE");
  app.add_option("--title", title, "the title (default: the input's file name)")->type_name("TEXT");
  command::AddInputOptions(&app, &flags);
  const int parsed = command::Parse(&app, argc, argv);
  if (parsed != command::kRun) return parsed;
  InputOptions options;
  std::string message;
  if (!command::ToInputOptions(flags, &options, &message)) return command::Usage(app, message);
  if (files.size() != 1) return command::Usage(app, "give exactly one INPUT");
  if (app.count("--output") == 0) return command::Usage(app, "give the picture's file with -o FILE.svg");
  if (output.empty()) return command::Usage(app, "-o needs a file name");

  InputLoader loader(options);
  std::vector<LoadedFingerprint> loaded;
  if (!command::LoadAll(app, &loader, files, &loaded)) return command::kFailed;
  const std::string svg =
      RenderSvg(loaded.front().fingerprint, app.count("--title") > 0 ? title : BaseName(files[0]));
  if (output == "-") {
    std::fwrite(svg.data(), 1, svg.size(), stdout);
    return command::kOk;
  }
  FILE* out = std::fopen(output.c_str(), "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "brenn plot: %s: cannot create: %s\n", output.c_str(), std::strerror(errno));
    return command::kFailed;
  }
  const bool written = std::fwrite(svg.data(), 1, svg.size(), out) == svg.size();
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "brenn plot: %s: cannot write\n", output.c_str());
    return command::kFailed;
  }
  return command::kOk;
}

}  // namespace brenn
