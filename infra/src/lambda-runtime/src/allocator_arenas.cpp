/*
 * Caps glibc malloc arenas for a process about to run several workers; with any other C library it
 * does nothing.
 */
#include "allocator_arenas.h"

#include <sched.h>

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace lambda {

void BoundAllocatorArenas(unsigned workers) {
#if defined(__GLIBC__)
  if (workers <= 1) return;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int cpus = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  // A failed affinity query counts as one CPU; with 4 CPUs and 64 workers the cap is clamp(8, 1,
  // 64) = 8, with 3 workers it is 3.
  mallopt(M_ARENA_MAX, std::clamp(2 * cpus, 1, static_cast<int>(workers)));
#else
  (void)workers;
#endif
}

}  // namespace lambda
