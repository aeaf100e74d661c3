#include "events/event_state.h"

// Placeholder until the event stage lands.
void AnalyseEventsFrame(const float*, const float*, EventState*) {}
