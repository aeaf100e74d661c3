// One input loader for every command. An input is a file of one or more
// fingerprint documents, a batch file of `brenn fingerprint --format jsonl`
// lines (either of them also on standard input, "-", or through a FIFO), or
// an audio file, which is fingerprinted with the module first. Each input is
// opened once. A batch line names the audio file it was made from, and its
// fingerprint is labelled by that file wherever it was read from; a
// document carries no file name, so it is labelled by its input.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/document/document_reader.h"
#include "host/module_host.h"

namespace brenn {

enum class InputKind {
  kDocuments,  // starts with "<" (a document, or text refused as one)
  kJsonLines,  // starts with "{" (after white space)
  kAudio,      // anything else
};

// What the first bytes of an input say it is.
InputKind DetectInputKind(const std::string& head);

// True for the names a walk for fingerprints picks up: .xml documents, .jsonl
// batches and .json, the one-line batches fingerprint --format jsonl -o
// writes (any case).
bool HasFingerprintExtension(const std::string& name);

struct InputOptions {
  FingerprintOptions fingerprint;  // --chunk, --no-resample for audio inputs
  std::string modulePath;          // --module; empty: FindModule()
};

class InputLoader {
 public:
  explicit InputLoader(InputOptions options) : options_(std::move(options)) {}
  ~InputLoader() { UnloadModule(&host_); }
  InputLoader(const InputLoader&) = delete;
  InputLoader& operator=(const InputLoader&) = delete;

  // Appends every fingerprint of the input to *out. Returns false with one
  // line per failure in *errors ("PATH: reason", "PATH:LINE: reason"); the
  // fingerprints of a batch file's good lines are still appended when other
  // lines fail. A batch line that records a failure of the run that made the
  // batch (an "error" in place of a "document") was reported by that run:
  // it is no failure of this one, only one line in *notes.
  bool Load(const std::string& path, std::vector<LoadedFingerprint>* out,
            std::vector<std::string>* errors, std::vector<std::string>* notes);

  // The module, loaded when the first audio input needs it; null until then.
  const ModuleHost* Module() const { return host_.library ? &host_ : nullptr; }

 private:
  bool LoadText(const std::string& path, const std::string& text, std::vector<LoadedFingerprint>* out,
                std::vector<std::string>* errors, std::vector<std::string>* notes);
  bool LoadJsonLines(const std::string& path, const std::string& text, std::vector<LoadedFingerprint>* out,
                     std::vector<std::string>* errors, std::vector<std::string>* notes);
  // The rest of a document file, refused beyond kMaxDocumentBytes.
  bool ReadRest(InputFile* file, std::string* text, std::vector<std::string>* errors);
  bool LoadAudio(InputFile file, std::vector<LoadedFingerprint>* out, std::vector<std::string>* errors);

  InputOptions options_;
  ModuleHost host_;
};

}  // namespace brenn
