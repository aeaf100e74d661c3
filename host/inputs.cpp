/*
 * Turns one input of any kind into parsed fingerprints appended to the caller's list. Load looks
 * at the first bytes and either hands the path to LoadAudio or reads the whole text for LoadText,
 * which passes JSON lines on to LoadJsonLines. Whatever the route, the text of a fingerprint goes
 * through the document parser before it is appended. The state that changes between calls is the
 * module handle, which the first audio input loads and later ones reuse.
 */
#include "host/inputs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

namespace brenn {

InputKind DetectInputKind(const std::string& head) {
  // No audio format starts with "<": such text is read, and refused, as a document.
  if (!head.empty() && head[0] == '<') return InputKind::kDocuments;
  // White space is skipped only in the search for "{": "\n {" is JSON lines, but " <" counts as
  // audio because "<" must be the very first byte. Empty or blank text ends as audio too.
  for (char c : head) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    return c == '{' ? InputKind::kJsonLines : InputKind::kAudio;
  }
  return InputKind::kAudio;
}

bool InputLoader::Load(const std::string& path, std::vector<LoadedFingerprint>* out,
                       std::vector<std::string>* errors) {
  // Standard input can be read only once, so its text goes straight to LoadText and is never tried
  // as audio.
  if (path == "-") {
    std::string text, error;
    if (!ReadText(path, &text, &error)) {
      errors->push_back(error);
      return false;
    }
    return LoadText(path, text, out, errors);
  }
  // The first bytes tell a document or a batch from audio; audio files are
  // not read whole here.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    errors->push_back(path + ": " + (errno == ENOENT ? std::string("no such file")
                                                     : std::string("cannot open: ") + std::strerror(errno)));
    return false;
  }
  // The same 64 bytes decide here and in LoadText, so both reach the same kind for one file.
  char buffer[64];
  const size_t n = std::fread(buffer, 1, sizeof buffer, f);
  std::fclose(f);
  const InputKind kind = DetectInputKind(std::string(buffer, n));
  if (kind == InputKind::kAudio) return LoadAudio(path, out, errors);
  std::string text, error;
  if (!ReadText(path, &text, &error)) {
    errors->push_back(error);
    return false;
  }
  return LoadText(path, text, out, errors);
}

bool InputLoader::LoadText(const std::string& path, const std::string& text,
                           std::vector<LoadedFingerprint>* out, std::vector<std::string>* errors) {
  if (DetectInputKind(text.substr(0, 64)) == InputKind::kJsonLines)
    return LoadJsonLines(path, text, out, errors);
  // All or nothing: the documents collect in a local list, and a parse failure in any of them
  // appends none.
  std::vector<Fingerprint> fps;
  ReadFailure failure;
  if (!ParseFingerprintDocuments(text, &fps, &failure)) {
    errors->push_back(DisplayName(path) +
                      (failure.line > 0 ? ":" + std::to_string(failure.line) : std::string()) + ": " +
                      failure.message);
    return false;
  }
  for (size_t d = 0; d < fps.size(); ++d) out->push_back({path, d + 1, std::move(fps[d])});
  return true;
}

bool InputLoader::LoadJsonLines(const std::string& path, const std::string& text,
                                std::vector<LoadedFingerprint>* out, std::vector<std::string>* errors) {
  const std::string name = DisplayName(path);
  bool ok = true;
  size_t start = 0, lineNumber = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    ++lineNumber;
    // Blank lines are skipped after they are counted, so the numbers in messages match the file's
    // own lines.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    const std::string where = name + ":" + std::to_string(lineNumber) + ": ";
    // With exceptions turned off, a syntax error comes back as a discarded value, and one bad line
    // does not stop the rest.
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
    // An "error" field wins over a "document" in the same line.
    const auto error = object.find("error");
    if (error != object.end()) {
      errors->push_back(where + file + ": failed in the batch: " +
                        (error->is_string() ? error->get<std::string>() : error->dump()));
      ok = false;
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
      errors->push_back(where + file + ": document line " + std::to_string(failure.line) + ": " +
                        failure.message);
      ok = false;
      continue;
    }
    out->push_back({file, 1, std::move(fp)});
  }
  return ok;
}

bool InputLoader::LoadAudio(const std::string& path, std::vector<LoadedFingerprint>* out,
                            std::vector<std::string>* errors) {
  // Loading is put off until here, so documents and batches can be read with no module installed.
  if (host_.library == nullptr) {
    std::string why;
    if (!LoadModule(options_.modulePath.empty() ? FindModule() : options_.modulePath, &host_, &why)) {
      errors->push_back(why);
      return false;
    }
  }
  FingerprintOutcome outcome;
  std::string why;
  if (!FingerprintAudioFile(host_, path, options_.fingerprint, &outcome, &why)) {
    errors->push_back(path + ": " + why);
    return false;
  }
  Fingerprint fp;
  ReadFailure failure;
  // The module's text is parsed like any stored document, so audio and document inputs yield the
  // same kind of fingerprint.
  if (!ParseFingerprintDocument(outcome.document, &fp, &failure)) {
    errors->push_back(path + ": the module's document does not read back: line " +
                      std::to_string(failure.line) + ": " + failure.message);
    return false;
  }
  out->push_back({path, 1, std::move(fp)});
  return true;
}

}  // namespace brenn
