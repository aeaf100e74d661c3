#include "alloc_hook.h"

#include <cstddef>

namespace {
bool armed = false;
int64_t failAt = -1;
int64_t calls = 0;
int64_t live = 0;
uint64_t bytes = 0;

#if !defined(__SANITIZE_ADDRESS__)
// True when this allocation attempt is to fail.
bool Attempt(size_t size) {
  if (!armed) return false;
  if (calls++ == failAt) return true;
  bytes += size;
  return false;
}
#endif
}  // namespace

namespace allochook {
void Arm(int64_t index) {
  failAt = index;
  calls = 0;
  live = 0;
  bytes = 0;
  armed = true;
}
void Disarm() { armed = false; }
int64_t Calls() { return calls; }
int64_t Live() { return live; }
uint64_t BytesAllocated() { return bytes; }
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
  return p;
}

void* calloc(size_t count, size_t size) {
  if (Attempt(count * size)) return nullptr;
  void* p = __libc_calloc(count, size);
  if (armed && p) ++live;
  return p;
}

void* realloc(void* old, size_t size) {
  if (Attempt(size)) return nullptr;
  void* p = __libc_realloc(old, size);
  if (armed && p && !old) ++live;
  return p;
}

void free(void* p) {
  if (armed && p) --live;
  __libc_free(p);
}
}
#endif
