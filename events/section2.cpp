#include "events/event_state.h"

// Placeholder until section 2 lands.
void ProduceSection2(const EventState&, const float*, FeatureBlock&) {}
