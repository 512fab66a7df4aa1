#include "lambda/runtime.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include "allocator_arenas.h"
#include "ascii/ascii.h"
#include "env/environment.h"
#include "invocation.h"
#include "runtime_api.h"
#include "signal_report.h"

namespace lambda {
namespace {

// More workers than this would only contend for the host's invocations.
constexpr unsigned kMaxWorkers = 256;

std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  {
    auto lock = env::ReadLock();  // localtime reads TZ
    localtime_r(&now, &local);
  }
  char text[32];
  std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S", &local);
  return text;
}

// The one log the runtime writes: why it can no longer serve. Every line gets
// the local date and time; the process ends with status 1.
[[noreturn]] void Fatal(std::string_view cause) {
  static std::mutex once;
  once.lock();  // held until exit, so workers failing together do not interleave
  const std::string stamp = Timestamp();
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = cause.find('\n', start);
    out += stamp + " " + std::string(cause.substr(start, end - start)) + "\n";
    if (end == std::string_view::npos || end + 1 == cause.size()) break;
    start = end + 1;
  }
  std::fflush(nullptr);
  std::string_view rest = out;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::_exit(1);
}

// Ids go into a request path unescaped, so only URL-safe ones are taken.
bool IsRequestId(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  for (char c : id) {
    const bool ok = ascii::IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

unsigned WorkerCount() {
  const std::string text = env::Get("AWS_LAMBDA_MAX_CONCURRENCY");
  if (text.empty() || text.size() > 6) return 1;
  unsigned count = 0;
  for (char c : text) {
    if (!ascii::IsDigit(c)) return 1;
    count = count * 10 + static_cast<unsigned>(c - '0');
  }
  return count < 1 ? 1 : (count > kMaxWorkers ? kMaxWorkers : count);
}

// A refusal of one result (too large, say) is the host's to report; losing
// the channel ends the process.
void ExpectPosted(const RuntimeApi& api, const std::expected<ApiAnswer, http::Error>& answer) {
  if (!answer) Fatal(api.LastRequest() + ": " + answer.error().message);
}

[[noreturn]] void Serve(const std::string& endpoint, Invoker invoker) {
  SignalWorker crash_reports;
  RuntimeApi api(endpoint);
  Context context;  // refilled for each invocation, with the room its strings took
  for (;;) {
    auto next = api.Next();
    if (!next) Fatal(api.LastRequest() + ": " + next.error().message);
    if (next->status_code != 200) {
      Fatal(api.LastRequest() + ": the runtime API answered " + next->status);
    }
    const std::string_view id = http::HeaderValue(next->header, "Lambda-Runtime-Aws-Request-Id");
    if (!IsRequestId(id)) Fatal(api.LastRequest() + ": the answer carries no valid request id");
    // Until its result is posted, a fatal signal is this invocation's.
    crash_reports.Begin(id);
    Outcome outcome =
        next->body_too_large
            ? Outcome(std::unexpected(ErrorRecord{
                  "the invocation's event exceeds " + std::to_string(kMaxEventBytes) + " bytes",
                  "Error"}))
            : Invoke(invoker, next->header, next->body, context);
    if (outcome) {
      ExpectPosted(api, api.PostResponse(id, std::move(*outcome)));
    } else {
      ExpectPosted(api, api.PostError(id, outcome.error()));
    }
    crash_reports.End();
  }
}

std::string Endpoint() {
  std::string endpoint = env::Get("AWS_LAMBDA_RUNTIME_API");
  if (endpoint.empty()) {
    Fatal("AWS_LAMBDA_RUNTIME_API is not set: the process was not started by the function host");
  }
  if (auto checked = CheckEndpoint(endpoint); !checked) Fatal(checked.error());
  return endpoint;
}

}  // namespace

void StartInvoker(Invoker invoker) {
  const std::string endpoint = Endpoint();
  PrepareSignalReports(endpoint);
  const unsigned workers = WorkerCount();
  BoundAllocatorArenas(workers);  // before the second thread allocates
  for (unsigned i = 1; i < workers; ++i) {
    std::thread(Serve, endpoint, invoker).detach();
  }
  Serve(endpoint, std::move(invoker));
}

std::expected<void, std::string> ReportInitError(const ErrorRecord& record) {
  const std::string endpoint = env::Get("AWS_LAMBDA_RUNTIME_API");
  if (endpoint.empty()) return std::unexpected("AWS_LAMBDA_RUNTIME_API is not set");
  if (auto checked = CheckEndpoint(endpoint); !checked) return std::unexpected(checked.error());
  RuntimeApi api(endpoint);
  auto answer = api.PostInitError(record);
  if (!answer) return std::unexpected(api.LastRequest() + ": " + answer.error().message);
  if (answer->status_code / 100 != 2) {
    return std::unexpected(api.LastRequest() + ": the runtime API answered " + answer->status);
  }
  return {};
}

}  // namespace lambda
