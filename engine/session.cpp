#include "engine/extractor.h"

// Placeholder until the session lands.
FeatureExtractor* CreateExtractor(uint32_t, int32_t, uint32_t, uint32_t, int32_t* error) {
  *error = kEngineBadFormat;
  return nullptr;
}
void DestroyExtractor(FeatureExtractor*) {}
int32_t WriteAudio(FeatureExtractor*, const void*, uint32_t) { return kEngineNoCore; }
int32_t FinishStream(FeatureExtractor*) { return kEngineNoCore; }
uint32_t OutputSize(const FeatureExtractor*) { return 0; }
int32_t PackOutput(const FeatureExtractor*, uint8_t*, uint32_t) { return kEngineBadFormat; }
