// Where the exception in flight was thrown. Every throw in an executable that
// links the runtime passes through a wrapper of the C++ runtime's throw entry
// (the link option --wrap=__cxa_throw), which keeps the thrower's program
// counters per thread; a crash report resolves them to source lines from the
// executable's own debug information.
#pragma once

#include <vector>

#include "lambda/error_record.h"

namespace lambda {

inline constexpr std::size_t kMaxCrashFrames = 32;

// Forgets the last throw site of this thread.
void ClearThrowSite();

// The frames of this thread's last throw, innermost first, at most
// kMaxCrashFrames. When thrown_object is given it must be the object that
// throw created, or no frames are returned (a throw that bypassed the
// wrapper, as from inside a shared C++ library, left other frames behind).
std::vector<StackFrame> ThrowSiteFrames(const void* thrown_object);

}  // namespace lambda
