// The input loader's batch path (host/inputs.h) on mutated `brenn
// fingerprint --format jsonl` files: bytes that the loader takes for a
// batch (a "{" first) are written to a file and loaded as any input file.
// Properties: no crash, leak or undefined behaviour; the load succeeds
// exactly when no line failed, and every failure says why; every
// fingerprint it hands out re-writes to a document that reads back to the
// same bytes; the module is never loaded.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/document/document_reader.h"
#include "host/inputs.h"
#include "tests/fuzz/scratch_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  // Other inputs are documents (the document_reader target) or audio.
  if (brenn::DetectInputKind(text.substr(0, 64)) != brenn::InputKind::kJsonLines) return 0;
  const std::string& path = fuzz::ScratchPath("jsonl");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);

  brenn::InputLoader loader{brenn::InputOptions()};
  std::vector<brenn::LoadedFingerprint> loaded;
  std::vector<std::string> errors, notes;
  const bool ok = loader.Load(path, &loaded, &errors, &notes);
  if (ok != errors.empty() || loader.Module() != nullptr) std::abort();
  for (const std::string& e : errors)
    if (e.empty()) std::abort();
  for (const std::string& n : notes)
    if (n.empty()) std::abort();
  for (const brenn::LoadedFingerprint& one : loaded) {
    const std::string again = brenn::WriteFingerprintDocument(one.fingerprint);
    brenn::Fingerprint back;
    brenn::ReadFailure failure;
    if (!brenn::ParseFingerprintDocument(again, &back, &failure)) std::abort();
    if (brenn::WriteFingerprintDocument(back) != again) std::abort();
  }
  return 0;
}
