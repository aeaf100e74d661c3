// brenn blocks INPUT...: the feature blocks, one block a line, 79 values.
#include <cstdio>

#include "tools/command_line.h"
#include "tools/commands.h"

namespace brenn {

// Output is gathered in one string and written at the end. When LoadAll reports a failure, the
// blocks in loaded are still printed and only the exit status changes.
int RunBlocks(int argc, char** argv) {
  CLI::App app{"", "blocks"};
  command::Setup(&app,
                 "Prints the feature blocks of fingerprints, one block a line, its 79 values\n"
                 "separated by spaces (%.9g, enough to read back the same bits). An INPUT is\n"
                 "a document file (one or several documents), a --format jsonl batch, - for\n"
                 "standard input, or an audio file, which is fingerprinted first.",
                 "examples:\n"
                 "  brenn blocks song.xml\n"
                 "  brenn blocks song.flac | head -3\n"
                 "\n"
                 "exit status: 0 ok, 1 an input could not be read, 2 usage error");
  std::vector<std::string> files;
  command::InputFlags flags;
  app.add_option("INPUT", files, "documents, batches or audio files")->type_name("");
  command::AddInputOptions(&app, &flags);
  const int parsed = command::Parse(&app, argc, argv);
  // Any result other than kRun is already the exit status, so it is passed straight on.
  if (parsed != command::kRun) return parsed;
  InputOptions options;
  std::string message;
  if (!command::ToInputOptions(flags, &options, &message)) return command::Usage(app, message);
  if (files.empty()) return command::Usage(app, "give at least one INPUT");

  InputLoader loader(options);
  std::vector<LoadedFingerprint> loaded;
  const bool ok = command::LoadAll(app, &loader, files, &loaded);
  std::string out;
  // The longest finite text, such as " -1.17549435e-38", takes 17 bytes with its terminator, so 32
  // leave room to spare.
  char number[32];
  for (const LoadedFingerprint& l : loaded)
    for (const FeatureBlock& block : l.fingerprint.blocks) {
      for (uint32_t v = 0; v < kBlockValues; ++v) {
        // The separator goes before each value except the first, so a line has no leading or
        // trailing space.
        std::snprintf(number, sizeof number, v == 0 ? "%.9g" : " %.9g", double(block.values[v]));
        out += number;
      }
      out += '\n';
    }
  std::fwrite(out.data(), 1, out.size(), stdout);
  return ok ? command::kOk : command::kFailed;
}

}  // namespace brenn
