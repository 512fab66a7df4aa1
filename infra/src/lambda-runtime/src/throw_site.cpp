#include "throw_site.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <unwind.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace {

struct ThrowSite {
  const void* object = nullptr;
  std::size_t count = 0;
  std::array<std::uintptr_t, lambda::kMaxCrashFrames> pcs{};
};

thread_local ThrowSite last_throw;

struct Collector {
  ThrowSite* site;
  bool skipped_wrapper = false;
};

_Unwind_Reason_Code Collect(_Unwind_Context* context, void* arg) {
  auto* collector = static_cast<Collector*>(arg);
  const std::uintptr_t pc = _Unwind_GetIP(context);
  if (pc == 0) return _URC_END_OF_STACK;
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
  last_throw.object = object;
  last_throw.count = 0;
  Collector collector{&last_throw};
  _Unwind_Backtrace(Collect, &collector);
  __real___cxa_throw(object, type, destroy);
}
}

namespace lambda {
namespace {

backtrace_state* SymbolState() {
  // Made on the first crash only, so start-up reads no debug information.
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

struct Resolution {
  std::vector<StackFrame>* frames;
  bool any = false;
};

void SymbolOnly(void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
  auto* resolution = static_cast<Resolution*>(data);
  resolution->frames->push_back({"", 0, symbol ? Demangle(symbol) : std::string()});
}

// One call per source frame, inlined callers included, innermost first.
int SourceFrame(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* resolution = static_cast<Resolution*>(data);
  if (!file && !function) return 0;
  resolution->any = true;
  if (resolution->frames->size() < kMaxCrashFrames) {
    resolution->frames->push_back(
        {file ? file : "", static_cast<std::int32_t>(line), function ? Demangle(function) : ""});
  }
  return 0;
}

}  // namespace

void ClearThrowSite() {
  last_throw.object = nullptr;
  last_throw.count = 0;
}

std::vector<StackFrame> ThrowSiteFrames(const void* thrown_object) {
  std::vector<StackFrame> frames;
  if (last_throw.count == 0) return frames;
  if (thrown_object && thrown_object != last_throw.object) return frames;
  backtrace_state* state = SymbolState();
  for (std::size_t i = 0; i < last_throw.count && frames.size() < kMaxCrashFrames; ++i) {
    // A return address points after the call; look up the call itself.
    const std::uintptr_t pc = last_throw.pcs[i] - 1;
    const std::size_t before = frames.size();
    Resolution resolution{&frames};
    if (state) {
      backtrace_pcinfo(
          state, pc, SourceFrame, [](void*, const char*, int) {}, &resolution);
      if (!resolution.any) {
        backtrace_syminfo(
            state, pc, SymbolOnly, [](void*, const char*, int) {}, &resolution);
      }
    }
    if (frames.size() == before) {
      char address[2 + 16 + 1];
      std::snprintf(address, sizeof address, "0x%llx", static_cast<unsigned long long>(pc));
      frames.push_back({"", 0, address});
    }
  }
  return frames;
}

}  // namespace lambda
