// Placeholder until compare and plot land.
#include "tools/commands.h"
int RunCompare(int, char**) { return 2; }
int RunPlot(int, char**) { return 2; }
