// The objects behind the C interface's opaque handles, and the error
// plumbing every entry shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "capi/brenn_host.h"
#include "host/document/document_reader.h"
#include "host/module_host.h"

struct brenn_module {
  brenn::ModuleHost host;
  std::string algorithm;
  std::string version;
};

struct brenn_fingerprint {
  std::string document;
  brenn::Fingerprint read;  // the document's header and blocks
  // The file's facts (empty for a decoded document or a buffer).
  std::string path;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  std::string format;
  std::string codec;
  int64_t bitRate = 0;
  int32_t inputRate = 0;
  int32_t rate = 0;
  int32_t channels = 0;
  double durationS = 0;
  uint64_t clipped = 0;
  // The tempo and key of the audio (none for a decoded document).
  std::optional<brenn::TrackAnalysisResult> analysis;
};

namespace brenn_capi {

// Sets this thread's message and returns status.
int Fail(int status, const std::string& message);
// The status of the exception being handled (call inside a catch block).
int FromCurrentException();
// The status a failure of the audio reader or the module means.
int StatusOfAudioError(const std::string& why);

}  // namespace brenn_capi
