// Words for a fatal signal: its name ("SIGSEGV"), which a crash record
// carries as its type, and the message saying what happened, such as
// "signal SIGSEGV (segmentation violation, address not mapped) at address
// 0x10". Pure and free of the heap, so a signal handler writes them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "fixed_record.h"

namespace lambda {

// What the kernel said about one signal, and where the thread's stack stood.
struct SignalFacts {
  int signal = 0;
  int code = 0;                // si_code
  std::uintptr_t address = 0;  // si_addr: the faulting address of a memory fault
  pid_t sender = 0;            // another process that sent it; 0 when none did
  bool stack_overflow = false;
};

// The facts of info, taken on a thread whose stack pointer was stack_pointer,
// in process self.
SignalFacts FactsOf(const siginfo_t& info, std::uintptr_t stack_pointer, pid_t self);

// "SIGSEGV", "SIGBUS", "SIGFPE", "SIGILL", "SIGABRT"; empty for others.
std::string_view SignalName(int signal);

// The message for facts: the name, what the signal means and the kernel's
// reason, the address of a memory fault, the sender when another process
// sent it.
void DescribeSignal(const SignalFacts& facts, FixedText& out);

}  // namespace lambda
