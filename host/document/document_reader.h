// Reading fingerprint documents back: a strict line-by-line parser of the
// document text, Base64 decoding, and unpacking of the 320-byte packed
// blocks into feature blocks with every trailer and pad byte checked.
// Everything here runs on whatever bytes a person hands us: each length and
// number is checked before it is used, and a failure names the line and what
// was expected there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "format/feature_block.h"
#include "format/format.h"

namespace brenn {

// The fields of a document besides its payload, as written.
struct DocumentHeader {
  std::string algorithm;  // ALG, "Brenn"
  std::string version;    // VERSION, "3.1"
  std::string build;      // BUILD
  uint32_t count = 0;     // COUNT: payload bytes
  int32_t computationMs = 0;
  int32_t totalMs = 0;
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t sampleSize = 0;
  uint32_t offsetMs = 0;
  uint32_t durationMs = 0;
  bool hasWorkOrderId = false;
  std::string workOrderId;      // the identifier, its references resolved
  std::string workOrderIdText;  // as written, references and all
};

struct Fingerprint {
  DocumentHeader header;
  std::vector<FeatureBlock> blocks;  // oldest first
};

// Why a document was refused: the 1-based line (0 when the failure concerns
// the file as a whole) and what was expected there.
struct ReadFailure {
  uint32_t line = 0;
  std::string message;
};

// The algorithm and version this reader understands; other documents are refused.
constexpr const char* kDocumentAlgorithm = kAlgorithmName;
constexpr const char* kDocumentVersion = kAlgorithmVersion;
// Larger files are refused before they are read whole (a fingerprint of
// several hours of audio is a few megabytes).
constexpr uint64_t kMaxDocumentBytes = 256ull << 20;

// Parses one complete document; on failure *failure says where and why.
bool ParseFingerprintDocument(const std::string& text, Fingerprint* fingerprint,
                              ReadFailure* failure);

// One or more complete documents back to back, as brenn fingerprint prints
// them, possibly parted and followed by empty lines; line numbers count from
// the start of the text.
bool ParseFingerprintDocuments(const std::string& text, std::vector<Fingerprint>* fingerprints,
                               ReadFailure* failure);

// Reads and parses a file ("-" reads standard input). On failure *error is
// one line: "PATH:LINE: message" (or "PATH: message").
bool ReadFingerprintFile(const std::string& path, Fingerprint* fingerprint, std::string* error);
// The same for a file of one or more documents.
bool ReadFingerprintFiles(const std::string& path, std::vector<Fingerprint>* fingerprints,
                          std::string* error);
// Reads a whole file ("-": standard input), refusing one larger than
// kMaxDocumentBytes; on failure *error is "PATH: message".
bool ReadText(const std::string& path, std::string* text, std::string* error);

// The path as messages show it ("(standard input)" for "-").
std::string DisplayName(const std::string& path);

// The document text of a fingerprint, written the way the module writes it
// (the work-order identifier as it was read); parsing the result gives the
// fingerprint back.
std::string WriteFingerprintDocument(const Fingerprint& fingerprint);

// True when the text starts like a fingerprint document (used to tell
// documents from audio files).
bool LooksLikeDocument(const std::string& head);

// Strict standard Base64: length a multiple of 4, only the 64 characters,
// "=" only as the last one or two characters, unused bits zero. On failure
// *badOffset is the offset of the first offending character.
bool DecodeBase64(const char* text, size_t length, std::vector<uint8_t>* out, size_t* badOffset);

// Unpacks size bytes of packed blocks (size a multiple of 320): unscrambles
// every block, checks its three zero bytes and its trailer byte. On failure
// *why names the block and the byte.
bool UnpackBlocks(const uint8_t* data, size_t size, std::vector<FeatureBlock>* blocks,
                  std::string* why);

// Block timing (kBlockHopSeconds, BlockStartSeconds, BlockCentreSeconds) is
// in format/format.h.

// One fingerprint loaded from an input.
struct TrackAnalysisResult;

struct LoadedFingerprint {
  std::string file;   // the input's path; for a batch line its "path"
  size_t document;    // 1, 2, ... within the input (a batch line counts as one)
  Fingerprint fingerprint;
  size_t entry = 0;   // where in the input: the document's number, or the batch line's line number
  // The tempo and key of the audio, for an audio input loaded with
  // FingerprintOptions::analyse set (host/document/track_analysis.h).
  std::shared_ptr<const TrackAnalysisResult> analysis = nullptr;
};

}  // namespace brenn
