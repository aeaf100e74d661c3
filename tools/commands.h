// The commands of the brenn program, one file each. Each returns the exit
// status: 0 ok, 1 some inputs failed, 2 usage error.
#pragma once

namespace brenn {

constexpr int kMaxJobs = 256;

int RunFingerprint(int argc, char** argv);  // brenn fingerprint FILE|DIR...
int RunBlocks(int argc, char** argv);       // brenn blocks INPUT...
int RunDecode(int argc, char** argv);       // brenn decode INPUT...
int RunCompare(int argc, char** argv);      // brenn compare A B
int RunPlot(int argc, char** argv);         // brenn plot INPUT -o FILE.svg
int RunDescribe(int argc, char** argv);     // brenn describe INPUT...

}  // namespace brenn
