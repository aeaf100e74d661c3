// Placeholder until decode, compare and plot land.
#include "tools/commands.h"
int RunDecode(int, char**) { return 2; }
int RunCompare(int, char**) { return 2; }
int RunPlot(int, char**) { return 2; }
