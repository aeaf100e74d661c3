// One-time initialisation of function-local constant tables without the C++
// runtime library: the module is linked without it (see CMakeLists.txt), so
// it carries the three guard calls the compiler emits around such a table.
// Byte 0 of a guard is set once the table is built; byte 1 is held by the
// thread building it. Every thread that finds the table unbuilt waits for
// the builder, so a table is built exactly once and read only when complete.
#include <sched.h>

#include <cstdint>

extern "C" {

int __cxa_guard_acquire(uint64_t* guard) {
  auto* bytes = reinterpret_cast<uint8_t*>(guard);
  if (__atomic_load_n(&bytes[0], __ATOMIC_ACQUIRE) != 0) return 0;
  for (;;) {
    uint8_t expected = 0;
    if (__atomic_compare_exchange_n(&bytes[1], &expected, 1, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED)) {
      if (__atomic_load_n(&bytes[0], __ATOMIC_ACQUIRE) == 0) return 1;  // this thread builds it
      __atomic_store_n(&bytes[1], 0, __ATOMIC_RELEASE);
      return 0;
    }
    sched_yield();
  }
}

void __cxa_guard_release(uint64_t* guard) {
  auto* bytes = reinterpret_cast<uint8_t*>(guard);
  __atomic_store_n(&bytes[0], 1, __ATOMIC_RELEASE);
  __atomic_store_n(&bytes[1], 0, __ATOMIC_RELEASE);
}

void __cxa_guard_abort(uint64_t* guard) {
  __atomic_store_n(&reinterpret_cast<uint8_t*>(guard)[1], 0, __ATOMIC_RELEASE);
}

}  // extern "C"
