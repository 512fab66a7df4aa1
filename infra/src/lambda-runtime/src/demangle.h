// C++ names as a reader writes them, from the compiler's mangled form of a
// symbol ("_ZN2ns4WorkEi") or a type ("N4http5ErrorE"). One demangler serves
// the crash records of exceptions and of signals alike: it hands its output
// in pieces to a sink and takes no heap (its working state lives on the
// stack, some tens of bytes per byte of the name), so a signal handler may
// call it too, for names of a bounded length.
#pragma once

#include <cstddef>
#include <string>

namespace lambda {

// Receives the demangled text in pieces, in order.
using DemangleSink = void (*)(const char* piece, std::size_t size, void* opaque);

// Hands the demangled form of mangled to sink; false when mangled is not a
// mangled name, and then whatever sink received is to be dropped.
bool Demangle(const char* mangled, DemangleSink sink, void* opaque);

// The demangled form of mangled, or mangled itself when it is not one.
std::string DemangledText(const char* mangled);

}  // namespace lambda
