// The function's POST reaches the endpoint at most once per invocation, under
// load and faults: the real bootstrap runs eight workers against an endpoint
// that redirects every POST (307, so the POST follows) to a path of its own,
// /access/N, and, for every hundredth of those, reads it in full and then
// resets or closes the connection without answering. Such a POST may have
// been acted on, so its invocation fails; no path may be received twice.
// Over HTTP/1.1 and over HTTP/2, where the workers share a connection and
// one worker's write or read can meet the reset meant for another's stream.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "env/environment.h"
#include "testing/fake_runtime_host.h"
#include "testing/h2_server.h"
#include "testing/h2_tls_endpoint.h"
#include "testing/scripted_endpoint.h"
#include "testing/tls_pki.h"

namespace {

using lumotest::FakeHost;
using lumotest::H2Reply;
using lumotest::HostPost;
using lumotest::ReceivedRequest;
using lumotest::Reply;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kInvocations = 4000;  // the sanitizers slow every step several times
#else
constexpr int kInvocations = 20000;
#endif
constexpr int kWorkers = 8;
constexpr int kFaultEvery = 100;
constexpr auto kRunLimit = 300s;

// The test authority's certificate is written once, by the test process, and
// the bootstrap told where it is.
[[maybe_unused]] const auto* const kTrust = lumotest::TrustProcessCaBeforeTests();

enum class Fault { kNone, kReset, kClose };

// What the endpoint saw: the invocations' own paths, each with how often it
// arrived, and how many of them met a fault.
class Ledger {
 public:
  // The path the next redirect names.
  std::string NextPath() { return "/access/" + std::to_string(++redirects_); }
  // Records an arrival at path; every kFaultEvery-th meets a fault, resets
  // and closes in turn.
  Fault Arrived(const std::string& path) {
    std::lock_guard lock(mutex_);
    const int n = ++arrivals_;
    ++seen_[path];
    if (n % kFaultEvery != 0) return Fault::kNone;
    ++faults_;
    return (n / kFaultEvery) % 2 ? Fault::kReset : Fault::kClose;
  }
  // Paths that arrived more than once.
  std::vector<std::string> Twice() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> twice;
    for (const auto& [path, count] : seen_) {
      if (count > 1) twice.push_back(path + " x" + std::to_string(count));
    }
    return twice;
  }
  int Arrivals() const {
    std::lock_guard lock(mutex_);
    return arrivals_;
  }
  int Faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
  }

 private:
  std::atomic<int> redirects_{0};
  mutable std::mutex mutex_;
  std::map<std::string, int> seen_;
  int arrivals_ = 0;
  int faults_ = 0;
};

struct Outcome {
  int results = 0;
  int errors = 0;
};

// Runs kInvocations through the bootstrap against url and tells how they ended.
Outcome Invoke(const std::string& url) {
  FakeHost host;
  for (int i = 0; i < kInvocations; ++i) host.Deliver({R"({"name":"load"})", {}});
  lumotest::FunctionProcess bootstrap(
      LUMO_BOOTSTRAP, {},
      {host.EnvironmentEntry(), "RBAC_URL=" + url, "RBAC_API_KEY=load-key",
       "AWS_LAMBDA_MAX_CONCURRENCY=" + std::to_string(kWorkers),
       "SSL_CERT_FILE=" + env::Get("SSL_CERT_FILE")});
  EXPECT_TRUE(host.WaitForPosts(kInvocations, kRunLimit)) << bootstrap.Stderr();
  Outcome outcome;
  for (const HostPost& post : host.Posts()) {
    if (post.path.ends_with("/response")) {
      ++outcome.results;
    } else {
      ++outcome.errors;
      EXPECT_TRUE(post.path.ends_with("/error")) << post.path;
    }
  }
  return outcome;
}

void ExpectSentOnce(const Outcome& outcome, const Ledger& ledger) {
  std::printf("%d invocations: %d results, %d errors; %d posts arrived, %d met a fault\n",
              kInvocations, outcome.results, outcome.errors, ledger.Arrivals(), ledger.Faults());
  EXPECT_EQ(outcome.results + outcome.errors, kInvocations);
  EXPECT_EQ(ledger.Twice(), std::vector<std::string>{}) << "posts that arrived twice";
  // Every post that met a fault failed its invocation; others failed with it
  // (the streams a reset connection carried).
  EXPECT_GE(outcome.errors, ledger.Faults());
  EXPECT_GE(ledger.Faults(), kInvocations / kFaultEvery / 2) << "the faults took effect";
}

std::string PathOf(const lumotest::H2ReceivedRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (name == ":path") return value;
  }
  return {};
}

TEST(SentOnceLoad, Http1) {
  Ledger ledger;
  lumotest::ScriptedEndpoint endpoint([&](const ReceivedRequest& request) {
    const std::string line = request.RequestLine();
    const std::string path = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    if (path == "/access") {
      return Reply{lumotest::Answer("HTTP/1.1 307 Temporary Redirect",
                                    {{"Location", ledger.NextPath()}}, "")};
    }
    switch (ledger.Arrived(path)) {
      case Fault::kReset:
        return Reply{.reset_after = true};
      case Fault::kClose:
        return Reply{.close_after = true};
      case Fault::kNone:
        break;
    }
    return Reply{lumotest::Answer("HTTP/1.1 200 OK", {}, "ok")};
  });
  endpoint.StopRecording();
  ExpectSentOnce(Invoke(endpoint.Url("/access")), ledger);
}

TEST(SentOnceLoad, Http2) {
  Ledger ledger;
  lumotest::H2TlsEndpoint endpoint([&](const lumotest::H2ReceivedRequest& request) {
    const std::string path = PathOf(request);
    if (path == "/access") {
      return H2Reply{.headers = {{":status", "307"}, {"location", ledger.NextPath()}},
                     .end_stream_on_headers = true};
    }
    switch (ledger.Arrived(path)) {
      case Fault::kReset:
        return H2Reply{.reset_connection = true};
      case Fault::kClose:
        return H2Reply{.no_answer = true,
                       .end_connection = lumotest::H2ConnectionEnd::kClose,
                       .end_after = 0ms};
      case Fault::kNone:
        break;
    }
    return H2Reply{.body = "ok"};
  });
  ExpectSentOnce(Invoke(endpoint.Url("/access")), ledger);
}

}  // namespace
