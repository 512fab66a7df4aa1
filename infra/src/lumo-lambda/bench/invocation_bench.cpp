// What a warm invocation costs over loopback: the whole HandleRequest against a
// kept-alive endpoint (HTTP/1.1, and HTTP/2 over TLS), its pure parts (answer
// head parsing, text form), and what a long warm run leaves behind
// (descriptors, resident memory, handshakes, resets).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "env/environment.h"
#include "handle_request.h"
#include "http/http1.h"
#include "lambda/context.h"
#include "render_response.h"
#include "testing/h2_tls_endpoint.h"
#include "testing/scripted_endpoint.h"
#include "testing/tls_pki.h"

// Every C++ allocation of the process is counted, so a benchmark can report
// allocations per invocation (the C libraries' own mallocs are not seen).
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// GCC takes the replacement's free() for a mismatch with the new above it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

const std::string kAnswer = lumotest::Answer(
    "HTTP/1.1 200 OK",
    {{"Content-Type", "application/json"}, {"Date", "Tue, 15 Dec 2026 20:00:00 GMT"}},
    R"({"allowed":true})");

// One HandleRequest per benchmark iteration against url.
void InvokeAgainAndAgain(benchmark::State& state, const std::string& url) {
  env::Set("RBAC_URL", url);
  env::Set("RBAC_API_KEY", "benchmark-key");
  const lambda::Context context;
  const std::uint64_t allocated_before = allocations.load();
  for (auto _ : state) {
    auto text = HandleRequest(context, MyEvent{});
    if (!text) state.SkipWithError(text.error().message.c_str());
    benchmark::DoNotOptimize(text);
  }
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(allocations.load() - allocated_before),
                         benchmark::Counter::kAvgIterations);
}

void BM_WarmInvocation(benchmark::State& state) {
  lumotest::ScriptedEndpoint endpoint(
      [](const lumotest::ReceivedRequest&) { return lumotest::Reply{kAnswer}; });
  InvokeAgainAndAgain(state, endpoint.Url("/v1/access"));
}
BENCHMARK(BM_WarmInvocation)->UseRealTime();

int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

long ResidentKiB() {
  long pages = 0, resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Ten thousand warm invocations: descriptors and resident memory stay flat.
void BM_WarmSoak(benchmark::State& state) {
  lumotest::ScriptedEndpoint endpoint(
      [](const lumotest::ReceivedRequest&) { return lumotest::Reply{kAnswer}; });
  endpoint.StopRecording();
  env::Set("RBAC_URL", endpoint.Url("/v1/access"));
  env::Set("RBAC_API_KEY", "benchmark-key");
  const lambda::Context context;
  // The first invocations settle the allocator and the pool.
  for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(HandleRequest(context, MyEvent{}));
  const int descriptors = OpenDescriptors();
  const long resident = ResidentKiB();
  for (auto _ : state) {
    auto text = HandleRequest(context, MyEvent{});
    if (!text) state.SkipWithError(text.error().message.c_str());
  }
  state.counters["descriptor_growth"] = OpenDescriptors() - descriptors;
  state.counters["rss_growth_kib"] = static_cast<double>(ResidentKiB() - resident);
  state.counters["connections"] = endpoint.AcceptedConnections();
}
BENCHMARK(BM_WarmSoak)->Iterations(10000)->UseRealTime();

// Warm HTTP/2 over TLS against a server that ends a connection after 1,000
// resets: answers released unread must not be reset, so one handshake serves
// every invocation.
void BM_WarmHttp2Invocation(benchmark::State& state) {
  lumotest::ProcessTrustedCa();  // before the first handshake loads the roots
  lumotest::H2TlsEndpoint endpoint(
      [](const lumotest::H2ReceivedRequest&) {
        return lumotest::H2Reply{.headers = {{":status", "200"}, {"content-length", "16"}},
                                 .body = R"({"allowed":true})"};
      },
      {.goaway_after_resets = 1000});
  InvokeAgainAndAgain(state, endpoint.Url("/v1/access"));
  state.counters["handshakes"] = endpoint.tls.CompletedHandshakes();
  state.counters["resets"] = static_cast<double>(endpoint.h2.Resets().size());
}
BENCHMARK(BM_WarmHttp2Invocation)->Iterations(3200)->UseRealTime();

void BM_ParseAnswerHead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(http::ParseAnswerHead(kAnswer, "POST"));
}
BENCHMARK(BM_ParseAnswerHead);

void BM_RenderResponse(benchmark::State& state) {
  auto parsed = http::ParseAnswerHead(kAnswer, "POST");
  http::Answer answer;
  answer.status = parsed.value()->head.status;
  answer.proto = parsed.value()->head.proto;
  answer.header = parsed.value()->head.header;
  for (auto _ : state) benchmark::DoNotOptimize(RenderResponse(answer));
}
BENCHMARK(BM_RenderResponse);

}  // namespace

BENCHMARK_MAIN();
