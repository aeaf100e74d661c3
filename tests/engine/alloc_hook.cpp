#include "alloc_hook.h"

#include <malloc.h>

#include <cstddef>

namespace {
bool armed = false;
int64_t failAt = -1;
int64_t calls = 0;
int64_t live = 0;
uint64_t bytes = 0;
uint64_t liveBytes = 0;
uint64_t peakBytes = 0;

#if !defined(__SANITIZE_ADDRESS__)
// True when this allocation attempt is to fail.
bool Attempt(size_t size) {
  if (!armed) return false;
  if (calls++ == failAt) return true;
  bytes += size;
  return false;
}

// Usable bytes held while armed: blocks count from their allocation to their
// release (a block from before arming released while armed counts as none).
void Gained(void* p) {
  if (!armed || p == nullptr) return;
  liveBytes += malloc_usable_size(p);
  if (liveBytes > peakBytes) peakBytes = liveBytes;
}
void Lost(uint64_t n) {
  if (armed) liveBytes = n < liveBytes ? liveBytes - n : 0;
}
#endif
}  // namespace

namespace allochook {
void Arm(int64_t index) {
  failAt = index;
  calls = 0;
  live = 0;
  bytes = 0;
  liveBytes = 0;
  peakBytes = 0;
  armed = true;
}
void Disarm() { armed = false; }
int64_t Calls() { return calls; }
int64_t Live() { return live; }
uint64_t BytesAllocated() { return bytes; }
uint64_t PeakBytes() { return peakBytes; }
}  // namespace allochook

#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);

void* malloc(size_t size) {
  if (Attempt(size)) return nullptr;
  void* p = __libc_malloc(size);
  if (armed && p) ++live;
  Gained(p);
  return p;
}

void* calloc(size_t count, size_t size) {
  if (Attempt(count * size)) return nullptr;
  void* p = __libc_calloc(count, size);
  if (armed && p) ++live;
  Gained(p);
  return p;
}

void* realloc(void* old, size_t size) {
  if (Attempt(size)) return nullptr;
  const uint64_t before = old != nullptr ? malloc_usable_size(old) : 0;
  void* p = __libc_realloc(old, size);
  if (armed && p && !old) ++live;
  // The old block is gone unless the call failed (a size of 0 frees it).
  if (p != nullptr || size == 0) Lost(before);
  Gained(p);
  return p;
}

void free(void* p) {
  if (armed && p) --live;
  if (p != nullptr) Lost(malloc_usable_size(p));
  __libc_free(p);
}
}
#endif
