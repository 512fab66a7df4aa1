// Soaks the real bootstrap: long runs of invocations under a fake host against
// endpoints in this program (warm http, https, HTTP/2 with redirects across
// many host names, error paths, eight workers). Each run has a network of its
// own with a fake name server on loopback, so nothing leaves the machine. The
// bootstrap's open descriptors (/proc/PID/fd) and resident memory (VmRSS in
// /proc/PID/status) are read when it is idle after a warm-up, in the middle
// and at the end of each run; they are printed, and the program exits with
// status 1 when an invocation went wrong or either figure grew.
//
// Growth is judged from the end of the warm-up, which fills the connection
// pool and lets the allocator settle, to the end of the run:
//   - descriptors may end at most kDescriptorAllowance plus one per worker
//     above the start: a worker may hold one more pooled connection at the
//     last look than at the first, and a connection on its way out may
//     still be open;
//   - resident memory may end at most kRssAllowanceKiB above the start: the
//     allocator's arenas and caches move by some tens of KiB here, while a
//     leak of 64 bytes per invocation over the 9,000 measured invocations of
//     the longest run comes to 560 KiB, and one of 300 bytes over the 1,800
//     of the others to 527 KiB.
//
//   bootstrap_soak [--scale=F] [BOOTSTRAP]
//
// --scale multiplies every run's length (0.1 for a quick look); BOOTSTRAP
// defaults to the one built beside this program.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "env/environment.h"
#include "json/json.h"
#include "testing/fake_name_server.h"
#include "testing/fake_runtime_host.h"
#include "testing/h2_tls_endpoint.h"
#include "testing/isolated_network.h"
#include "testing/scripted_endpoint.h"
#include "testing/tls_pki.h"
#include "testing/tls_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumotest::FakeHost;
using lumotest::HostPost;

constexpr int kDescriptorAllowance = 1;
constexpr long kRssAllowanceKiB = 512;
constexpr auto kRunLimit = std::chrono::minutes(15);

const std::string kAnswer = lumotest::Answer(
    "HTTP/1.1 200 OK",
    {{"Content-Type", "application/json"}, {"Date", "Tue, 15 Dec 2026 20:00:00 GMT"}},
    R"({"allowed":true})");

struct Figures {
  int descriptors = 0;
  long rss_kib = 0;
};

Figures Look(pid_t pid) {
  Figures figures;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code error;
  for (std::filesystem::directory_iterator it(proc + "/fd", error), end; !error && it != end;
       it.increment(error)) {
    ++figures.descriptors;
  }
  std::ifstream status(proc + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) figures.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return figures;
}

// What a post must be; the empty text when it is right.
using PostCheck = std::function<std::string(const HostPost&)>;

PostCheck ResultStarting(std::string prefix) {
  return [prefix](const HostPost& post) -> std::string {
    if (!post.path.ends_with("/response")) return post.path + ": " + post.body;
    auto text = json::Parse(post.body);
    if (!text || !text->AsString() || !text->AsString()->starts_with(prefix)) return post.body;
    return "";
  };
}

PostCheck ErrorStarting(std::string prefix) {
  return [prefix](const HostPost& post) -> std::string {
    if (!post.path.ends_with("/error")) return post.path + ": " + post.body;
    auto record = json::Parse(post.body);
    const json::Value* message = record ? record->Find("errorMessage") : nullptr;
    if (!message || !message->AsString() || !message->AsString()->starts_with(prefix)) {
      return post.body;
    }
    return "";
  };
}

struct Soak {
  std::string name;
  int invocations = 0;
  std::string url;
  PostCheck check;
  std::vector<std::string> environment = {};  // besides the host, the URL, the key and the roots
  int workers = 1;
  int batch = 100;
};

std::string bootstrap_path = LUMO_BOOTSTRAP;

// Runs the soak's invocations in batches; the figures are read whenever the
// process is idle, every worker waiting for its next invocation.
std::expected<void, std::string> RunSoak(const Soak& soak,
                                         const std::function<std::string()>& peer_summary) {
  FakeHost host;
  std::vector<std::string> environment = {host.EnvironmentEntry(), "RBAC_URL=" + soak.url,
                                          "RBAC_API_KEY=soak-key",
                                          "SSL_CERT_FILE=" + env::Get("SSL_CERT_FILE")};
  environment.insert(environment.end(), soak.environment.begin(), soak.environment.end());
  lumotest::FunctionProcess bootstrap(bootstrap_path, {}, environment);

  const int warm_up = std::min(soak.invocations, std::max(200, soak.invocations / 10));
  const int middle = warm_up + (soak.invocations - warm_up) / 2;
  int delivered = 0;
  const auto serve_until = [&](int target) -> std::expected<Figures, std::string> {
    while (delivered < target) {
      const int next = std::min(target, delivered + soak.batch);
      for (; delivered < next; ++delivered) host.Deliver({R"({"name":"soak"})", {}});
      if (!host.WaitForPosts(static_cast<std::size_t>(delivered))) {
        return std::unexpected("no result for invocation " + std::to_string(delivered) +
                               " in time; standard error: " + bootstrap.Stderr());
      }
    }
    if (!host.WaitForNextRequests(delivered + soak.workers)) {
      return std::unexpected("the workers did not ask for more after " + std::to_string(delivered) +
                             " invocations");
    }
    return Look(bootstrap.pid());
  };

  const auto started = Clock::now();
  auto start = serve_until(warm_up);
  if (!start) return std::unexpected(start.error());
  auto half = serve_until(middle);
  if (!half) return std::unexpected(half.error());
  auto end = serve_until(soak.invocations);
  if (!end) return std::unexpected(end.error());
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

  std::printf("%-34s %6d  fds %3d %3d %3d  rss KiB %6ld %6ld %6ld  %5.1f s  %s\n",
              soak.name.c_str(), soak.invocations, start->descriptors, half->descriptors,
              end->descriptors, start->rss_kib, half->rss_kib, end->rss_kib, seconds,
              peer_summary().c_str());
  std::fflush(stdout);

  std::string failures;
  const std::vector<HostPost> posts = host.Posts();
  if (posts.size() != static_cast<std::size_t>(soak.invocations)) {
    failures += std::to_string(posts.size()) + " posts for " + std::to_string(soak.invocations) +
                " invocations\n";
  }
  int wrong = 0;
  for (const HostPost& post : posts) {
    const std::string why = soak.check(post);
    if (why.empty()) continue;
    if (++wrong <= 3) failures += "wrong post: " + why + "\n";
  }
  if (wrong > 3) failures += std::to_string(wrong) + " wrong posts in all\n";
  if (end->descriptors > start->descriptors + kDescriptorAllowance + soak.workers) {
    failures += "descriptors grew from " + std::to_string(start->descriptors) + " to " +
                std::to_string(end->descriptors) + "\n";
  }
  if (end->rss_kib > start->rss_kib + kRssAllowanceKiB) {
    failures += "resident memory grew from " + std::to_string(start->rss_kib) + " to " +
                std::to_string(end->rss_kib) + " KiB\n";
  }
  if (const std::string err = bootstrap.Stderr(); !err.empty()) {
    failures += "standard error: " + err;
  }
  if (!failures.empty()) return std::unexpected(soak.name + ":\n" + failures);
  return {};
}

int Scaled(int n, double scale) { return std::max(1, static_cast<int>(n * scale)); }

std::expected<void, std::string> WarmHttp(double scale) {
  lumotest::ScriptedEndpoint endpoint(
      [](const lumotest::ReceivedRequest&) { return lumotest::Reply{kAnswer}; });
  endpoint.StopRecording();
  return RunSoak({"http, warm", Scaled(10000, scale), endpoint.Url("/v1/access"),
                  ResultStarting("&{200 OK 200 HTTP/1.1 ")},
                 [&] { return std::to_string(endpoint.AcceptedConnections()) + " connections"; });
}

std::expected<void, std::string> Https(double scale) {
  lumotest::TlsServerOptions options;
  options.identity = lumotest::ProcessTrustedCa().Issue({.ip_addresses = {"127.0.0.1"}});
  options.alpn = {"http/1.1"};
  lumotest::TlsServer server(options, lumotest::AnswerEveryRequest(kAnswer));
  return RunSoak({"https, HTTP/1.1", Scaled(2000, scale),
                  "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/access",
                  ResultStarting("&{200 OK 200 HTTP/1.1 ")},
                 [&] { return std::to_string(server.CompletedHandshakes()) + " handshakes"; });
}

// Every invocation posts to rbac.test, which redirects it to one of forty
// other names: more hosts than the pool keeps HTTP/2 sessions for, so
// sessions are made and retired all along.
std::expected<void, std::string> Http2Redirects(double scale) {
  constexpr int kHosts = 40;
  std::vector<std::string> names = {"rbac.test"};
  for (int i = 0; i < kHosts; ++i) names.push_back("h" + std::to_string(i) + ".test");
  std::atomic<int> port{0};
  std::atomic<unsigned> state{12345};
  lumotest::H2TlsEndpoint endpoint(
      [&](const lumotest::H2ReceivedRequest& request) {
        const bool start =
            std::any_of(request.headers.begin(), request.headers.end(),
                        [](const auto& h) { return h.first == ":path" && h.second == "/start"; });
        if (!start) {
          return lumotest::H2Reply{.headers = {{":status", "200"}, {"content-length", "16"}},
                                   .body = R"({"allowed":true})"};
        }
        const unsigned next = state.load() * 1103515245u + 12345u;
        state.store(next);
        const std::string host = "h" + std::to_string((next >> 16) % kHosts) + ".test";
        return lumotest::H2Reply{
            .headers = {{":status", "307"},
                        {"location",
                         "https://" + host + ":" + std::to_string(port.load()) + "/v1/access"},
                        {"content-length", "0"}},
            .end_stream_on_headers = true};
      },
      {}, {.dns_names = names});
  port = endpoint.tls.port();
  return RunSoak({"HTTP/2, redirects across 41 names", Scaled(2000, scale),
                  endpoint.Url("/start", "rbac.test"), ResultStarting("&{200 OK 200 HTTP/2.0 ")},
                 [&] {
                   return std::to_string(endpoint.tls.CompletedHandshakes()) + " handshakes, " +
                          std::to_string(endpoint.h2.Requests().size()) + " requests";
                 });
}

// Invocations that all fail, each in a way of its own, in turn.
std::expected<void, std::string> ErrorPaths(double scale) {
  using lumotest::Reply;
  const std::vector<Reply> faults = {
      Reply{.reset_after = true},
      Reply{.close_after = true},
      Reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Le", .reset_after = true},
      Reply{.bytes = "\x16\x03\x01garbage\r\n\r\n", .close_after = true},
      Reply{.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
            .close_after = true},
      Reply{.bytes =
                [] {
                  std::string out;
                  for (int i = 0; i < 8; ++i) out += "HTTP/1.1 100 Continue\r\n\r\n";
                  return out;
                }(),
            .close_after = true},
      // Redirects to itself until the client stops following.
      Reply{lumotest::Answer("HTTP/1.1 302 Found", {{"Location", "/loop"}}, "")},
  };
  std::atomic<unsigned> count{0};
  lumotest::ScriptedEndpoint endpoint([&](const lumotest::ReceivedRequest& request) {
    if (request.RequestLine().find(" /loop ") != std::string::npos) return faults.back();
    return faults[count++ % faults.size()];
  });
  endpoint.StopRecording();
  return RunSoak(
      {"error paths", Scaled(2000, scale), endpoint.Url("/v1/access"), ErrorStarting("Post ")},
      [&] { return std::to_string(endpoint.AcceptedConnections()) + " connections"; });
}

std::expected<void, std::string> EightWorkers(double scale) {
  lumotest::ScriptedEndpoint endpoint(
      [](const lumotest::ReceivedRequest&) { return lumotest::Reply{kAnswer}; });
  endpoint.StopRecording();
  return RunSoak({"http, 8 workers",
                  Scaled(2000, scale),
                  endpoint.Url("/v1/access"),
                  ResultStarting("&{200 OK 200 HTTP/1.1 "),
                  {"AWS_LAMBDA_MAX_CONCURRENCY=8"},
                  8,
                  200},
                 [&] { return std::to_string(endpoint.AcceptedConnections()) + " connections"; });
}

}  // namespace

int main(int argc, char** argv) {
  double scale = 1.0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--scale=")) {
      scale = std::strtod(argv[i] + 8, nullptr);
    } else if (arg.starts_with("-")) {
      std::fprintf(stderr, "usage: %s [--scale=F] [BOOTSTRAP]\n", argv[0]);
      return 2;
    } else {
      bootstrap_path = argv[i];
    }
  }
  if (!(scale > 0)) {
    std::fprintf(stderr, "--scale must be a positive number\n");
    return 2;
  }
  lumotest::ProcessTrustedCa();  // before any run forks, so the certificate file is the parent's

  std::printf("bootstrap: %s\n", bootstrap_path.c_str());
  std::printf("%-34s %6s  %-15s  %-26s  %7s\n", "run", "count", "fds start mid end",
              "rss KiB start mid end", "time");
  const std::vector<std::function<std::expected<void, std::string>(double)>> runs = {
      WarmHttp, Https, Http2Redirects, ErrorPaths, EightWorkers};
  int failed = 0;
  for (const auto& run : runs) {
    const lumotest::IsolatedOutcome outcome = lumotest::RunInIsolatedNetwork(
        [&]() -> std::expected<void, std::string> {
          lumotest::FakeNameServer names({.records = {{"*.test", "127.0.0.1"}}});
          return run(scale);
        },
        kRunLimit);
    if (outcome.status == lumotest::IsolatedStatus::kPassed) continue;
    ++failed;
    std::printf("FAILED: %s\n", outcome.text.c_str());
    if (outcome.status == lumotest::IsolatedStatus::kNotPermitted) return 2;
  }
  if (failed == 0) {
    std::printf("all runs passed\n");
    return 0;
  }
  std::printf("%d run(s) failed\n", failed);
  return 1;
}
