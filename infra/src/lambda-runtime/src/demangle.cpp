#include "demangle.h"

// The library's header declares basename() its own way unless told that the
// C library has it already.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

namespace lambda {

bool Demangle(const char* mangled, DemangleSink sink, void* opaque) {
  if (!mangled) return false;
  // The callback form takes no heap; the options are those the C++
  // runtime's own demangler uses: parameters, and types as well as symbols.
  return cplus_demangle_v3_callback(mangled, DMGL_PARAMS | DMGL_TYPES, sink, opaque) != 0;
}

std::string DemangledText(const char* mangled) {
  std::string out;
  const bool demangled = Demangle(
      mangled,
      [](const char* piece, std::size_t size, void* text) {
        static_cast<std::string*>(text)->append(piece, size);
      },
      &out);
  if (!demangled) out.assign(mangled ? mangled : "");
  return out;
}

}  // namespace lambda
