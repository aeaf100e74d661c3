// Placeholder until plot lands.
#include "tools/commands.h"
int RunPlot(int, char**) { return 2; }
