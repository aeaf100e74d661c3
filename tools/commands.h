// The commands of the brenn program, one file each, and the one table that
// names them: brenn --help lists it, the dispatch looks a command up in it
// and a mistyped name is matched against it. A new command is one line here
// and its own file.
#pragma once

namespace brenn {

struct Command {
  const char* name;      // as typed after brenn
  const char* synopsis;  // its arguments, for brenn --help ("" for none)
  const char* summary;   // what it does, in one line of brenn --help
  // Runs it on argv, argv[0] being its name; returns the exit status: 0 ok,
  // 1 some inputs failed, 2 usage error.
  int (*run)(const Command& self, int argc, char** argv);
};

int RunFingerprint(const Command& self, int argc, char** argv);
int RunBlocks(const Command& self, int argc, char** argv);
int RunDecode(const Command& self, int argc, char** argv);
int RunCompare(const Command& self, int argc, char** argv);
int RunPlot(const Command& self, int argc, char** argv);
int RunDescribe(const Command& self, int argc, char** argv);
int RunIndex(const Command& self, int argc, char** argv);
int RunMatch(const Command& self, int argc, char** argv);
int RunDuplicates(const Command& self, int argc, char** argv);
int RunTracks(const Command& self, int argc, char** argv);
int RunTag(const Command& self, int argc, char** argv);

// In the order brenn --help lists them.
inline constexpr Command kCommands[] = {
    {"fingerprint", "FILE|DIR...", "fingerprint audio files, print or store the documents", RunFingerprint},
    {"blocks", "INPUT...", "print the feature blocks, one block a line", RunBlocks},
    {"decode", "INPUT...", "check fingerprints and print their blocks as CSV or JSON", RunDecode},
    {"compare", "A B", "how alike two fingerprints are, and their time offset", RunCompare},
    {"plot", "INPUT -o FILE.svg", "draw a fingerprint as a picture", RunPlot},
    {"describe", "INPUT...", "duration, tempo, key and beat of each track", RunDescribe},
    {"index", "FILE|DIR...", "fingerprint files into the library (a SQLite database)", RunIndex},
    {"match", "INPUT...", "the library's tracks a clip comes from, and where", RunMatch},
    {"duplicates", "", "groups of library files holding the same recording", RunDuplicates},
    {"tracks", "[PREFIX...]", "the library's tracks: format, codec, bit rate, tempo, key", RunTracks},
    {"tag", "FILE|DIR...", "write tempo and key into the files' own tags", RunTag},
};

}  // namespace brenn
