// Holds the layout checks of the analysis core in one translation unit.
#include "engine/analysis_core.h"
