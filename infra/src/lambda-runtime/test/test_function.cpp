// A function built on the runtime, with handlers the runtime tests drive
// through a fake host. The first argument picks the handler.
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "env/environment.h"
#include "http/error.h"
#include "lambda/runtime.h"

namespace {

struct TestEvent {
  std::string Name;
};

std::array<json::TextField, 1> DescribeFields(TestEvent& event) {
  return {{{"name", &event.Name}}};
}

using Result = std::expected<std::string, http::Error>;

Result Echo(const lambda::Context&, const TestEvent& event) { return event.Name; }

Result DescribeContext(const lambda::Context& context, TestEvent event) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(context.deadline.time_since_epoch())
          .count();
  return "id=" + context.request_id + " arn=" + context.invoked_function_arn +
         " deadline=" + std::to_string(ms) + " trace=" + context.trace_id +
         " env=" + env::Get("_X_AMZN_TRACE_ID") + " identity=" + context.identity.identity_id +
         "/" + context.identity.identity_pool_id +
         " client=" + (context.client_context ? json::Write(*context.client_context) : "none") +
         " name=" + event.Name;
}

Result FailLikeTheClient(const lambda::Context&, TestEvent) {
  return std::unexpected(http::Error{
      "Post \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused"});
}

[[gnu::noinline]] void ThrowFromDeepInside(int depth) {
  if (depth > 0) {
    ThrowFromDeepInside(depth - 1);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // keeps the recursion a real call
    return;
  }
  throw std::runtime_error("deliberate crash");
}

Result Crash(const lambda::Context&, TestEvent) {
  ThrowFromDeepInside(40);
  return "unreachable";
}

Result CrashWithInt(TestEvent) { throw 7; }

std::expected<std::string, std::shared_ptr<std::exception>> FailByPointer(TestEvent) {
  return std::unexpected(std::make_shared<std::invalid_argument>("held by pointer"));
}

std::expected<void, http::Error> NoResult() { return {}; }

// Every invocation waits, within a bound, until `expected` have started, so
// it answers "together" only when that many run at once.
int expected_together = 1;
std::atomic<int> started{0};
Result Together(const lambda::Context&, TestEvent) {
  ++started;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started.load() < expected_together) {
    if (std::chrono::steady_clock::now() > give_up) return "alone";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return "together";
}

// Ways to die of a signal, each in a function of its own that the crash
// record's frames must name.
// Code after a call keeps it from becoming a jump that leaves no frame.
void KeepTheFrame() { asm volatile("" ::: "memory"); }

// Read at run time, so the compiler cannot tell the write is bound to fail.
volatile std::uintptr_t wild_address = 0x10;

[[gnu::noinline]] void WriteToWildAddress() { *reinterpret_cast<volatile int*>(wild_address) = 1; }

[[gnu::noinline]] void ReadPastTheFileEnd() {
  // A page of a file that has no bytes: touching it is a bus error.
  const int fd = ::memfd_create("empty", 0);
  const long page = ::sysconf(_SC_PAGESIZE);
  auto* bytes = static_cast<volatile char*>(
      ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, 0));
  std::printf("%d\n", bytes[0]);
}

[[gnu::noinline]] void DivideByZero() {
#if defined(__x86_64__)
  // The division traps in hardware; written out so no sanitizer sees it first.
  int quotient = 0;
  const int divisor = 0;
  asm volatile("cltd; idivl %2" : "=a"(quotient) : "a"(1), "r"(divisor) : "edx", "cc");
  std::printf("%d\n", quotient);
#else
  // An integer division by zero does not trap on this architecture.
  ::raise(SIGFPE);
  KeepTheFrame();
#endif
}

[[gnu::noinline]] void ExecuteIllegalInstruction() {
#if defined(__x86_64__)
  asm volatile("ud2");
#elif defined(__aarch64__)
  asm volatile("udf #0");
#endif
}

[[gnu::noinline]] void AbortOnFailedCheck() { std::abort(); }

[[gnu::noinline]] int RecurseForever(int depth) {
  if (depth < 0) return 0;  // never: the stack ends first
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return RecurseForever(depth + 1) + frame[0];
}

[[gnu::noinline]] void FreeTwice() {
  // The allocator finds its own records corrupted and aborts, from inside free.
  char* volatile block = static_cast<char*>(std::malloc(32));
  std::free(block);
  std::free(block);
  KeepTheFrame();
}

[[gnu::noinline]] void AbortInsideTheAllocator() {
  // With a second thread alive the allocator takes its arena's lock; a top
  // chunk whose size was written over makes it abort from inside, holding it.
  std::thread([] { std::this_thread::sleep_for(std::chrono::seconds(30)); }).detach();
  char* volatile block = static_cast<char*>(std::malloc(64 * 1024));
  *reinterpret_cast<std::size_t*>(block + malloc_usable_size(block)) = ~std::size_t{0xf};
  std::free(std::malloc(96 * 1024));
  KeepTheFrame();
}

void CrashInAnotherThread() { std::thread(WriteToWildAddress).join(); }

// Waits, within a bound, until `count` invocations have started.
bool WaitUntilStarted(int count) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (started.load() < count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The event's name says how to end: "ok" answers, "wait" answers after ten
// seconds, "segv-when-3" crashes once three invocations run; segv, bus, fpe,
// ill, abort, stack-overflow, heap-corrupt, inside-malloc and thread-segv
// crash that way.
Result DieOfSignal(TestEvent event) {
  const std::string& kind = event.Name;
  ++started;
  if (kind == "ok") return "ok";
  if (kind == "wait") {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return "waited";
  }
  if (kind == "segv-when-3" && WaitUntilStarted(3)) WriteToWildAddress();
  if (kind == "segv") WriteToWildAddress();
  if (kind == "bus") ReadPastTheFileEnd();
  if (kind == "fpe") DivideByZero();
  if (kind == "ill") ExecuteIllegalInstruction();
  if (kind == "abort") AbortOnFailedCheck();
  if (kind == "stack-overflow") RecurseForever(0);
  if (kind == "heap-corrupt") FreeTwice();
  if (kind == "inside-malloc") AbortInsideTheAllocator();
  if (kind == "thread-segv") CrashInAnotherThread();
  return "survived " + kind;
}

// Crashes once the runtime has installed its handlers, before any invocation.
void CrashBeforeTheFirstInvocation() {
  std::thread([] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      struct sigaction current {};
      ::sigaction(SIGSEGV, nullptr, &current);
      if ((current.sa_flags & SA_SIGINFO) || std::chrono::steady_clock::now() > give_up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    WriteToWildAddress();
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "echo";
  // Crashes here are meant: they leave no core file behind.
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  if (mode == "echo") lambda::Start(Echo);
  if (mode == "context") lambda::Start(DescribeContext);
  if (mode == "error") lambda::Start(FailLikeTheClient);
  if (mode == "crash") lambda::Start(Crash);
  if (mode == "crash-int") lambda::Start(CrashWithInt);
  if (mode == "pointer-error") lambda::Start(FailByPointer);
  if (mode == "no-result") lambda::Start(NoResult);
  if (mode == "too-many-arguments") {
    lambda::Start([](const lambda::Context&, TestEvent, int) -> Result { return "never"; });
  }
  if (mode == "signal") lambda::Start(DieOfSignal);
  if (mode == "signal-before-first") {
    CrashBeforeTheFirstInvocation();
    lambda::Start(DieOfSignal);
  }
  if (mode == "init-error") {
    // A start-up that fails tells the host, then ends.
    auto reported = lambda::ReportInitError({"the configuration is missing", "ConfigError"});
    std::fprintf(stderr, "%s\n", reported ? "reported" : reported.error().c_str());
    return 3;
  }
  if (mode == "together") {
    expected_together = argc > 2 ? std::stoi(argv[2]) : 2;
    lambda::Start(Together);
  }
  std::fprintf(stderr, "unknown handler %s\n", argv[1]);
  return 2;
}
