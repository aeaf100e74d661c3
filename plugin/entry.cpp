#include "plugin/host_interface.h"

// Placeholder until the tables land.
extern "C" __attribute__((visibility("default"))) TableSlot* HalvoModuleQueryInterface(const char*) {
  return nullptr;
}
