// brenn blocks INPUT...: the feature blocks, one block a line.
#include <cstdio>

#include "tools/command_line.h"

namespace brenn {

// Goes on after an input fails: whatever was loaded is still printed, and the failure shows in the
// exit status.
int RunBlocks(const Command& self, int argc, char** argv) {
  command::CommandLine line(self,
                 "Prints the feature blocks of fingerprints, one block a line, its " +
                     command::Figure(kBlockValues) + " values\n"
                 "separated by spaces (%.9g, enough to read back the same bits). An INPUT is\n"
                 "a document file (one or several documents), a --format jsonl batch, - for\n"
                 "standard input, a directory, searched as brenn fingerprint searches one for\n"
                 "the .xml, .jsonl and .json files in it, or an audio file, which is\n"
                 "fingerprinted first.",
                 "examples:\n"
                 "  brenn blocks song.xml\n"
                 "  brenn blocks song.flac | head -3\n"
                 "\n"
                 "exit status: 0 ok, 1 an input could not be read, 2 usage error");
  std::vector<std::string> files;
  line.App().add_option("INPUT", files, "documents, batches, directories or audio files")->type_name("");
  line.AddInputOptions();
  // Any result but kRun is already an exit status, such as kOk after the help text, and its
  // message has been printed.
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  if (files.empty()) return line.Usage("give at least one INPUT");

  std::vector<std::string> inputs;
  bool ok = line.ExpandDirectories(files, &inputs);
  InputLoader loader(line.Inputs());
  std::vector<LoadedFingerprint> loaded;
  // LoadAll stands to the left of && so that it runs even when ExpandDirectories has reported a
  // problem.
  ok = line.LoadAll(&loader, inputs, &loaded) && ok;
  std::string out;
  char number[32];
  for (const LoadedFingerprint& l : loaded)
    for (const FeatureBlock& block : l.fingerprint.blocks) {
      for (uint32_t v = 0; v < kBlockValues; ++v) {
        // The first value has no leading space, so a line has separators only between values. A
        // float in %.9g is at most about 15 characters, such as -1.17549435e-38, well within the
        // buffer.
        std::snprintf(number, sizeof number, v == 0 ? "%.9g" : " %.9g", double(block.values[v]));
        out += number;
      }
      out += '\n';
    }
  // The text is gathered first, so standard output receives nothing until loading is over.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return ok ? command::kOk : command::kFailed;
}

}  // namespace brenn
