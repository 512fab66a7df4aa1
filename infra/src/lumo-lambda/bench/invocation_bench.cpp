// What a warm invocation costs over loopback: the whole HandleRequest against a
// kept-alive endpoint, and its pure parts (answer head parsing, text form).
#include <benchmark/benchmark.h>

#include "env/environment.h"
#include "handle_request.h"
#include "http/http1.h"
#include "lambda/context.h"
#include "render_response.h"
#include "testing/scripted_endpoint.h"

namespace {

const std::string kAnswer = lumotest::Answer(
    "HTTP/1.1 200 OK",
    {{"Content-Type", "application/json"}, {"Date", "Tue, 15 Dec 2026 20:00:00 GMT"}},
    R"({"allowed":true})");

void BM_WarmInvocation(benchmark::State& state) {
  lumotest::ScriptedEndpoint endpoint(
      [](const lumotest::ReceivedRequest&) { return lumotest::Reply{kAnswer}; });
  env::Set("RBAC_URL", endpoint.Url("/v1/access"));
  env::Set("RBAC_API_KEY", "benchmark-key");
  const lambda::Context context;
  for (auto _ : state) {
    auto text = HandleRequest(context, MyEvent{});
    if (!text) state.SkipWithError(text.error().message.c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WarmInvocation)->UseRealTime();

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
