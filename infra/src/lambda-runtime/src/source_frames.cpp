#include "source_frames.h"

#include <backtrace.h>

#include <atomic>

namespace lambda {
namespace {

std::atomic<backtrace_state*> shared_state{nullptr};

void IgnoreError(void*, const char*, int) {}

// Made once, in normal context; threaded, since workers resolve at once.
backtrace_state* State() {
  backtrace_state* state = shared_state.load(std::memory_order_acquire);
  if (state) return state;
  backtrace_state* made = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  // A state that lost the race stays unused: libbacktrace has no way to free one.
  return shared_state.compare_exchange_strong(state, made, std::memory_order_acq_rel) ? made
                                                                                      : state;
}

struct Resolution {
  SourceFrameSink sink;
  void* opaque;
  std::uintptr_t pc;
  bool any = false;
  bool stopped = false;
};

// One call per source frame, inlined callers included, innermost first.
int FromLines(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* resolution = static_cast<Resolution*>(data);
  if (!file && !function) return 0;
  resolution->any = true;
  resolution->stopped = !resolution->sink(
      SourceFrame{file, file ? line : 0, function, resolution->pc}, resolution->opaque);
  return resolution->stopped ? 1 : 0;
}

void FromSymbols(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  auto* resolution = static_cast<Resolution*>(data);
  if (!symbol) return;
  resolution->any = true;
  resolution->sink(SourceFrame{nullptr, 0, symbol, resolution->pc}, resolution->opaque);
}

}  // namespace

void PrepareSourceFrames() { State(); }

void ResolveSourceFrames(std::uintptr_t pc, SourceFrameSink sink, void* opaque) {
  Resolution resolution{sink, opaque, pc};
  if (backtrace_state* state = State()) {
    backtrace_pcinfo(state, pc, FromLines, IgnoreError, &resolution);
    if (!resolution.any && !resolution.stopped) {
      backtrace_syminfo(state, pc, FromSymbols, IgnoreError, &resolution);
    }
  }
  if (!resolution.any) sink(SourceFrame{nullptr, 0, nullptr, pc}, opaque);
}

}  // namespace lambda
