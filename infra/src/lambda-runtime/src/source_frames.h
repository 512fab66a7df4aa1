// Program counters resolved to source frames from the executable's own debug
// information, with the compiler's libbacktrace. Once PrepareSourceFrames has
// made its state, ResolveSourceFrames takes no heap and no lock the caller
// may hold (libbacktrace allocates with mmap on Linux, and opens and maps the
// debug information itself the first time it needs it), so a signal handler
// may call it.
#pragma once

#include <cstdint>

namespace lambda {

struct SourceFrame {
  const char* path = nullptr;      // null when unknown
  int line = 0;                    // 0 when unknown
  const char* function = nullptr;  // as recorded, so mangled for C++; null when unknown
  std::uintptr_t pc = 0;           // the address looked up
};

// Receives one frame; returns false to be given no more.
using SourceFrameSink = bool (*)(const SourceFrame& frame, void* opaque);

// Makes the resolution state (not async-signal-safe); call before a signal
// handler may use ResolveSourceFrames. Without it, the first resolution
// makes it. The debug information is read by the first resolution.
void PrepareSourceFrames();

// Hands sink the source frames of pc (the address of an instruction, not a
// return address), inlined callers included, innermost first: from the line
// tables; failing those, the function from the symbol table; failing that, a
// frame with the address alone.
void ResolveSourceFrames(std::uintptr_t pc, SourceFrameSink sink, void* opaque);

}  // namespace lambda
