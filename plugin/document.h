// The fingerprint document: a short XML text carrying the packed feature
// payload in Base64, the computation times and the audio format.
#pragma once

#include <cstdint>

#include "engine/extractor.h"
#include "format/format.h"

// The BUILD text of the document; the algorithm's name and version are in
// format/format.h.
inline constexpr char kBuildText[] = "1.1";

// Everything a document says but its payload's bytes.
struct DocumentInputs {
  uint32_t payloadSize;     // bytes of the payload (packed blocks)
  uint32_t offsetMs;
  uint32_t durationMs;
  int32_t computationMs;    // written signed
  int32_t totalMs;          // written signed
  uint32_t channels;
  uint32_t sampleRate;
  uint32_t bitsPerSample;
  const char* workOrderId;  // null or empty: no WORKORDER_ID line
};

// The payload's bytes, produced piece by piece in order: read(context,
// offset, n, out) writes bytes offset .. offset + n - 1 to out, or returns
// false when it cannot.
struct DocumentPayload {
  bool (*read)(const void* context, uint32_t offset, uint32_t n, uint8_t* out);
  const void* context;
};
// Pieces start at multiples of this many bytes and are this long but for the
// last: three packed blocks, a whole number of Base64 groups.
constexpr uint32_t kPayloadPiece = 960;

// A payload held whole in memory.
DocumentPayload BytesPayload(const uint8_t* bytes);

// The document fixed when it is made, but for its payload: the text before
// the payload's Base64 and the text after it. The Base64 (4/3 of the payload)
// is written straight into the destination on every copy, so the text is
// never held whole.
struct FingerprintDocument {
  char* around;          // malloc'd: the text before the Base64, then the text after it
  uint32_t headLength;   // bytes of the text before
  uint32_t tailLength;   // bytes of the text after
  uint32_t payloadSize;  // bytes of the payload
  uint32_t textLength;   // the whole document, its terminating 0 included
};

// Characters of the Base64 text of size bytes: 4 * ceil(size / 3).
uint64_t Base64Length(uint32_t size);
// Writes Base64Length(size) characters (no terminating 0) to out.
void EncodeBase64(const uint8_t* data, uint32_t size, char* out);

// Fixes the document's text around its payload. Returns false (and leaves
// *document as it was) when the payload is empty, the whole text with its
// terminating 0 would not be a 32-bit count, or the text cannot be allocated.
bool MakeFingerprintDocument(const DocumentInputs& inputs, FingerprintDocument* document);
// Writes the whole document, document.textLength bytes ending in a 0, to out.
// Returns false when the payload could not be read (out then holds part of it).
bool WriteFingerprintDocument(const FingerprintDocument& document, const DocumentPayload& payload,
                              char* out);
// Frees the text and leaves an empty document (around null).
void ReleaseFingerprintDocument(FingerprintDocument* document);
