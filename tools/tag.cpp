// brenn tag: the tempo and key of each file written into its own tags
// (host/tags/file_tags.h), taken from the library or, for a file it does
// not hold, from the file described first.
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/batch.h"
#include "host/document/track_summary.h"
#include "host/library/library.h"
#include "host/tags/file_tags.h"
#include "host/tags/key_notation.h"
#include "tools/command_line.h"
#include "tools/track_columns.h"

namespace fs = std::filesystem;

namespace brenn {

namespace {

// The tempo and the key names of the file: the library's summary for it,
// else its own, computed now. False with the reason reported.
bool SummaryOf(const command::CommandLine& line, const std::map<std::string, TrackSummaryColumns>& stored,
               InputLoader* loader, const std::string& path, const std::string& absolute,
               TrackSummaryColumns* summary) {
  // The map is keyed by the path the library stores, so the lookup takes the absolute path and not
  // the one given on the command line.
  const auto found = stored.find(absolute);
  // A row that is found settles the matter even if its summary is not present. The file is then
  // not fingerprinted here, and the caller has neither tempo nor key to take from it.
  if (found != stored.end()) {
    *summary = found->second;
    return true;
  }
  // One path goes in, and only the first document that comes back is used.
  std::vector<LoadedFingerprint> loaded;
  if (!line.LoadAll(loader, {path}, &loaded) || loaded.empty()) return false;
  const Fingerprint& fp = loaded.front().fingerprint;
  // The header holds milliseconds and the summary is given seconds: 192500 becomes 192.5.
  const TrackSummary s = SummariseTrack(fp.blocks, fp.header.durationMs / 1000.0);
  summary->present = true;
  summary->tempoBpm = s.tempoBpm;
  summary->keys.clear();
  // Joins the names as "E minor or D minor". command::SingleKey looks for exactly this " or " to
  // see that there is more than one key, so the separator must stay the same in both places.
  // summary->key is left unset, which makes SingleKey decide from this text.
  for (size_t i = 0; i < s.keys.size(); ++i) summary->keys += (i > 0 ? " or " : "") + s.keys[i];
  return true;
}

// "BPM 120 (was 118), key Am" and the notes on what is not written.
std::string Described(const TempoKey& values, const TagValues& before, const TrackSummaryColumns& summary) {
  // Collects the parts first and joins them with commas at the end, so the tempo and the key can
  // each be present or missing on their own.
  std::vector<std::string> parts;
  if (values.tempoBpm > 0) {
    // Adding 0.5 and cutting off the fraction rounds to whole BPM: 119.6 becomes 120, and so does
    // 120.4. The old tag is compared as text, so an earlier "120.0" is shown as "(was 120.0)".
    const std::string bpm = std::to_string(long(values.tempoBpm + 0.5));
    parts.push_back("BPM " + bpm + (!before.bpm.empty() && before.bpm != bpm ? " (was " + before.bpm + ")" : ""));
  } else {
    parts.push_back("no tempo");
  }
  // Three cases: a key to write, no key found, or a summary without a single key. The last one
  // prints the names found, so that the user can see why the key tag is not touched.
  if (!values.key.empty())
    parts.push_back("key " + values.key + (!before.key.empty() && before.key != values.key ? " (was " + before.key + ")" : ""));
  else if (summary.keys.empty())
    parts.push_back("no key");
  else
    parts.push_back("no single key (" + summary.keys + "), key left as it is");
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i > 0 ? ", " : "") + parts[i];
  return text;
}

// Where the values come from: the library's tracks by path. A library that
// is not there yet means every file is described; one that cannot be read
// fails the run.
bool StoredSummaries(const command::CommandLine& line, const std::string& db,
                     std::map<std::string, TrackSummaryColumns>* stored) {
  // The error_code form of exists reports trouble through ec instead of throwing. Returning true
  // with the map still empty makes each later lookup miss, which sends the files to the
  // fingerprinter.
  std::error_code ec;
  if (!fs::exists(db, ec)) return true;
  Library library;
  std::string error;
  std::vector<TrackRow> rows;
  // The empty prefix list asks for the tracks without narrowing by path. If Open fails, TrackList
  // is not called, so error holds the reason of the step that failed.
  if (!library.Open(db, Library::Mode::kRead, &error) || !library.TrackList({}, &rows, &error)) {
    line.Report(error);
    return false;
  }
  for (const TrackRow& r : rows) (*stored)[r.facts.path] = r.summary;
  return true;
}

}  // namespace

// Reads the stored summaries once before any file is touched, then handles the files one at a
// time. A library that cannot be read ends the run, whereas a file that fails only sets the exit
// status and the loop moves on to the next.
int RunTag(const Command& self, int argc, char** argv) {
  command::CommandLine line(self,
      "Writes each file's tempo and key into its own tags: ID3v2 TBPM and TKEY in MP3,\n"
      "BPM and INITIALKEY in FLAC, Ogg Vorbis and Opus, tmpo and the freeform\n"
      "initialkey atom in M4A, APE BPM and INITIALKEY in WavPack. Every other tag\n"
      "and the audio stay as they are. The values are the library's for a file it\n"
      "holds (by path); any other file is fingerprinted and described first. The\n"
      "tempo is written as whole BPM; a summary that names two keys (\"E minor or D\n"
      "minor\") writes no key rather than guess one.",
      "key notations: standard (Am, F#, Bb; the default), camelot (8A, 2B),\n"
      "openkey (1m, 7d).\n"
      "A tagged file has a new size and modification time: brenn index fingerprints\n"
      "it again as changed.\n"
      "\n"
      "examples:\n"
      "  brenn tag --dry-run ~/Music\n"
      "  brenn tag --key-notation camelot set.flac\n"
      "\n"
      "exit status: 0 every file tagged (or left: no tempo or key to write), 1 some\n"
      "could not be tagged or described, 2 usage error");
  std::string db = DefaultLibraryPath(), notationName = "standard";
  bool dryRun = false;
  std::vector<std::string> arguments;
  line.App().add_option("FILE", arguments, "audio files and directories")->type_name("")->required();
  line.App().add_option("--db", db, "the library database the values come from")->type_name("PATH");
  line.App().add_flag("--dry-run", dryRun, "say what would be written, write nothing");
  line.App().add_option("--key-notation", notationName, "standard, camelot or openkey")
      ->check(CLI::IsMember({"standard", "camelot", "openkey"}))->type_name("NAME");
  line.AddInputOptions();
  if (const int parsed = line.Parse(argc, argv); parsed != command::kRun) return parsed;
  KeyNotation notation = KeyNotation::kStandard;
  // The option check has already limited the name to the three notations, so the result is not
  // looked at here. A notation added to one list has to be added to the other.
  ParseKeyNotation(notationName, &notation);
  std::map<std::string, TrackSummaryColumns> stored;
  if (!StoredSummaries(line, db, &stored)) return command::kFailed;

  std::vector<BatchInput> inputs;
  std::vector<std::string> empty;
  // Directories without audio files come back in their own list. They are reported, but do not
  // change the exit status.
  CollectInputs(arguments, &inputs, &empty);
  int status = command::kOk;
  for (const std::string& dir : empty) line.Report(dir, "no audio files in this directory");
  InputLoader loader(line.Inputs());
  for (const BatchInput& in : inputs) {
    TrackFacts facts;
    std::string error;
    // Comes first because facts.path, filled in here, is the key for the library lookup in
    // SummaryOf.
    if (!StatTrackFile(in.path, &facts, &error)) {
      line.Report(in.path, command::CommonReason(error));
      status = command::kFailed;
      continue;
    }
    // Checked before SummaryOf, so no time goes into fingerprinting a file that cannot be tagged.
    // A skipped file does not count as a failure.
    if (!TaggableName(in.path)) {
      line.Report(in.path, "skipped: brenn writes tags in MP3, FLAC, Ogg Vorbis, Opus, M4A and WavPack files");
      continue;
    }
    TrackSummaryColumns summary;
    if (!SummaryOf(line, stored, &loader, in.path, facts.path, &summary)) {
      status = command::kFailed;
      continue;
    }
    TempoKey values;
    if (summary.present) values.tempoBpm = summary.tempoBpm;
    // A summary with two keys gives an empty string here, which means that no key is written.
    values.key = KeyInNotation(command::SingleKey(summary), notation);
    TagValues before;
    // Either value alone is enough to go on. Here before is still empty, so the line printed shows
    // no "(was ...)".
    if (values.tempoBpm <= 0 && values.key.empty()) {
      std::printf("%s: nothing to write (%s)\n", in.path.c_str(), Described(values, before, summary).c_str());
      continue;
    }
    // A dry run takes the same call with dryRun set, so a failure it returns is reported and
    // counted as in a real run. The call fills before, which Described then needs for the old
    // values.
    if (!WriteTempoKey(in.path, values, dryRun, &before, &error)) {
      line.Report(in.path, error);
      status = command::kFailed;
      continue;
    }
    std::printf("%s: %s%s\n", in.path.c_str(), dryRun ? "would write " : "",
                Described(values, before, summary).c_str());
  }
  return status;
}

}  // namespace brenn
