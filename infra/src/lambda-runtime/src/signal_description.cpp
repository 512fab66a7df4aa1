/*
 * Turns a fatal signal's siginfo into facts and then into a one-line message, with text taken only
 * from string literals. FactsOf splits kernel-raised faults (si_code above zero: keep the faulting
 * address and judge a stack overflow by its distance from the stack pointer) from signals a
 * process sent (keep the sender when it is another process). DescribeSignal then joins SignalName,
 * Meaning and Reason with the address and sender.
 */
#include "signal_description.h"

namespace lambda {
namespace {

// A fault this close to the stack pointer is the stack's guard page being
// hit: a stack that has grown past its end.
constexpr std::uintptr_t kStackReach = 64 * 1024;

// The words shown in parentheses; any other signal gets none and so no parenthesis at all.
std::string_view Meaning(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "segmentation violation";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "arithmetic exception";
    case SIGILL:
      return "illegal instruction";
    case SIGABRT:
      return "aborted";
    default:
      return "";
  }
}

// The kernel's reason for a fault it raised; empty when it gave none.
std::string_view Reason(int signal, int code) {
  // si_code values overlap between signals, so the signal is matched first and the code only
  // within it.
  switch (signal) {
    case SIGSEGV:
      if (code == SEGV_MAPERR) return "address not mapped";
      if (code == SEGV_ACCERR) return "access not permitted";
      return "";
    case SIGBUS:
      if (code == BUS_ADRALN) return "misaligned address";
      if (code == BUS_ADRERR) return "nonexistent physical address";
      if (code == BUS_OBJERR) return "object-specific hardware error";
      return "";
    case SIGFPE:
      if (code == FPE_INTDIV) return "integer divide by zero";
      if (code == FPE_INTOVF) return "integer overflow";
      if (code == FPE_FLTDIV) return "floating-point divide by zero";
      if (code == FPE_FLTOVF) return "floating-point overflow";
      if (code == FPE_FLTUND) return "floating-point underflow";
      if (code == FPE_FLTRES) return "floating-point inexact result";
      if (code == FPE_FLTINV) return "invalid floating-point operation";
      if (code == FPE_FLTSUB) return "subscript out of range";
      return "";
    case SIGILL:
      if (code == ILL_ILLOPC) return "illegal opcode";
      if (code == ILL_ILLOPN) return "illegal operand";
      if (code == ILL_ILLADR) return "illegal addressing mode";
      if (code == ILL_ILLTRP) return "illegal trap";
      if (code == ILL_PRVOPC) return "privileged opcode";
      if (code == ILL_PRVREG) return "privileged register";
      if (code == ILL_COPROC) return "coprocessor error";
      if (code == ILL_BADSTK) return "internal stack error";
      return "";
    default:
      return "";
  }
}

// Only these two signals get their address in the message.
bool IsMemoryFault(int signal) { return signal == SIGSEGV || signal == SIGBUS; }

}  // namespace

SignalFacts FactsOf(const siginfo_t& info, std::uintptr_t stack_pointer, pid_t self) {
  SignalFacts facts;
  facts.signal = info.si_signo;
  facts.code = info.si_code;
  // A code above zero is the kernel's own, for a fault; zero or below, a
  // process sent the signal (kill, raise, abort).
  if (info.si_code > 0) {
    facts.address = reinterpret_cast<std::uintptr_t>(info.si_addr);
    // Distance taken in whichever direction is positive, so the unsigned subtraction cannot wrap.
    // Example: a stack pointer of 0x7000 and an address of 0x6000 are 4096 apart, within
    // kStackReach.
    const std::uintptr_t distance = facts.address > stack_pointer ? facts.address - stack_pointer
                                                                  : stack_pointer - facts.address;
    // A SIGBUS at the same distance is not counted as an overflow.
    facts.stack_overflow = info.si_signo == SIGSEGV && distance <= kStackReach;
  } else if (info.si_pid != self) {
    facts.sender = info.si_pid;
  }
  return facts;
}

std::string_view SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "";
  }
}

// Parts in a fixed order: name or number, then either the overflow note or the meaning with its
// reason, then the address, then the sender.
void DescribeSignal(const SignalFacts& facts, FixedText& out) {
  out.Append("signal ");
  if (const std::string_view name = SignalName(facts.signal); !name.empty()) {
    out.Append(name);
  } else {
    // A signal outside the five is written as its bare number, e.g. "signal 7".
    out.AppendDecimal(facts.signal);
  }
  // An overflow replaces the meaning and reason, giving "signal SIGSEGV (stack overflow) at
  // address …".
  if (facts.stack_overflow) {
    out.Append(" (stack overflow)");
  } else if (const std::string_view meaning = Meaning(facts.signal); !meaning.empty()) {
    out.Append(" (");
    out.Append(meaning);
    // Only a kernel code has a reason; abort's SIGABRT reads just "(aborted)".
    if (facts.code > 0) {
      if (const std::string_view reason = Reason(facts.signal, facts.code); !reason.empty()) {
        out.Append(", ");
        out.Append(reason);
      }
    }
    out.Append(')');
  }
  // A SIGSEGV sent by kill has no kernel code and address 0, so no address is written.
  if (facts.code > 0 && IsMemoryFault(facts.signal)) {
    out.Append(" at address ");
    out.AppendHex(facts.address);
  }
  if (facts.sender != 0) {
    out.Append(", sent by process ");
    out.AppendDecimal(facts.sender);
  }
}

}  // namespace lambda
