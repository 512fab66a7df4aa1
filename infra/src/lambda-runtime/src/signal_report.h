// Fatal signals reported to the host like an escaping exception. A SIGSEGV,
// SIGBUS, SIGFPE, SIGILL or SIGABRT (a stack overflow among them) on the
// thread of an invocation posts that invocation's error record to
// /runtime/invocation/{id}/error: the signal described in the message, its
// name as the type, at most kMaxCrashFrames frames of the crashing thread
// (innermost first, resolved as an exception's are) and the end-process flag.
// A signal before the first invocation goes to /runtime/init/error instead;
// one on a thread that runs no invocation goes to an invocation that is
// running, if any. A line goes to standard error, and then the signal is
// raised again with its default action, so the process ends by it.
//
// The handler runs on an alternate stack (each worker's own) and does only
// what a signal handler may: no heap, no lock the crashed code may hold. Its
// buffers, the host's address and a socket, the request's fixed lines and the
// frame resolution's state are prepared before the first invocation. The
// debug information is read by the first report that needs it (libbacktrace
// maps it itself; reading it at every start would cost the package's static
// executable some 50 million instructions). It writes the request with
// send(2), bounded by a deadline, and a watchdog alarm ends the process
// should the report get stuck.
//
// One exception to "no heap": a static executable's unwinder sorts its frame
// table, on the heap, the first time it unwinds (some 45 million
// instructions, so no start does it ahead). A crash before any exception was
// thrown in the process, on a thread that holds the allocator's lock (a heap
// the allocator found broken), then waits for that lock for ever: after four
// seconds the watchdog posts the record without frames (prepared beforehand
// in buffers of its own) and ends the process by the signal. A second fatal signal
// on the reporting thread ends the process at once; one on another thread waits for the report,
// which ends the process.
//
// This is the one piece of global state of the runtime: a handler knows only
// the signal, so what it needs lives at namespace scope, made before any
// invocation and afterwards read only, but for each worker's slot.
#pragma once

#include <string_view>

namespace lambda {

// Installs the handlers and prepares what a report needs. endpoint is
// host:port as AWS_LAMBDA_RUNTIME_API gives it (checked); a host that is
// neither an IP literal nor "localhost" cannot be reached from a handler, and
// a crash then reaches standard error only. Call once, before any worker.
void PrepareSignalReports(std::string_view endpoint);

// One worker thread's part: a slot naming the thread and the invocation it
// runs, and an alternate signal stack, for as long as the object lives. Make
// it on the worker's thread, after PrepareSignalReports.
class SignalWorker {
 public:
  SignalWorker();
  ~SignalWorker();
  SignalWorker(const SignalWorker&) = delete;
  SignalWorker& operator=(const SignalWorker&) = delete;

  // From now until End, a crash reports to this invocation (id: URL-safe,
  // at most 256 bytes).
  void Begin(std::string_view request_id);
  void End();

 private:
  int slot_ = -1;  // none when every slot is taken
  void* stack_ = nullptr;
};

}  // namespace lambda
