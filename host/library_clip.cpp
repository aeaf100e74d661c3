/*
 * Turns one path into clips appended to the caller's list, so clips gathered from earlier paths
 * stay. The first bytes decide the route: a fingerprint document is parsed as it stands, while
 * other content goes through the module, whose document is then parsed too. Standard input ("-")
 * is taken as documents without a look at its bytes.
 */
#include "host/library_clip.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/document_reader.h"

bool LoadLibraryClips(const std::string& path, const std::string& modulePath, ModuleHost* host,
                      std::vector<LibraryClip>* clips, std::string* error) {
  std::string head;
  if (path != "-") {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      *error = path + ": cannot open: " + std::strerror(errno);
      return false;
    }
    char buffer[16];
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    std::fclose(f);
    head.assign(buffer, n);
  }
  if (path == "-" || LooksLikeDocument(head)) {
    std::vector<Fingerprint> documents;
    if (!ReadFingerprintFiles(path, &documents, error)) return false;
    // Two documents in a file a.txt give names ending in "#1" and "#2"; a single one keeps the
    // plain name.
    for (size_t i = 0; i < documents.size(); ++i)
      clips->push_back({documents.size() > 1 ? DisplayName(path) + "#" + std::to_string(i + 1) : DisplayName(path),
                        std::move(documents[i].blocks)});
    return true;
  }
  // A host loaded for an earlier audio file is reused.
  if (host->library == nullptr) {
    std::string why;
    if (!LoadModule(modulePath.empty() ? ModulePathNextToProgram() : modulePath, host, &why)) {
      *error = why;
      return false;
    }
  }
  FingerprintOutcome outcome;
  std::string why;
  if (!FingerprintAudioFile(*host, path, FingerprintOptions(), &outcome, &why)) {
    *error = path + ": " + why;
    return false;
  }
  Fingerprint fp;
  ReadFailure failure;
  if (!ParseFingerprintDocument(outcome.document, &fp, &failure)) {
    *error = path + ": the module's document does not read back: " + failure.message;
    return false;
  }
  clips->push_back({path, std::move(fp.blocks)});
  return true;
}
