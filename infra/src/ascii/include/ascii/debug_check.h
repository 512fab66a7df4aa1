// LUMO_DCHECK(condition): an invariant the types cannot hold, checked in
// debug builds. A breach prints where and what failed and aborts, so a test
// run in a debug or sanitizer build stops at the broken rule instead of
// reading on with a corrupt value. Release builds (NDEBUG) compile the check
// away and never evaluate the condition.
#pragma once

#ifdef NDEBUG
// sizeof keeps the names in the condition used without evaluating them.
#define LUMO_DCHECK(condition) static_cast<void>(sizeof((condition) ? 1 : 0))
#else
#include <cstdio>
#include <cstdlib>
#define LUMO_DCHECK(condition)                                                                     \
  ((condition)                                                                                     \
       ? static_cast<void>(0)                                                                      \
       : (std::fprintf(stderr, "%s:%d: debug check failed: %s\n", __FILE__, __LINE__, #condition), \
          std::abort()))
#endif
