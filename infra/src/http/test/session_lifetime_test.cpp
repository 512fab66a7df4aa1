// HTTP/2 sessions leave the client's pool: the descriptors of a long-lived
// client stay bounded however many hosts it has talked to. Every invocation
// posts to https://start.pool.test/, which redirects (307) to a host of its
// own, https://hN.pool.test/ with N rising; one HTTP/2 endpoint over TLS
// serves them all under a "*.pool.test" certificate (a wildcard needs two
// labels after it to match), in an isolated network whose name server
// resolves every name under "test" to 127.0.0.1. The process may hold at most
// 1,024 descriptors, as a function's sandbox allows.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>

#include "http/client.h"
#include "testing/fake_name_server.h"
#include "testing/h2_server.h"
#include "testing/h2_tls_endpoint.h"
#include "testing/isolated_network.h"
#include "testing/tls_pki.h"
#include "testing/tls_server.h"

namespace {

using namespace std::chrono_literals;

// The client's descriptors never go above this; the endpoint's own are not counted.
constexpr int kDescriptorBound = 300;
constexpr rlim_t kDescriptorLimit = 1024;

struct Scenario {
  std::string name;
  std::chrono::milliseconds idle_limit;  // the endpoint closes a connection idle this long
  bool host_per_call;                    // false: every call is redirected to h1.pool.test
  int invocations;
};

std::ostream& operator<<(std::ostream& out, const Scenario& scenario) {
  return out << scenario.name;
}

// An https endpoint that selects h2: start.pool.test redirects, every other
// name answers "ok". It counts the connections it holds open, so a test can
// tell its descriptors from the client's.
class Endpoint {
 public:
  explicit Endpoint(const Scenario& scenario)
      : host_per_call_(scenario.host_per_call),
        server_([this](const lumotest::H2ReceivedRequest& request) { return Answer(request); },
                {.idle_limit = scenario.idle_limit}, {.dns_names = {"*.pool.test"}}) {}

  std::string Url() const { return server_.Url("/", "start.pool.test"); }
  int OpenConnections() const { return server_.OpenConnections(); }

 private:
  lumotest::H2Reply Answer(const lumotest::H2ReceivedRequest& request) {
    for (const auto& [name, value] : request.headers) {
      if (name == ":authority" && value.starts_with("start.pool.test:")) {
        const int n = host_per_call_ ? ++hosts_ : 1;
        const std::string next = server_.Url("/", "h" + std::to_string(n) + ".pool.test");
        return {.headers = {{":status", "307"}, {"location", next}}, .end_stream_on_headers = true};
      }
    }
    return {.headers = {{":status", "200"}, {"content-length", "2"}}, .body = "ok"};
  }

  bool host_per_call_;
  std::atomic<int> hosts_{0};
  lumotest::H2TlsEndpoint server_;  // last: its threads use the members above
};

// Descriptors the process holds. Only with none left does counting them fail.
int OpenDescriptors() {
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc/self/fd", error);
  if (error) return static_cast<int>(kDescriptorLimit);
  int count = 0;
  for (const auto& entry : entries) {
    (void)entry;
    ++count;
  }
  return count - 1;  // the directory's own
}

std::expected<void, std::string> Invoke(http::Client& client, const std::string& url) {
  auto answer = client.Post(url, "application/json", "{}");
  if (!answer) return std::unexpected(answer.error().message);
  if (answer->status_code != 200) return std::unexpected("status " + answer->status);
  if (!answer->body) return std::unexpected(std::string("no body"));
  std::string body;
  char buffer[64];
  for (;;) {
    auto n = answer->body->Read(buffer);
    if (!n) return std::unexpected("body: " + n.error().message);
    if (*n == 0) break;
    body.append(buffer, *n);
  }
  if (body != "ok") return std::unexpected("body " + body);
  return {};
}

class SessionLifetimeTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(SessionLifetimeTest, ClientDescriptorsStayBounded) {
  const Scenario scenario = GetParam();
  lumotest::ProcessTrustedCa();  // in this process, so the child inherits the trusted file
  lumotest::ExpectPassesInIsolatedNetwork([&]() -> std::expected<void, std::string> {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = kDescriptorLimit;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected("setrlimit RLIMIT_NOFILE");
    lumotest::FakeNameServer names({.records = {{"*.test", "127.0.0.1"}}});
    Endpoint endpoint(scenario);
    http::TransportOptions options;
    options.proxy_settings = nullptr;
    http::Client client(options);

    int peak = 0;
    int first_above_bound = 0;
    for (int i = 1; i <= scenario.invocations; ++i) {
      auto invoked = Invoke(client, endpoint.Url());
      const int held = OpenDescriptors() - endpoint.OpenConnections();
      peak = std::max(peak, held);
      if (held > kDescriptorBound && first_above_bound == 0) first_above_bound = i;
      // Once one fails the rest fail alike, each perhaps only after a time limit.
      if (!invoked) {
        ADD_FAILURE() << "invocation " << i << " of " << scenario.invocations
                      << " failed: " << invoked.error();
        break;
      }
    }
    EXPECT_LE(peak, kDescriptorBound)
        << "the client's descriptors peaked at " << peak << ", first above " << kDescriptorBound
        << " after invocation " << first_above_bound;
    return {};
  });
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, SessionLifetimeTest,
    ::testing::Values(
        // Each session's connection is closed by the server soon after its one exchange.
        Scenario{"HostPerCallServerClosesIdle", 300ms, true, 1100},
        // The server never closes: only the pool can let sessions go.
        Scenario{"HostPerCallServerKeepsOpen", 10min, true, 250},
        // One session reused throughout: the scenario itself works.
        Scenario{"OneHostForEveryCall", 300ms, false, 1100}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return info.param.name; });

}  // namespace
