// Clips for brenn match: a fingerprint document (one or several back to
// back, each a clip), or an audio file fingerprinted through the module.
#pragma once

#include <string>
#include <vector>

#include "engine/feature_block.h"
#include "tools/module_host.h"

struct LibraryClip {
  std::string name;  // the path, with "#N" for the N-th document of a file of several
  std::vector<FeatureBlock> blocks;
};

// Loads the module into *host on the first audio file. On failure *error is
// one line naming the file.
bool LoadLibraryClips(const std::string& path, const std::string& modulePath, ModuleHost* host,
                      std::vector<LibraryClip>* clips, std::string* error);
