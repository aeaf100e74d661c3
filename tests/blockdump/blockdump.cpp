// Prints the feature blocks of a fixed set of generated inputs, one block per
// line as hex, so that two builds of the module can be compared byte for byte.
// The inputs use integer arithmetic only and are identical on every build.
//
//   blockdump [MODULE] [RAW_S16LE RATE CHANNELS]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "tests/support/module_host.h"
#include "tests/support/test_signals.h"

namespace {

using testsignals::MakeInput;

// Runs the module over generated signals at eight sample rates, in mono and stereo, and then over
// a raw file if one is given. Each input goes through testhost::Run, and the blocks found in the
// resulting document are printed in order under the name of the case. An input without blocks
// still gets a line, with its result codes, so a change there shows up in a comparison too.
void DumpCase(const testhost::Module& module, const std::string& name,
              const std::vector<int16_t>& pcm, int32_t rate, int32_t channels) {
  const testhost::Fingerprint fp = testhost::Run(module, pcm, rate, channels);
  const std::vector<FeatureBlock> blocks = testhost::Blocks(fp.document);
  if (blocks.empty()) {
    std::printf("%s none create=%d end=%d size=%d\n", name.c_str(), fp.createCode, fp.endCode,
                fp.sizeCode);
    return;
  }
  static const char kHex[] = "0123456789abcdef";
  for (size_t b = 0; b < blocks.size(); ++b) {
    // Printing the stored bytes shows differences that rounded decimal numbers would hide.
    const auto* bytes = reinterpret_cast<const uint8_t*>(blocks[b].values);
    std::string line = name + " " + std::to_string(b) + " ";
    for (uint32_t i = 0; i < kBlockBytes; ++i) {
      // The high half comes first, so the byte 0x3F prints as 3f.
      line += kHex[bytes[i] >> 4];
      line += kHex[bytes[i] & 15];
    }
    std::printf("%s\n", line.c_str());
  }
}

bool ReadRaw(const char* path, std::vector<int16_t>* pcm) {
  FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  uint8_t pair[2];
  while (std::fread(pair, 1, 2, file) == 2) {
    // The low byte comes first: 0x34 0x12 gives 0x1234, and 0xFF 0xFF gives -1. An odd byte at the
    // end of the file ends the loop and is dropped.
    pcm->push_back(static_cast<int16_t>(static_cast<uint16_t>(pair[0] | (pair[1] << 8))));
  }
  std::fclose(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 && argc != 2 && argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: blockdump [MODULE] [RAW_S16LE RATE CHANNELS]\n");
    return 2;
  }
  const char* env = std::getenv("BRENN_MODULE_PATH");
  // With argc 4 the first argument is already the raw file, so the module comes from the
  // environment, or from the built-in path if the variable is unset or empty.
  const char* path = (argc == 2 || argc == 5) ? argv[1] : (env && *env ? env : BRENN_MODULE_PATH);
  try {
    testhost::Module module(path);
    const uint32_t rates[] = {11025, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    for (uint32_t rate : rates) {
      for (uint32_t channels = 1; channels <= 2; ++channels) {
        const std::string name = std::to_string(rate) + "x" + std::to_string(channels);
        // The last argument differs for every pair, such as 77176 for 11025 Hz mono, and stays the
        // same from run to run.
        DumpCase(module, name, MakeInput(rate, channels, 8, rate * 7 + channels),
                 static_cast<int32_t>(rate), static_cast<int32_t>(channels));
      }
    }
    if (argc >= 4) {
      // Counted from the end, so the raw file is found with or without a module in front of it.
      const char* raw = argv[argc - 3];
      std::vector<int16_t> pcm;
      if (!ReadRaw(raw, &pcm)) {
        std::fprintf(stderr, "blockdump: cannot read %s\n", raw);
        return 1;
      }
      DumpCase(module, "raw", pcm, std::atoi(argv[argc - 2]), std::atoi(argv[argc - 1]));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "blockdump: %s\n", e.what());
    return 1;
  }
  return 0;
}
