// Placeholder until the command-line host lands.
#include "tools/commands.h"
int main(int argc, char** argv) { (void)argc; (void)argv; return 2; }
