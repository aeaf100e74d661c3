// The host's strict document reader on any bytes. Properties: it never
// crashes, leaks or reads out of bounds; a single document it accepts
// re-written gives the same bytes; a stream it accepts parses to documents
// that re-write to themselves; and the input loader's detection agrees.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/document/document_reader.h"
#include "host/inputs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  brenn::Fingerprint fp;
  brenn::ReadFailure failure;
  if (brenn::ParseFingerprintDocument(text, &fp, &failure)) {
    if (brenn::WriteFingerprintDocument(fp) != text) std::abort();
    if (brenn::DetectInputKind(text.substr(0, 64)) != brenn::InputKind::kDocuments) std::abort();
  } else if (failure.message.empty()) {
    std::abort();  // every refusal says why
  }
  std::vector<brenn::Fingerprint> fps;
  if (brenn::ParseFingerprintDocuments(text, &fps, &failure)) {
    if (fps.empty()) std::abort();
    for (const brenn::Fingerprint& one : fps) {
      const std::string again = brenn::WriteFingerprintDocument(one);
      brenn::Fingerprint back;
      if (!brenn::ParseFingerprintDocument(again, &back, &failure)) std::abort();
      if (brenn::WriteFingerprintDocument(back) != again) std::abort();
    }
  }
  return 0;
}
