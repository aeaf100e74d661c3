// The engine object one signature-generator instance owns.
#pragma once

#include <cstdint>

struct FeatureExtractor;

// Input sample kinds.
constexpr int32_t kInputInt16 = 1;
constexpr int32_t kInputFloat32 = 2;

// Engine codes.
constexpr int32_t kEngineOk = 0;
constexpr int32_t kEngineNoMemory = 2;
constexpr int32_t kEngineNoCore = 3;
constexpr int32_t kEngineBadFormat = 11;
constexpr int32_t kEngineBadKind = 12;
constexpr int32_t kEngineNoChannels = 13;   // a session created with 0 channels
constexpr int32_t kEngineSizeOverflow = 14; // a size from host values does not fit
constexpr int32_t kEngineNoBuffer = 15;     // a null buffer with a non-zero byte count
constexpr int32_t kEngineBadInternalFormat = 23750;

// Returns the extractor (or null when it cannot be allocated); *error is the
// creation code. The owner destroys the extractor when *error is non-zero.
FeatureExtractor* CreateExtractor(uint32_t sampleRate, int32_t inputKind, uint32_t channels,
                                  uint32_t bitsPerSample, int32_t* error);
void DestroyExtractor(FeatureExtractor* extractor);

int32_t WriteAudio(FeatureExtractor* extractor, const void* buffer, uint32_t byteCount);
int32_t FinishStream(FeatureExtractor* extractor);
uint32_t OutputSize(const FeatureExtractor* extractor);
int32_t PackOutput(const FeatureExtractor* extractor, uint8_t* destination, uint32_t length);
