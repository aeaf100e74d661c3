// The analysis state of one session: the frame driver's fields followed by the
// state records of the feature modules and the FFT tables. Zero-filled once
// when the session starts; nothing in it is allocated later.
#pragma once

#include <cstdint>

#include "format/frame_constants.h"
#include "events/event_state.h"
#include "rhythm/rhythm_state.h"
#include "spectral/band_analysis.h"
#include "spectral/chroma.h"
#include "spectral/front_end.h"

// The clock of the analysis.
struct FrameDriverState {
  uint32_t frameCount;    // frames analysed so far in the session (wraps after 2^32)
  uint32_t samplesTaken;  // samples taken from the last slice (128)
  uint32_t blockReady;    // 1 when the last slice completed a feature block
  uint32_t blockCounter;  // frames since the last block point, 0..63
  // Peak of the input (16-bit sample units), decaying by 0.99999094 a sample
  // (to half in about 7 s); starts at 1.
  float gainEnvelope;
  // The newest 256 level-normalised samples at 11025 Hz, oldest first.
  float frameBuffer[kFrameLength];
  uint32_t frameFill;   // valid samples in frameBuffer: 128 between slices
  float carriedSample;  // the previous frame's last sample: the first difference's state
};

struct AnalysisCore {
  FrameDriverState driver;
  BandState bands;    // band energies, cepstrum and spectral correlation histories
  ChromaState chroma;  // pitch classes, key estimates and their histories
  RhythmState rhythm;  // onsets, tempo filter bank, tempo histories
  EventState events;   // onset events and their classes
  float fftTable7[kFftTable7Size];        // twiddles of the 256-point transform of every frame
  float fftTable8[kFftTable8Size];        // twiddles of the 512-point transform of the histories
  float realFftTable[kRealFftTableSize];  // twiddles of the 512-point real transform of section 2
};

static_assert(sizeof(FrameDriverState) == 1052, "frame driver layout");
static_assert(sizeof(AnalysisCore) == 268588, "analysis core layout");
