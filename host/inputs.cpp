/*
 * Turns one path, or "-", into loaded fingerprints appended to the caller's list, with problems
 * going to an error list and batch entries skipped on purpose to a note list. The first bytes of a
 * regular file choose the route: audio goes still open to the fingerprinting module, while text is
 * read whole and parsed either as fingerprint documents or as a batch with one JSON object per
 * line. Streams and "-" skip the audio route. Every route reports failure by pushing a message and
 * returning false.
 */
#include "host/inputs.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace brenn {

// The first non-blank character decides, so "  {" is a batch. LoadText asks only whether the
// answer is kJsonLines; both other kinds go to its document parser.
InputKind DetectInputKind(const std::string& head) {
  // No audio format starts with "<": such text is read, and refused, as a document.
  if (!head.empty() && head[0] == '<') return InputKind::kDocuments;
  for (char c : head) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' ? InputKind::kJsonLines : InputKind::kAudio;
  }
  // Empty or wholly blank heads end here.
  return InputKind::kAudio;
}

bool HasFingerprintExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  // The cast matters: tolower is undefined for a negative char, which bytes of non-ASCII names can
  // be.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".xml" || ext == ".jsonl" || ext == ".json";
}

bool InputLoader::Load(const std::string& path, std::vector<LoadedFingerprint>* out,
                       std::vector<std::string>* errors, std::vector<std::string>* notes) {
  if (path == "-") {
    std::string text, error;
    if (!ReadText(path, &text, &error)) {
      errors->push_back(error);
      return false;
    }
    return LoadText(path, text, out, errors, notes);
  }
  // The file is opened once: its first bytes tell a document or a batch
  // from audio, and an audio file is handed on open, not read whole here.
  InputFile file;
  std::string why;
  if (!file.Open(path, &why)) {
    const std::string unreadable = "cannot read: ";
    // rfind with position 0 is a prefix test; here "cannot read: X" becomes "cannot open: X", and
    // other reasons pass unchanged.
    errors->push_back(path + ": " + (why.rfind(unreadable, 0) == 0 ? "cannot open: " + why.substr(unreadable.size()) : why));
    return false;
  }
  // A stream cannot be looked at and handed on: it is read whole, as
  // standard input is, and taken as documents.
  std::string text;
  // ReadRest has already pushed its error when it fails, so the short circuit loses no message.
  if (!file.IsRegular()) return ReadRest(&file, &text, errors) && LoadText(path, text, out, errors, notes);
  char head[64];
  const int64_t n = file.ReadAt(0, head, sizeof head);
  // A failed read gives a negative n, clamped to 0: the head is then empty, counts as audio, and
  // LoadAudio deals with the file.
  if (DetectInputKind(std::string(head, size_t(std::max<int64_t>(n, 0)))) == InputKind::kAudio)
    return LoadAudio(std::move(file), out, errors);
  return ReadRest(&file, &text, errors) && LoadText(path, text, out, errors, notes);
}

bool InputLoader::ReadRest(InputFile* file, std::string* text, std::vector<std::string>* errors) {
  std::string why;
  if (file->ReadRest(kMaxDocumentBytes, text, &why)) return true;
  errors->push_back(file->Path() + ": " +
                    (why.rfind("larger", 0) == 0
                         ? "larger than " + std::to_string(kMaxDocumentBytes >> 20) +
                               " MiB, too large for a fingerprint document"
                         : why));
  return false;
}

// All or nothing for documents: if parsing fails, none of the text's fingerprints reach out.
bool InputLoader::LoadText(const std::string& path, const std::string& text, std::vector<LoadedFingerprint>* out,
                           std::vector<std::string>* errors, std::vector<std::string>* notes) {
  if (DetectInputKind(text.substr(0, 64)) == InputKind::kJsonLines)
    return LoadJsonLines(path, text, out, errors, notes);
  std::vector<Fingerprint> fps;
  ReadFailure failure;
  if (!ParseFingerprintDocuments(text, &fps, &failure)) {
    errors->push_back(DisplayName(path) +
                      (failure.line > 0 ? ":" + std::to_string(failure.line) : std::string()) + ": " +
                      failure.message);
    return false;
  }
  for (size_t d = 0; d < fps.size(); ++d) out->push_back({path, d + 1, std::move(fps[d]), d + 1, nullptr});
  return true;
}

// Unlike plain documents, a batch is kept line by line: good lines stay in out even when others
// fail and the result is false.
bool InputLoader::LoadJsonLines(const std::string& path, const std::string& text,
                                std::vector<LoadedFingerprint>* out, std::vector<std::string>* errors,
                                std::vector<std::string>* notes) {
  const std::string name = DisplayName(path);
  bool ok = true;
  size_t start = 0, lineNumber = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline ends at the text's end; start then passes size() and stops the
    // loop.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::string where = name + ":" + std::to_string(lineNumber) + ": ";
    // With exceptions off, bad JSON comes back as a discarded value, so one broken line cannot end
    // the batch.
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
      errors->push_back(where + "not a JSON object");
      ok = false;
      continue;
    }
    const auto pathField = object.find("path");
    const std::string file = pathField != object.end() && pathField->is_string()
                                 ? pathField->get<std::string>()
                                 : name + ":" + std::to_string(lineNumber);
    const auto error = object.find("error");
    // Tested before "document", so an entry holding both is left out. The key's presence is
    // enough, whatever its value, and ok stays true.
    if (error != object.end()) {
      notes->push_back(where + file + ": left out, it failed when the batch was made: " +
                       (error->is_string() ? error->get<std::string>() : error->dump()));
      continue;
    }
    const auto document = object.find("document");
    if (document == object.end() || !document->is_string()) {
      errors->push_back(where + "no \"document\" text");
      ok = false;
      continue;
    }
    Fingerprint fp;
    ReadFailure failure;
    if (!ParseFingerprintDocument(document->get_ref<const std::string&>(), &fp, &failure)) {
      // Two line numbers appear: where holds the batch's line, failure.line the one inside the
      // embedded document.
      errors->push_back(where + file + ": document line " + std::to_string(failure.line) + ": " +
                        failure.message);
      ok = false;
      continue;
    }
    out->push_back({file, 1, std::move(fp), lineNumber, nullptr});
  }
  return ok;
}

bool InputLoader::LoadAudio(InputFile file, std::vector<LoadedFingerprint>* out,
                            std::vector<std::string>* errors) {
  // Copied before file is moved away, since the messages and the result still need it.
  const std::string path = file.Path();
  // The module is loaded only when the first audio file arrives, and host_ keeps it for later
  // ones.
  if (host_.library == nullptr) {
    std::string why;
    if (!LoadModule(options_.modulePath.empty() ? FindModule() : options_.modulePath, &host_, &why)) {
      errors->push_back(why);
      return false;
    }
  }
  FingerprintOutcome outcome;
  std::string why;
  if (!FingerprintAudioFile(host_, std::move(file), options_.fingerprint, &outcome, &why)) {
    errors->push_back(path + ": " + why);
    return false;
  }
  std::shared_ptr<const TrackAnalysisResult> analysis;
  // Without an analysis the pointer stays null, as it is for fingerprints read from text.
  if (outcome.analysis) analysis = std::make_shared<const TrackAnalysisResult>(std::move(*outcome.analysis));
  out->push_back({path, 1, std::move(outcome.fingerprint), 1, std::move(analysis)});
  return true;
}

}  // namespace brenn
