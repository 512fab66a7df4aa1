// A function built on the runtime, with handlers the runtime tests drive
// through a fake host. The first argument picks the handler.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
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

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "echo";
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
  if (mode == "together") {
    expected_together = argc > 2 ? std::stoi(argv[2]) : 2;
    lambda::Start(Together);
  }
  std::fprintf(stderr, "unknown handler %s\n", argv[1]);
  return 2;
}
