// The subcommands of the brenn command-line host. Each returns the process
// exit status: 0 ok, 1 some inputs failed, 2 usage.
#pragma once

int RunFingerprint(int argc, char** argv);  // brenn fingerprint FILE|DIR...
int RunBlocks(int argc, char** argv);       // brenn blocks FILE
int RunDecode(int argc, char** argv);       // brenn decode DOC.xml...
int RunCompare(int argc, char** argv);      // brenn compare A B
int RunPlot(int argc, char** argv);         // brenn plot DOC.xml -o FILE.svg
int RunDescribe(int argc, char** argv);     // brenn describe FILE|DOC...
