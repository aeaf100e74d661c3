// The fingerprint document: a short XML text carrying the packed feature
// payload in Base64, the computation times and the audio format.
#pragma once

#include <cstdint>

#include "engine/extractor.h"
#include "engine/format.h"

// The BUILD text of the document; the algorithm's name and version are in
// engine/format.h.
inline constexpr char kBuildText[] = "1.1";

struct DocumentInputs {
  const uint8_t* payload;   // packed blocks
  uint32_t payloadSize;     // bytes
  uint32_t offsetMs;
  uint32_t durationMs;
  int32_t computationMs;    // written signed
  int32_t totalMs;          // written signed
  uint32_t channels;
  uint32_t sampleRate;
  uint32_t bitsPerSample;
  const char* workOrderId;  // null or empty: no WORKORDER_ID line
};

// Characters of the Base64 text of size bytes: 4 * ceil(size / 3).
uint64_t Base64Length(uint32_t size);
// Writes Base64Length(size) characters (no terminating 0) to out.
void EncodeBase64(const uint8_t* data, uint32_t size, char* out);

// Builds the document into a new malloc'd text with a terminating 0;
// *textLength counts that 0. Returns false (and stores nothing) when the
// payload is null or empty or the text cannot be allocated.
bool BuildFingerprintDocument(const DocumentInputs& inputs, char** text, uint32_t* textLength);
