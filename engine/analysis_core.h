// The analysis state of one session: the frame driver's fields followed by the
// state records of the feature modules and the FFT tables. Zero-filled once
// when the session starts; nothing in it is allocated later.
#pragma once

#include <cstdint>

#include "engine/frame_constants.h"
#include "events/event_state.h"
#include "rhythm/rhythm_state.h"
#include "spectral/band_analysis.h"
#include "spectral/chroma.h"
#include "spectral/front_end.h"

struct FrameDriverState {
  uint32_t frameCount;
  uint32_t samplesTaken;
  uint32_t blockReady;
  uint32_t blockCounter;  // 0..63
  float gainEnvelope;
  float frameBuffer[kFrameLength];  // newest samples, oldest first
  uint32_t frameFill;
  float carriedSample;  // state of the first difference
};

struct AnalysisCore {
  FrameDriverState driver;
  BandState bands;
  ChromaState chroma;
  RhythmState rhythm;
  EventState events;
  float fftTable7[kFftTable7Size];
  float fftTable8[kFftTable8Size];
  float realFftTable[kRealFftTableSize];
};

static_assert(sizeof(FrameDriverState) == 1052, "frame driver layout");
static_assert(sizeof(AnalysisCore) == 268588, "analysis core layout");
