/*
 * Keeps, for each thread, the program counters of its latest throw, and turns them into demangled
 * source frames when an error record needs them. The throw wrapper stores the thrown object's
 * address, walks the stack into last_throw up to kMaxCrashFrames, and then hands off to the real
 * throw. ThrowSiteFrames later reads that same thread's buffer and, only if the object matches,
 * resolves each return address through ResolveSourceFrames. ClearThrowSite empties the buffer so
 * that an old throw is not reported.
 */
#include "throw_site.h"

#include <unwind.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

#include "demangle.h"
#include "source_frames.h"

namespace {

struct ThrowSite {
  const void* object = nullptr;
  std::size_t count = 0;
  std::array<std::uintptr_t, lambda::kMaxCrashFrames> pcs{};
};

// One buffer per thread, so a worker's throw overwrites only its own record; each new throw on the
// thread replaces the one before.
thread_local ThrowSite last_throw;

struct Collector {
  ThrowSite* site;
  bool skipped_wrapper = false;
};

// Called once per frame, outermost last; stopping once pcs is full keeps count within the array's
// bounds.
_Unwind_Reason_Code Collect(_Unwind_Context* context, void* arg) {
  auto* collector = static_cast<Collector*>(arg);
  const std::uintptr_t pc = _Unwind_GetIP(context);
  if (pc == 0) return _URC_END_OF_STACK;
  // The first frame reached is the wrapper itself, which is not part of the thrower's stack.
  if (!collector->skipped_wrapper) {  // the wrapper's own frame
    collector->skipped_wrapper = true;
    return _URC_NO_REASON;
  }
  ThrowSite& site = *collector->site;
  site.pcs[site.count++] = pc;
  return site.count == site.pcs.size() ? _URC_NORMAL_STOP : _URC_NO_REASON;
}

}  // namespace

extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, void* type, void (*destroy)(void*));

// Declared with the C++ runtime's parameter layout; kept free of <cxxabi.h>'s
// declaration so the two cannot disagree.
[[noreturn]] void __wrap___cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  // The object's address is what later ties these frames to the exception being reported; count
  // starts at zero so frames of an earlier throw cannot mix in.
  last_throw.object = object;
  last_throw.count = 0;
  Collector collector{&last_throw};
  // This must run before the real throw, which starts unwinding and never returns here.
  _Unwind_Backtrace(Collect, &collector);
  __real___cxa_throw(object, type, destroy);
}
}

namespace lambda {

void ClearThrowSite() {
  last_throw.object = nullptr;
  last_throw.count = 0;
}

std::vector<StackFrame> ThrowSiteFrames(const void* thrown_object) {
  std::vector<StackFrame> frames;
  if (last_throw.count == 0) return frames;
  // A different object means these frames belong to some other throw, so none are given rather
  // than wrong ones.
  if (thrown_object && thrown_object != last_throw.object) return frames;
  // One address may resolve to several frames when functions were inlined, so the frame count is
  // bounded as well as the address count.
  for (std::size_t i = 0; i < last_throw.count && frames.size() < kMaxCrashFrames; ++i) {
    // A return address points after the call; look up the call itself.
    ResolveSourceFrames(
        last_throw.pcs[i] - 1,
        [](const SourceFrame& source, void* out) {
          auto& frames = *static_cast<std::vector<StackFrame>*>(out);
          StackFrame& frame = frames.emplace_back();
          frame.path = source.path ? source.path : "";
          frame.line = static_cast<std::int32_t>(source.line);
          if (source.function) {
            frame.label = DemangledText(source.function);
          } else if (!source.path) {
            // Room for "0x", 16 hex digits of a 64-bit address and the terminator.
            char address[2 + 16 + 1];
            std::snprintf(address, sizeof address, "0x%llx",
                          static_cast<unsigned long long>(source.pc));
            frame.label = address;
          }
          // Returning false tells ResolveSourceFrames to stop once the limit is reached in the
          // middle of an address's inlined frames.
          return frames.size() < kMaxCrashFrames;
        },
        &frames);
  }
  return frames;
}

}  // namespace lambda
