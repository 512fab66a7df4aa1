// The benchmark host for the packaged bootstrap. It serves the Runtime API and
// the access endpoint on loopback (plain HTTP/1.1, HTTP/1.1 over TLS and
// HTTP/2 over TLS chosen by ALPN, all with a throwaway authority), starts the
// function again and again to time cold starts, drives one process through
// back-to-back invocations to time warm ones, and prints one table per mode.
//
// Cold: exec -> the first /response, with the child's CPU time, page faults
// and peak resident memory from wait4 (the child is killed by its pid once it
// asks for the next invocation). Warm: the host times each invocation from
// handing out the event to having read the /response, and reads the child's
// CPU time from /proc/PID/schedstat. With --perf, separate counting runs put
// the child under `perf stat` (tracepoint raw_syscalls:sys_enter, and uprobes
// on the allocator that the caller set up) to count syscalls and allocations.
// With --callgrind, the child runs under callgrind once for one invocation
// and once for 21, for the instructions of a whole cold run and of a warm
// invocation. With --cpu-share, each cold start is repeated in a cgroup (v1
// cpu controller) that holds it to that share of a CPU, as a small function's
// is held. Endpoints that speak TLS count handshakes and resumed sessions.
// Every wait is bounded; the host stops by itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/h2_tls_endpoint.h"
#include "testing/request_split.h"
#include "testing/scripted_endpoint.h"
#include "testing/tls_pki.h"
#include "testing/tls_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kStepLimit = 20s;  // no single start or invocation may take longer
constexpr std::string_view kApi = "/2018-06-01/runtime/invocation/";
constexpr std::size_t kMaxRequestBytes = 1 << 20;

const std::string kAnswer = lumotest::Answer(
    "HTTP/1.1 200 OK",
    {{"Content-Type", "application/json"}, {"Date", "Tue, 15 Dec 2026 20:00:00 GMT"}},
    R"({"allowed":true})");

// A failure of the benchmark itself. main reports it; on the way there every
// child is gone and every server and temporary directory is taken down.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Die(const std::string& why) { throw BenchFailure(why); }

bool SendAll(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The Runtime API: hands out as many invocations as allowed, one per `next`,
// and records when each was handed out and when its result had arrived.
class RuntimeApi {
 public:
  RuntimeApi() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
      Die("cannot listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~RuntimeApi() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listener_);
  }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // Forgets the previous process: nothing handed out, nothing allowed, and a
  // `next` still waiting from it is never answered.
  void Reset() {
    std::lock_guard lock(mutex_);
    ++generation_;
    changed_.notify_all();
    allowed_ = handed_ = done_ = 0;
    waiting_ = false;
    sent_.clear();
    finished_.clear();
    sent_by_id_.clear();
    finished_by_id_.clear();
    failures_.clear();
  }

  void Allow(int count) {
    std::lock_guard lock(mutex_);
    allowed_ = count;
    changed_.notify_all();
  }

  // Waits until count results have arrived and the process asks for the next one.
  bool WaitIdleAfter(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kStepLimit, [&] {
      return (done_ >= count && waiting_) || !failures_.empty();
    }) && failures_.empty();
  }

  // Waits until count results have arrived.
  bool WaitDone(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done_ >= count || !failures_.empty(); }) &&
           failures_.empty();
  }

  std::string Failure() {
    std::lock_guard lock(mutex_);
    return failures_.empty() ? std::string("no result in time") : failures_.front();
  }

  // Per invocation: handed out, result read.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> Times() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<Clock::time_point, Clock::time_point>> out;
    for (std::size_t i = 0; i < finished_.size() && i < sent_.size(); ++i) {
      out.emplace_back(sent_[i], finished_[i]);
    }
    return out;
  }

  // From handed out to result read, per invocation id from first to last
  // (with many workers the n-th handed out is not the n-th to finish).
  std::vector<double> LatenciesUs(int first, int last) {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    for (int id = first; id <= last; ++id) {
      const auto i = static_cast<std::size_t>(id);
      if (i >= sent_by_id_.size() || i >= finished_by_id_.size()) continue;
      if (!sent_by_id_[i] || !finished_by_id_[i]) continue;
      out.push_back(
          std::chrono::duration<double, std::micro>(*finished_by_id_[i] - *sent_by_id_[i]).count());
    }
    return out;
  }

  int Connections() const { return accepted_.load(); }

 private:
  void Accept() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard lock(mutex_);
      if (stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      if (fd < 0) continue;
      ++accepted_;
      open_.insert(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string buffer;
    char chunk[16384];
    for (;;) {
      auto request = lumotest::TakeRequest(buffer);
      if (!request) {
        if (buffer.size() > kMaxRequestBytes) break;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      const auto& [head, body] = *request;
      const std::string line = head.substr(0, head.find("\r\n"));
      if (line.starts_with("GET ") && line.find(std::string(kApi) + "next ") != std::string::npos) {
        if (!HandOut(fd)) break;
      } else if (line.starts_with("POST ") && line.find(kApi) != std::string::npos) {
        const bool ok = line.find("/response ") != std::string::npos;
        const auto id_at = line.find("bench-");
        const int id = id_at == std::string::npos ? 0 : std::atoi(line.c_str() + id_at + 6);
        {
          std::lock_guard lock(mutex_);
          finished_.push_back(Clock::now());
          Stamp(finished_by_id_, id);
          ++done_;
          if (!ok) failures_.push_back("the function reported an error: " + body);
          changed_.notify_all();
        }
        if (!SendAll(fd,
                     "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\n"
                     "Content-Length: 15\r\n\r\n{\"status\":\"OK\"}")) {
          break;
        }
      } else if (!SendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")) {
        break;
      }
    }
    std::lock_guard lock(mutex_);
    open_.erase(fd);
    ::close(fd);
  }

  // Answers a `next` once an invocation may be handed out.
  bool HandOut(int fd) {
    std::unique_lock lock(mutex_);
    const int generation = generation_;
    waiting_ = true;
    changed_.notify_all();
    changed_.wait(lock,
                  [&] { return stopping_ || generation != generation_ || handed_ < allowed_; });
    if (stopping_ || generation != generation_) return false;
    waiting_ = false;
    const int id = ++handed_;
    lock.unlock();
    const std::string event = R"({"name":"bench"})";
    const std::string out =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Lambda-Runtime-Aws-Request-Id: bench-" +
        std::to_string(id) +
        "\r\nLambda-Runtime-Deadline-Ms: 4102444800000\r\n"
        "Lambda-Runtime-Invoked-Function-Arn: arn:aws:lambda:us-east-1:123456789012:function:bench"
        "\r\nLambda-Runtime-Trace-Id: Root=1-bench-" +
        std::to_string(id) + "\r\nContent-Length: " + std::to_string(event.size()) + "\r\n\r\n" +
        event;
    {
      std::lock_guard relock(mutex_);
      sent_.push_back(Clock::now());
      Stamp(sent_by_id_, id);
    }
    return SendAll(fd, out);
  }

  static void Stamp(std::vector<std::optional<Clock::time_point>>& by_id, int id) {
    if (id <= 0) return;
    const auto i = static_cast<std::size_t>(id);
    if (by_id.size() <= i) by_id.resize(i + 1);
    by_id[i] = Clock::now();
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> threads_;
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::set<int> open_;
  int generation_ = 0;
  int allowed_ = 0;
  int handed_ = 0;
  int done_ = 0;
  bool waiting_ = false;
  std::vector<Clock::time_point> sent_;
  std::vector<Clock::time_point> finished_;
  std::vector<std::optional<Clock::time_point>> sent_by_id_, finished_by_id_;
  std::vector<std::string> failures_;
};

// HTTP/1.1 over a server-side TLS stream: every request gets the same answer.
// The access endpoint of one mode, and the counters the warm loop looks at.
struct Endpoint {
  std::string url;
  std::function<int()> connections;
  std::function<int()> handshakes;
  std::function<int()> resumed;   // handshakes that resumed a session
  std::shared_ptr<void> keep;     // the server itself
  std::function<int()> requests;  // requests received, where the server counts them
};

Endpoint PlainEndpoint() {
  auto server = std::make_shared<lumotest::ScriptedEndpoint>(
      [](const lumotest::ReceivedRequest&) { return lumotest::Reply{kAnswer}; });
  server->StopRecording();
  return {server->Url("/v1/access"), [server] { return server->AcceptedConnections(); },
          [] { return 0; }, [] { return 0; }, server};
}

// The authority that issues an endpoint's certificate, and the intermediate
// certificate sent after the leaf (empty when the authority is a root).
struct Issuer {
  const lumotest::TestCa* ca;
  std::string chain_pem;
  lumotest::KeyKind leaf = lumotest::KeyKind::kP256;
};

// HTTP/1.1 over TLS; with close_each the endpoint closes every connection
// after its first answer, as one that keeps no connection open does.
Endpoint TlsHttp1Endpoint(const Issuer& issuer, bool close_each) {
  lumotest::TlsServerOptions options;
  options.identity = issuer.ca->Issue(
      {.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}, .key = issuer.leaf});
  options.chain_pem = issuer.chain_pem;
  options.alpn = {"http/1.1"};
  const std::string answer = close_each
                                 ? lumotest::Answer("HTTP/1.1 200 OK",
                                                    {{"Content-Type", "application/json"},
                                                     {"Date", "Tue, 15 Dec 2026 20:00:00 GMT"},
                                                     {"Connection", "close"}},
                                                    R"({"allowed":true})")
                                 : kAnswer;
  auto server = std::make_shared<lumotest::TlsServer>(
      std::move(options),
      close_each ? lumotest::AnswerOnceAndClose(answer) : lumotest::AnswerEveryRequest(answer));
  return {"https://localhost:" + std::to_string(server->port()) + "/v1/access",
          [server] { return server->AcceptedConnections(); },
          [server] { return server->CompletedHandshakes(); },
          [server] { return server->ResumedHandshakes(); }, server};
}

Endpoint Http2Endpoint() {
  auto server = std::make_shared<lumotest::H2TlsEndpoint>([](const lumotest::H2ReceivedRequest&) {
    return lumotest::H2Reply{.headers = {{":status", "200"},
                                         {"content-type", "application/json"},
                                         {"content-length", "16"}},
                             .body = R"({"allowed":true})"};
  });
  return {server->Url("/v1/access"), [server] { return server->tls.AcceptedConnections(); },
          [server] { return server->tls.CompletedHandshakes(); },
          [server] { return server->tls.ResumedHandshakes(); }, server};
}

// HTTP/2 over TLS for many workers: the server's limit of concurrent streams,
// and, with goaway_every, a GOAWAY once a connection has carried that many
// requests, then the close, as servers that cap the requests per connection
// do. The GOAWAY names the last stream the server took in, so every stream
// above it was not processed and goes out again elsewhere. With stall_at, the
// stall_at-th request received is answered only once stall_until requests
// have arrived (the last of the run): one invocation waits the whole run on a
// stream of the connection the others share.
Endpoint Http2WorkersEndpoint(std::uint32_t max_streams, int goaway_every, int stall_at = 0,
                              int stall_until = 0) {
  lumotest::H2ServerOptions options{.max_concurrent_streams = max_streams,
                                    .linger_after_goaway = 1000ms};
  auto received = std::make_shared<std::atomic<int>>(0);
  auto server = std::make_shared<lumotest::H2TlsEndpoint>(
      [goaway_every, stall_at, stall_until, received](const lumotest::H2ReceivedRequest& request) {
        lumotest::H2Reply reply{.headers = {{":status", "200"},
                                            {"content-type", "application/json"},
                                            {"content-length", "16"}},
                                .body = R"({"allowed":true})"};
        if (stall_at > 0 && ++*received == stall_at) {
          reply.defer_until_requests = static_cast<std::size_t>(stall_until);
          reply.defer_limit = 10 * kStepLimit;
        }
        // Client streams are odd: the k-th request of a connection is stream 2k-1.
        if (goaway_every > 0 && (request.stream_id + 1) / 2 % goaway_every == 0) {
          reply.end_connection = lumotest::H2ConnectionEnd::kGoaway;
          reply.end_after = 1ms;
        }
        return reply;
      },
      options);
  server->h2.StopRecording();
  return {server->Url("/v1/access"),
          [server] { return server->tls.AcceptedConnections(); },
          [server] { return server->tls.CompletedHandshakes(); },
          [server] { return server->tls.ResumedHandshakes(); },
          server,
          [server] { return static_cast<int>(server->h2.RequestCount()); }};
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string SubjectHashName(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
  if (!cert) Die("cannot read the benchmark authority");
  char name[16];
  std::snprintf(name, sizeof name, "%08lx",
                X509_NAME_hash_ex(X509_get_subject_name(cert.get()), nullptr, nullptr, nullptr));
  return name;
}

struct Mode {
  std::string name;
  std::string title;
  std::function<Endpoint()> endpoint;
  std::vector<std::string> trust;  // SSL_CERT_* entries for the child
  bool floor = false;              // cold starts are compared with the raw-socket floor
  std::string compare_with;        // cold CPU is compared with this mode's
  // A many-workers mode that stalls one stream for the whole run: the same
  // endpoint without the stall, whose run is the baseline.
  std::function<Endpoint()> without_stall;
};

struct Options {
  std::string bootstrap;
  std::string count_bootstrap;  // the copy the allocator probes are set on
  std::string floor;            // a minimal raw-socket bootstrap, for plain http
  std::string perf;             // perf, when counting works here
  std::string perf_events;      // extra events (the allocator probes), comma-separated
  std::string results;          // a data file for the chart
  std::string callgrind;        // valgrind, when instructions are to be counted
  int cpu_share = 0;            // percent of a CPU for extra cold starts; 0: none
  std::string system_bundle = "/etc/ssl/certs/ca-certificates.crt";
  std::string system_dir = "/etc/ssl/certs";
  std::set<std::string> only;
  int starts = 20;
  int warm = 2000;
  int warmup = 200;
  int count_starts = 3;
  std::vector<int> workers;  // worker counts for the many-workers modes; empty: none
};

struct Child {
  pid_t pid = -1;     // the bootstrap
  pid_t runner = -1;  // perf, when counting; else the bootstrap itself
};

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

Child Spawn(std::vector<std::string> argv, std::vector<std::string> env, const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The host ignores SIGPIPE; the function starts as a host would start it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, pipe;
  sigemptyset(&none);
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &pipe);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto args = Pointers(argv);
  auto envp = Pointers(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) Die("cannot start " + argv[0] + ": " + std::strerror(rc));
  return {pid, pid};
}

// The one child of a perf runner: the workload it started.
pid_t WorkloadOf(pid_t runner) {
  const auto path =
      "/proc/" + std::to_string(runner) + "/task/" + std::to_string(runner) + "/children";
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    std::ifstream in(path);
    pid_t pid = -1;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

struct Ended {
  double cpu_ms = 0;
  long faults = 0;
};

// The signal that ends a child; a profiler wrapped around the function needs
// one it can catch to write its results.
int stop_signal = SIGKILL;

Ended Kill(const Child& child) {
  ::kill(child.pid, stop_signal);
  Ended ended;
  rusage usage{};
  int status = 0;
  if (child.runner == child.pid) {
    ::wait4(child.pid, &status, 0, &usage);
    ended.cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                   (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    ended.faults = usage.ru_minflt + usage.ru_majflt;
  } else {
    ::waitpid(child.runner, &status, 0);  // perf writes its counts once the workload is gone
  }
  return ended;
}

// The CPU time a running process has used, from the scheduler's own count.
double CpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  in >> ns;
  return ns;
}

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":"))
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// perf stat's CSV: value,unit,event,...; the values by event name.
std::map<std::string, double> PerfCounts(const fs::path& file) {
  std::map<std::string, double> counts;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    for (std::string f; std::getline(split, f, ',');) fields.push_back(f);
    if (fields.size() < 3) continue;
    counts[fields[2]] = std::strtod(fields[0].c_str(), nullptr);
  }
  return counts;
}

double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  if (q == 0.5 && values.size() % 2 == 0) {
    return (values[values.size() / 2 - 1] + values[values.size() / 2]) / 2;
  }
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

template <typename... Values>
std::string Format(const char* format, Values... values) {
  char text[160];
  std::snprintf(text, sizeof text, format, values...);
  return text;
}

struct Counts {
  std::optional<double> syscalls;
  std::optional<double> allocations;
};

Counts FromPerf(const std::map<std::string, double>& counts, double per) {
  Counts out;
  for (const auto& [event, value] : counts) {
    if (event.find("raw_syscalls:sys_enter") != std::string::npos) out.syscalls = value / per;
    if (event.starts_with("lumobench:"))
      out.allocations = out.allocations.value_or(0) + value / per;
  }
  return out;
}

// What one start measured.
struct Cold {
  double ms = 0;      // exec -> the first result read
  double cpu_ms = 0;  // user + system, until it asked for the next invocation
  double faults = 0;
  double peak_kib = 0;
};

std::vector<double> Column(const std::vector<Cold>& samples, double Cold::*field) {
  std::vector<double> out;
  for (const Cold& sample : samples) out.push_back(sample.*field);
  return out;
}

// Everything measured for one mode.
struct Result {
  std::vector<Cold> cold, floor, throttled;
  Counts cold_counts, warm_counts;
  std::vector<double> warm_us;
  double warm_cpu_us = 0;
  long warm_rss_kib = 0;
  int new_connections = 0, new_handshakes = 0, new_resumed = 0, new_api_connections = 0;
  std::optional<double> cold_instructions, warm_instructions;
};

// Invocations counted under callgrind beyond the first, for the warm figure.
constexpr int kCountedInvocations = 20;

// A cgroup (v1 cpu controller) that holds a child to a share of one CPU. The
// spawning thread joins it for the spawn, so the child starts inside it.
class CpuShare {
 public:
  explicit CpuShare(int percent) {
    const fs::path root = "/sys/fs/cgroup/cpu";
    if (percent <= 0 || !fs::exists(root / "cpu.cfs_quota_us")) return;
    dir_ = root / ("lumo-bench-" + std::to_string(::getpid()));
    std::error_code ec;
    fs::create_directory(dir_, ec);
    // The highest weight, so that the quota alone holds the child back, not
    // the other work on a busy machine.
    if (ec || !Write(dir_ / "cpu.cfs_period_us", "100000") ||
        !Write(dir_ / "cpu.cfs_quota_us", std::to_string(percent * 1000)) ||
        !Write(dir_ / "cpu.shares", "262144")) {
      fs::remove(dir_, ec);
      dir_.clear();
      return;
    }
    // The cgroup the host's threads are in now, to come back to.
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
      const auto a = line.find(':'), b = line.find(':', a + 1);
      if (b == std::string::npos) continue;
      const std::string controllers = "," + line.substr(a + 1, b - a - 1) + ",";
      if (controllers.find(",cpu,") != std::string::npos) home_ = root / line.substr(b + 2);
    }
    if (home_.empty()) home_ = root;
  }
  ~CpuShare() {
    if (dir_.empty()) return;
    std::error_code ec;
    fs::remove(dir_, ec);  // empty again once its children are gone
  }
  bool ok() const { return !dir_.empty(); }

  // Runs spawn with the calling thread inside the cgroup.
  template <typename Spawner>
  auto Inside(Spawner spawn) {
    const std::string tid = std::to_string(::gettid());
    if (!Write(dir_ / "tasks", tid)) Die("cannot join the CPU-share cgroup");
    auto child = spawn();
    if (!Write(home_ / "tasks", tid)) Die("cannot leave the CPU-share cgroup");
    return child;
  }

 private:
  static bool Write(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    out.flush();
    return static_cast<bool>(out);
  }

  fs::path dir_, home_;
};

class Bench {
 public:
  explicit Bench(Options options) : options_(std::move(options)), cpu_share_(options_.cpu_share) {
    if (options_.cpu_share > 0 && !cpu_share_.ok()) {
      std::printf(
          "no cgroup v1 cpu controller to hold a start to %d%% of a CPU: those rows read n/a\n",
          options_.cpu_share);
    }
  }

  // Cold starts of every mode in turn (and of the floor beside the modes
  // compared with it), so that all of them see the same load on the machine;
  // then each mode's warm run and counting runs.
  void Run(const std::vector<const Mode*>& modes) {
    std::vector<Endpoint> endpoints;
    std::vector<std::vector<std::string>> envs;
    for (const Mode* mode : modes) {
      endpoints.push_back(mode->endpoint());
      envs.push_back(Environment(*mode, endpoints.back()));
    }
    std::vector<Result> results(modes.size());
    for (int i = 0; i < options_.starts; ++i) {
      for (std::size_t m = 0; m < modes.size(); ++m) {
        results[m].cold.push_back(ColdStart(*modes[m], options_.bootstrap, envs[m]));
        if (modes[m]->floor && !options_.floor.empty()) {
          results[m].floor.push_back(ColdStart(*modes[m], options_.floor, envs[m]));
        }
        if (cpu_share_.ok()) {
          results[m].throttled.push_back(ColdStart(*modes[m], options_.bootstrap, envs[m], true));
        }
      }
    }
    for (std::size_t m = 0; m < modes.size(); ++m) {
      if (!options_.callgrind.empty()) {
        const auto cold = Instructions(*modes[m], envs[m], 1);
        const auto warm = Instructions(*modes[m], envs[m], 1 + kCountedInvocations);
        results[m].cold_instructions = cold;
        if (cold && warm) results[m].warm_instructions = (*warm - *cold) / kCountedInvocations;
      }
      Warm(*modes[m], endpoints[m], envs[m], results[m]);
      if (!options_.perf.empty()) Count(*modes[m], envs[m], results[m]);
      Print(*modes[m], results[m], modes, results);
    }
    Summary(modes, results);
  }

  // Many workers in one process (AWS_LAMBDA_MAX_CONCURRENCY), closed-loop:
  // every invocation is allowed at once and each worker asks for the next as
  // soon as it is done. Per mode and worker count: invocations a second, CPU
  // per invocation (against the mode's first count), syscalls, futex calls and
  // context switches per invocation (a second run under perf), connections the
  // endpoint accepted over the whole run, and requests it received against
  // invocations (each request sent once).
  void Workers(const std::vector<const Mode*>& modes) {
    std::printf(
        "\nmany workers: closed loop, %d invocations after %d of warm-up\n\n"
        "| mode | workers | invocations/s | CPU / invocation | relative | syscalls / futex / "
        "context switches per invocation | connections | requests / invocations | "
        "RSS, start → end | descriptors, start → end |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n",
        options_.warm, options_.warmup);
    std::vector<const Mode*> stalling;
    for (const Mode* mode : modes) {
      if (mode->without_stall) {
        stalling.push_back(mode);
        continue;
      }
      double base_cpu = 0;
      for (const int workers : options_.workers) {
        const Endpoint endpoint = mode->endpoint();
        const std::vector<std::string> env = WorkersEnvironment(*mode, endpoint, workers);
        const WorkersRun run = RunWorkers(*mode, endpoint, env, false);
        const WorkersRun counted =
            options_.perf.empty() ? WorkersRun{} : RunWorkers(*mode, mode->endpoint(), env, true);
        if (base_cpu == 0) base_cpu = run.cpu_us;
        const std::string counts =
            options_.perf.empty()
                ? std::string("n/a")
                : Format("%.1f / %.2f / %.1f", counted.syscalls, counted.futex, counted.switches);
        const std::string requests =
            run.requests < 0 ? std::string("n/a")
                             : Format("%d / %d", run.requests, options_.warmup + options_.warm);
        std::printf(
            "| %s | %d | %.0f | %.1f µs | %.2f× | %s | %d | %s | %s | %d → %d |\n",
            mode->name.c_str(), workers, run.per_second, run.cpu_us, run.cpu_us / base_cpu,
            counts.c_str(), run.connections, requests.c_str(),
            Format("%.1f → %.1f MiB", run.rss_before_kib / 1024.0, run.rss_kib / 1024.0).c_str(),
            run.descriptors_before, run.descriptors);
        std::fflush(stdout);
      }
    }
    for (const Mode* mode : stalling) Stalled(*mode);
  }

  // One stream stalled for the whole run beside the others on its connection:
  // the p99 of the other invocations against a run of the same endpoint
  // without the stall. The slowest invocation of each run is left out (with
  // the stall, the stalled one), so both p99s are of the same count.
  void Stalled(const Mode& mode) {
    std::printf(
        "\n%s: p99 of the other invocations, against the same run without the stall\n\n"
        "| workers | p99 without | p99 with one stream stalled | ratio | the stalled invocation | "
        "connections |\n"
        "|---:|---:|---:|---:|---:|---:|\n",
        mode.title.c_str());
    for (const int workers : options_.workers) {
      if (workers < 2) continue;  // the one worker would be the stalled one
      std::vector<double> p99(2), slowest(2);
      int connections = 0;
      for (int stalled = 0; stalled < 2; ++stalled) {
        const Endpoint endpoint = stalled ? mode.endpoint() : mode.without_stall();
        WorkersRun run =
            RunWorkers(mode, endpoint, WorkersEnvironment(mode, endpoint, workers), false);
        std::vector<double>& times = run.latencies_us;
        const auto top = std::max_element(times.begin(), times.end());
        if (top == times.end()) Fail(mode, "no invocation timed");
        slowest[stalled] = *top;
        times.erase(top);
        p99[stalled] = Quantile(times, 0.99);
        if (stalled) connections = run.connections;
      }
      std::printf("| %d | %.1f µs | %.1f µs | %.2f× | %.0f ms | %d |\n", workers, p99[0], p99[1],
                  p99[1] / p99[0], slowest[1] / 1e3, connections);
      std::fflush(stdout);
    }
  }

  const fs::path& LogFile() const { return log_; }

 private:
  std::vector<std::string> Environment(const Mode& mode, const Endpoint& endpoint) const {
    std::vector<std::string> env = {"AWS_LAMBDA_RUNTIME_API=" + api_.Endpoint(),
                                    "AWS_LAMBDA_FUNCTION_NAME=bench",
                                    "AWS_LAMBDA_FUNCTION_MEMORY_SIZE=128",
                                    "RBAC_URL=" + endpoint.url,
                                    "RBAC_API_KEY=bench-key",
                                    "TZ=UTC"};
    env.insert(env.end(), mode.trust.begin(), mode.trust.end());
    return env;
  }

  std::vector<std::string> WorkersEnvironment(const Mode& mode, const Endpoint& endpoint,
                                              int workers) const {
    std::vector<std::string> env = Environment(mode, endpoint);
    env.push_back("AWS_LAMBDA_MAX_CONCURRENCY=" + std::to_string(workers));
    return env;
  }

  struct WorkersRun {
    double per_second = 0, cpu_us = 0, rss_kib = 0, rss_before_kib = 0;
    int descriptors = 0, descriptors_before = 0;   // open in the process
    std::vector<double> latencies_us;              // of the invocations after warm-up
    double syscalls = 0, futex = 0, switches = 0;  // per invocation, when counted
    int connections = 0;
    int requests = -1;  // as the endpoint counted them
  };

  static int Descriptors(pid_t pid) {
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
      ++count;
    }
    return count;
  }

  // The CPU time of every thread of a process (its main thread's schedstat
  // alone misses the workers).
  static double ProcessCpuNs(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
      std::ifstream in(it->path() / "schedstat");
      double ns = 0;
      in >> ns;
      total += ns;
    }
    return total;
  }

  WorkersRun RunWorkers(const Mode& mode, const Endpoint& endpoint,
                        const std::vector<std::string>& env, bool counted) {
    const auto out = dir_.path() / "workers.csv";
    std::vector<std::string> argv = {options_.bootstrap};
    if (counted) {
      fs::remove(out);
      for (const char* fifo : {"ctl", "ack"}) {
        fs::remove(dir_.path() / fifo);
        if (::mkfifo((dir_.path() / fifo).c_str(), 0600) != 0) Die("cannot make a fifo");
      }
      argv = {options_.perf,
              "stat",
              "-x",
              ",",
              "-o",
              out.string(),
              "-e",
              "raw_syscalls:sys_enter,syscalls:sys_enter_futex,context-switches",
              "-D",
              "-1",
              "--control",
              "fifo:" + (dir_.path() / "ctl").string() + "," + (dir_.path() / "ack").string(),
              "--",
              options_.bootstrap};
    }
    api_.Reset();
    api_.Allow(options_.warmup);
    Child child = Spawn(argv, env, log_);
    if (counted) child.pid = WorkloadOf(child.runner);
    if (child.pid < 0 || !api_.WaitDone(options_.warmup, kStepLimit)) {
      Kill(child);
      Fail(mode, api_.Failure());
    }
    if (counted) Control("enable");
    WorkersRun run;
    run.descriptors_before = Descriptors(child.pid);
    run.rss_before_kib = static_cast<double>(StatusKiB(child.pid, "VmRSS"));
    const double cpu_before = ProcessCpuNs(child.pid);
    const auto start = Clock::now();
    const int total = options_.warmup + options_.warm;
    api_.Allow(total);
    const bool ok = api_.WaitDone(total, 10 * kStepLimit);
    const auto elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu_after = ProcessCpuNs(child.pid);
    if (counted) Control("disable");
    run.rss_kib = static_cast<double>(StatusKiB(child.pid, "VmRSS"));
    run.descriptors = Descriptors(child.pid);
    run.latencies_us = api_.LatenciesUs(options_.warmup + 1, total);
    // The results are in; the last requests may still be on their way out.
    std::this_thread::sleep_for(100ms);
    run.connections = endpoint.connections();
    if (endpoint.requests) run.requests = endpoint.requests();
    Kill(child);
    if (!ok) Fail(mode, api_.Failure());
    run.per_second = options_.warm / elapsed;
    run.cpu_us = (cpu_after - cpu_before) / 1e3 / options_.warm;
    if (counted) {
      for (const auto& [event, value] : PerfCounts(out)) {
        if (event.find("raw_syscalls:sys_enter") != std::string::npos)
          run.syscalls = value / options_.warm;
        if (event.find("sys_enter_futex") != std::string::npos) run.futex = value / options_.warm;
        if (event.find("context-switches") != std::string::npos)
          run.switches = value / options_.warm;
      }
    }
    return run;
  }

  // Back-to-back invocations in one process, after a warm-up.
  void Warm(const Mode& mode, const Endpoint& endpoint, const std::vector<std::string>& env,
            Result& result) {
    api_.Reset();
    api_.Allow(options_.warmup);
    const Child child = Spawn({options_.bootstrap}, env, log_);
    if (!api_.WaitIdleAfter(options_.warmup)) {
      Kill(child);
      Fail(mode, api_.Failure());
    }
    const int connections_before = endpoint.connections();
    const int handshakes_before = endpoint.handshakes();
    const int resumed_before = endpoint.resumed();
    const int api_before = api_.Connections();
    const double cpu_before = CpuNs(child.pid);
    api_.Allow(options_.warmup + options_.warm);
    const bool ok = api_.WaitIdleAfter(options_.warmup + options_.warm);
    const double cpu_after = CpuNs(child.pid);
    result.warm_rss_kib = StatusKiB(child.pid, "VmRSS");
    result.new_connections = endpoint.connections() - connections_before;
    result.new_handshakes = endpoint.handshakes() - handshakes_before;
    result.new_resumed = endpoint.resumed() - resumed_before;
    result.new_api_connections = api_.Connections() - api_before;
    const auto times = api_.Times();
    Kill(child);
    if (!ok) Fail(mode, api_.Failure());
    for (std::size_t i = static_cast<std::size_t>(options_.warmup); i < times.size(); ++i) {
      result.warm_us.push_back(
          std::chrono::duration<double, std::micro>(times[i].second - times[i].first).count());
    }
    result.warm_cpu_us = (cpu_after - cpu_before) / 1e3 / options_.warm;
  }

  void Count(const Mode& mode, const std::vector<std::string>& env, Result& result) {
    std::vector<double> syscalls, allocations;
    for (int i = 0; i < options_.count_starts; ++i) {
      const auto counts = CountCold(mode, env);
      if (counts.syscalls) syscalls.push_back(*counts.syscalls);
      if (counts.allocations) allocations.push_back(*counts.allocations);
    }
    if (!syscalls.empty()) result.cold_counts.syscalls = Quantile(syscalls, 0.5);
    if (!allocations.empty()) result.cold_counts.allocations = Quantile(allocations, 0.5);
    result.warm_counts = CountWarm(mode, env);
  }

  static std::string CountText(const std::optional<double>& value) {
    return value ? Format("%.1f", *value) : std::string("n/a");
  }

  static std::string MillionsText(const std::optional<double>& value) {
    return value ? Format("%.2f M", *value / 1e6) : std::string("n/a");
  }

  void Print(const Mode& mode, const Result& result, const std::vector<const Mode*>& modes,
             const std::vector<Result>& results) const {
    std::printf("\n%s\n\n| measure | value |\n|---|---:|\n", mode.title.c_str());
    const auto print_cold = [&](const char* who, const std::vector<Cold>& samples) {
      std::printf("| %s: exec → first response, median / p90 (%zu starts) | %s |\n", who,
                  samples.size(),
                  Format("%.2f ms / %.2f ms", Quantile(Column(samples, &Cold::ms), 0.5),
                         Quantile(Column(samples, &Cold::ms), 0.9))
                      .c_str());
      std::printf("| %s: CPU (user + system), median | %s |\n", who,
                  Format("%.2f ms", Quantile(Column(samples, &Cold::cpu_ms), 0.5)).c_str());
      std::printf("| %s: page faults, median | %s |\n", who,
                  Format("%.0f", Quantile(Column(samples, &Cold::faults), 0.5)).c_str());
      std::printf(
          "| %s: peak RSS, median | %s |\n", who,
          Format("%.2f MiB", Quantile(Column(samples, &Cold::peak_kib), 0.5) / 1024).c_str());
    };
    print_cold("cold", result.cold);
    if (!result.throttled.empty()) {
      std::printf("| cold at %d%% of a CPU: exec → first response, median / p90 | %s |\n",
                  options_.cpu_share,
                  Format("%.2f ms / %.2f ms", Quantile(Column(result.throttled, &Cold::ms), 0.5),
                         Quantile(Column(result.throttled, &Cold::ms), 0.9))
                      .c_str());
    }
    std::printf("| cold: instructions, whole run (callgrind) | %s |\n",
                MillionsText(result.cold_instructions).c_str());
    if (!result.floor.empty()) {
      print_cold("floor (raw sockets), cold", result.floor);
      std::printf("| cold: exec → first response against the floor, medians | %s |\n",
                  Format("%.2f×", Quantile(Column(result.cold, &Cold::ms), 0.5) /
                                      Quantile(Column(result.floor, &Cold::ms), 0.5))
                      .c_str());
    }
    // A store of many roots against one of a single root, where both ran.
    if (!mode.compare_with.empty()) {
      for (std::size_t m = 0; m < modes.size(); ++m) {
        if (modes[m]->name != mode.compare_with) continue;
        std::printf("| cold: CPU against %s, medians | %s |\n", mode.compare_with.c_str(),
                    Format("%.2f×", Quantile(Column(result.cold, &Cold::cpu_ms), 0.5) /
                                        Quantile(Column(results[m].cold, &Cold::cpu_ms), 0.5))
                        .c_str());
      }
    }
    std::printf("| cold: syscalls / allocations (whole start) | %s / %s |\n",
                CountText(result.cold_counts.syscalls).c_str(),
                CountText(result.cold_counts.allocations).c_str());
    std::printf(
        "| warm: invocation, median / p99 (%zu invocations) | %s |\n", result.warm_us.size(),
        Format("%.1f µs / %.1f µs", Quantile(result.warm_us, 0.5), Quantile(result.warm_us, 0.99))
            .c_str());
    std::printf("| warm: CPU per invocation | %s |\n",
                Format("%.1f µs", result.warm_cpu_us).c_str());
    std::printf("| warm: instructions per invocation (callgrind, %d invocations) | %s |\n",
                kCountedInvocations, MillionsText(result.warm_instructions).c_str());
    std::printf("| warm: syscalls / allocations per invocation | %s / %s |\n",
                CountText(result.warm_counts.syscalls).c_str(),
                CountText(result.warm_counts.allocations).c_str());
    std::printf("| warm: RSS after the loop | %s |\n",
                Format("%.2f MiB", static_cast<double>(result.warm_rss_kib) / 1024).c_str());
    std::printf(
        "| warm: new connections / handshakes / resumed (endpoint), new Runtime API connections | "
        "%d / %d / %d, %d |\n",
        result.new_connections, result.new_handshakes, result.new_resumed,
        result.new_api_connections);
    std::fflush(stdout);
  }

  // One line per mode, and the chart's data.
  void Summary(const std::vector<const Mode*>& modes, const std::vector<Result>& results) const {
    std::printf(
        "\nsummary\n\n| mode | cold median / p90 | cold CPU | cold faults | cold instructions | "
        "warm median / p99 | warm CPU | warm instructions | warm syscalls | warm allocations | "
        "warm RSS |\n"
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::ofstream data;
    if (!options_.results.empty()) data.open(options_.results, std::ios::trunc);
    for (std::size_t m = 0; m < modes.size(); ++m) {
      const Result& r = results[m];
      const double cold_median = Quantile(Column(r.cold, &Cold::ms), 0.5);
      const double cold_p90 = Quantile(Column(r.cold, &Cold::ms), 0.9);
      const double warm_median = Quantile(r.warm_us, 0.5), warm_p99 = Quantile(r.warm_us, 0.99);
      std::printf(
          "| %s | %.2f / %.2f ms | %.2f ms | %.0f | %s | %.1f / %.1f µs | %.1f µs | %s | %s | %s | "
          "%.2f MiB |\n",
          modes[m]->name.c_str(), cold_median, cold_p90,
          Quantile(Column(r.cold, &Cold::cpu_ms), 0.5),
          Quantile(Column(r.cold, &Cold::faults), 0.5), MillionsText(r.cold_instructions).c_str(),
          warm_median, warm_p99, r.warm_cpu_us, MillionsText(r.warm_instructions).c_str(),
          CountText(r.warm_counts.syscalls).c_str(), CountText(r.warm_counts.allocations).c_str(),
          static_cast<double>(r.warm_rss_kib) / 1024);
      if (data) {
        data << modes[m]->name << '\t' << cold_median << '\t' << cold_p90 << '\t' << warm_median
             << '\t' << warm_p99 << '\n';
        if (!r.floor.empty()) {
          data << "http-floor" << '\t' << Quantile(Column(r.floor, &Cold::ms), 0.5) << '\t'
               << Quantile(Column(r.floor, &Cold::ms), 0.9) << "\tNaN\tNaN\n";
        }
      }
    }
    std::fflush(stdout);
  }

  Cold ColdStart(const Mode& mode, const std::string& bootstrap,
                 const std::vector<std::string>& env, bool throttled = false) {
    // A start at a share of a CPU begins with a whole period's budget, as a
    // new instance would, not with what the last start left.
    if (throttled) std::this_thread::sleep_for(250ms);
    api_.Reset();
    api_.Allow(1);
    const auto start = Clock::now();
    const Child child = throttled ? cpu_share_.Inside([&] { return Spawn({bootstrap}, env, log_); })
                                  : Spawn({bootstrap}, env, log_);
    const bool ok = api_.WaitIdleAfter(1);
    const auto times = api_.Times();
    // wait4's peak is no use here: a vfork'ed child starts out in the host's memory.
    const long peak = StatusKiB(child.pid, "VmHWM");
    const Ended ended = Kill(child);
    if (!ok || times.empty()) Fail(mode, api_.Failure());
    return {std::chrono::duration<double, std::milli>(times[0].second - start).count(),
            ended.cpu_ms, static_cast<double>(ended.faults), static_cast<double>(peak)};
  }

  // The instructions a process runs (callgrind) from exec until, having
  // served invocations, it asks for the next one.
  std::optional<double> Instructions(const Mode& mode, const std::vector<std::string>& env,
                                     int invocations) {
    const fs::path out = dir_.path() / "callgrind.out";
    fs::remove(out);
    api_.Reset();
    api_.Allow(invocations);
    const Child child = Spawn({options_.callgrind, "-q", "--tool=callgrind",
                               "--callgrind-out-file=" + out.string(), options_.bootstrap},
                              env, log_);
    const bool ok = api_.WaitIdleAfter(invocations);
    // Callgrind writes its profile when the process ends by a signal it can catch.
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
    if (!ok) Fail(mode, api_.Failure());
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("totals:") || line.starts_with("summary:")) {
        return std::strtod(line.c_str() + line.find(':') + 1, nullptr);
      }
    }
    return std::nullopt;
  }

  [[noreturn]] void Fail(const Mode& mode, const std::string& why) {
    std::string log = ReadFile(log_);
    if (log.size() > 2000) log = log.substr(log.size() - 2000);
    Die(mode.name + ": " + why + "\nfunction's output:\n" + log);
  }

  std::vector<std::string> PerfArgs(const fs::path& out, bool controlled) {
    std::vector<std::string> args = {options_.perf, "stat",       "-x", ",",
                                     "-o",          out.string(), "-e", "raw_syscalls:sys_enter"};
    if (!options_.perf_events.empty()) {
      args.push_back("-e");
      args.push_back(options_.perf_events);
    }
    if (controlled) {
      args.insert(args.end(), {"-D", "-1", "--control",
                               "fifo:" + (dir_.path() / "ctl").string() + "," +
                                   (dir_.path() / "ack").string()});
    }
    args.push_back("--");
    args.push_back(options_.count_bootstrap.empty() ? options_.bootstrap
                                                    : options_.count_bootstrap);
    return args;
  }

  Counts CountCold(const Mode& mode, const std::vector<std::string>& env) {
    const auto out = dir_.path() / "cold.csv";
    fs::remove(out);
    api_.Reset();
    api_.Allow(1);
    Child child = Spawn(PerfArgs(out, false), env, log_);
    child.pid = WorkloadOf(child.runner);
    if (child.pid < 0) {
      ::kill(child.runner, SIGKILL);
      ::waitpid(child.runner, nullptr, 0);
      Die("perf started no workload");
    }
    const bool ok = api_.WaitIdleAfter(1);
    Kill(child);
    if (!ok) Fail(mode, api_.Failure());
    return FromPerf(PerfCounts(out), 1);
  }

  // Tells perf to enable or disable its counters and waits for the ack.
  void Control(const char* command) {
    const int ctl = ::open((dir_.path() / "ctl").c_str(), O_WRONLY | O_CLOEXEC);
    const int ack = ::open((dir_.path() / "ack").c_str(), O_RDONLY | O_CLOEXEC);
    if (ctl < 0 || ack < 0) Die("cannot reach perf's control fifo");
    const std::string line = std::string(command) + "\n";
    if (::write(ctl, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      Die("cannot write to perf's control fifo");
    }
    char reply[8];
    (void)::read(ack, reply, sizeof reply);
    ::close(ctl);
    ::close(ack);
  }

  Counts CountWarm(const Mode& mode, const std::vector<std::string>& env) {
    const auto out = dir_.path() / "warm.csv";
    fs::remove(out);
    for (const char* fifo : {"ctl", "ack"}) {
      fs::remove(dir_.path() / fifo);
      if (::mkfifo((dir_.path() / fifo).c_str(), 0600) != 0) Die("cannot make a fifo");
    }
    api_.Reset();
    api_.Allow(options_.warmup);
    Child child = Spawn(PerfArgs(out, true), env, log_);
    child.pid = WorkloadOf(child.runner);
    if (child.pid < 0) {
      ::kill(child.runner, SIGKILL);
      ::waitpid(child.runner, nullptr, 0);
      Die("perf started no workload");
    }
    if (!api_.WaitIdleAfter(options_.warmup)) {
      Kill(child);
      Fail(mode, api_.Failure());
    }
    Control("enable");
    api_.Allow(options_.warmup + options_.warm);
    const bool ok = api_.WaitIdleAfter(options_.warmup + options_.warm);
    Control("disable");
    Kill(child);
    if (!ok) Fail(mode, api_.Failure());
    return FromPerf(PerfCounts(out), options_.warm);
  }

  Options options_;
  CpuShare cpu_share_;
  lumotest::TempDir dir_;
  fs::path log_ = dir_.path() / "function.log";
  RuntimeApi api_;
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value after " + arg);
      return argv[++i];
    };
    if (arg == "--bootstrap")
      options.bootstrap = value();
    else if (arg == "--count-bootstrap")
      options.count_bootstrap = value();
    else if (arg == "--floor")
      options.floor = value();
    else if (arg == "--perf")
      options.perf = value();
    else if (arg == "--perf-events")
      options.perf_events = value();
    else if (arg == "--results")
      options.results = value();
    else if (arg == "--callgrind")
      options.callgrind = value();
    else if (arg == "--cpu-share")
      options.cpu_share = std::clamp(std::atoi(value().c_str()), 0, 100);
    else if (arg == "--system-bundle")
      options.system_bundle = value();
    else if (arg == "--system-dir")
      options.system_dir = value();
    else if (arg == "--starts")
      options.starts = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--warm")
      options.warm = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--warmup")
      options.warmup = std::max(1, std::atoi(value().c_str()));
    else if (arg == "--mode")
      options.only.insert(value());
    else if (arg == "--workers") {
      std::stringstream list(value());
      for (std::string count; std::getline(list, count, ',');) {
        options.workers.push_back(std::clamp(std::atoi(count.c_str()), 1, 256));
      }
    } else if (arg == "--stop-signal")
      stop_signal = std::atoi(value().c_str());
    else
      Die("unknown argument " + arg);
  }
  if (options.bootstrap.empty()) Die("usage: bench_host --bootstrap PATH [options]");
  options.starts = std::min(options.starts, 1000);
  options.warm = std::min(options.warm, 100000);
  options.warmup = std::min(options.warmup, 10000);
  return options;
}

int Main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);

  // One authority for every TLS endpoint, and the stores the modes trust it through.
  const lumotest::TestCa& ca = lumotest::ProcessTrustedCa();
  const lumotest::TempDir stores;
  const std::string one_root = stores.Write("one-root.pem", ca.CertPem());
  fs::create_directories(stores.path() / "no-dir");
  // Chains as public endpoints have them: a leaf under an intermediate, RSA or
  // P-256. The RSA chain is RSA-2048 throughout, as the cloud's own endpoints
  // have it; an RSA-4096 root would add one larger signature check.
  const lumotest::TestCa rsa_root("Lumo Bench RSA Root", {.key = lumotest::KeyKind::kRsa2048});
  const lumotest::TestCa rsa_intermediate =
      rsa_root.Intermediate("Lumo Bench RSA Intermediate", {.key = lumotest::KeyKind::kRsa2048});
  const lumotest::TestCa p256_intermediate = ca.Intermediate("Lumo Bench P-256 Intermediate");
  const Issuer by_root{&ca, "", lumotest::KeyKind::kP256};
  const Issuer rsa_chain{&rsa_intermediate, rsa_intermediate.CertPem(),
                         lumotest::KeyKind::kRsa2048};
  const Issuer p256_chain{&p256_intermediate, p256_intermediate.CertPem(),
                          lumotest::KeyKind::kP256};
  const std::string system_bundle = ReadFile(options.system_bundle);
  const std::string bundle =
      stores.Write("bundle.pem", system_bundle + "\n" + ca.CertPem() + rsa_root.CertPem());
  // A hashed directory like the system's, holding the authority too.
  const fs::path hashed = stores.path() / "hashed";
  fs::create_directories(hashed);
  std::error_code ec;
  for (fs::directory_iterator it(options.system_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.size() == 10 && name[8] == '.') fs::create_symlink(it->path(), hashed / name, ec);
  }
  {
    const std::string hash = SubjectHashName(ca.CertPem());
    int suffix = 0;
    while (fs::exists(hashed / (hash + "." + std::to_string(suffix)))) ++suffix;
    stores.Write(fs::path("hashed") / (hash + "." + std::to_string(suffix)), ca.CertPem());
  }
  const std::size_t roots = [&] {
    std::size_t n = 0;
    for (auto at = system_bundle.find("BEGIN CERTIFICATE"); at != std::string::npos;
         at = system_bundle.find("BEGIN CERTIFICATE", at + 1)) {
      ++n;
    }
    return n;
  }();

  const std::string empty_dir = "SSL_CERT_DIR=" + (stores.path() / "no-dir").string();
  const auto tls = [](const Issuer& issuer, bool close_each = false) {
    return [issuer, close_each] { return TlsHttp1Endpoint(issuer, close_each); };
  };
  const std::string system_roots = "the system bundle (" + std::to_string(roots) + " roots)";
  const std::vector<Mode> modes = {
      {"http", "http: plain HTTP/1.1", PlainEndpoint, {}, true, ""},
      {"https-one-root",
       "https-one-root: HTTP/1.1 over TLS, a store of one root",
       tls(by_root),
       {"SSL_CERT_FILE=" + one_root, empty_dir},
       false,
       ""},
      {"https-system-bundle",
       "https-system-bundle: HTTP/1.1 over TLS, " + system_roots +
           " plus the authority in SSL_CERT_FILE, the system's hashed directory beside it",
       tls(by_root),
       {"SSL_CERT_FILE=" + bundle},
       false,
       "https-one-root"},
      {"https-system-dir",
       "https-system-dir: HTTP/1.1 over TLS, the system bundle and a hashed directory of the "
       "system's roots plus the authority in SSL_CERT_DIR",
       tls(by_root),
       {"SSL_CERT_DIR=" + hashed.string()},
       false,
       "https-one-root"},
      {"https-rsa-chain",
       "https-rsa-chain: HTTP/1.1 over TLS, an RSA-2048 leaf under an RSA-2048 intermediate "
       "and root, " +
           system_roots + " plus the root",
       tls(rsa_chain),
       {"SSL_CERT_FILE=" + bundle},
       false,
       ""},
      {"https-p256-chain",
       "https-p256-chain: HTTP/1.1 over TLS, a P-256 leaf under a P-256 intermediate and root, " +
           system_roots + " plus the root",
       tls(p256_chain),
       {"SSL_CERT_FILE=" + bundle},
       false,
       ""},
      {"https-reconnect",
       "https-reconnect: the RSA chain of https-rsa-chain, and an endpoint that closes the "
       "connection after every answer, so every invocation connects again",
       tls(rsa_chain, true),
       {"SSL_CERT_FILE=" + bundle},
       false,
       ""},
      {"h2",
       "h2: HTTP/2 over TLS by ALPN, a store of one root",
       Http2Endpoint,
       {"SSL_CERT_FILE=" + one_root, empty_dir},
       false,
       ""},
  };
  const std::vector<std::string> one_root_store = {"SSL_CERT_FILE=" + one_root, empty_dir};
  const auto h2 = [](std::uint32_t streams, int goaway_every) {
    return [streams, goaway_every] { return Http2WorkersEndpoint(streams, goaway_every); };
  };
  const std::vector<Mode> workers_modes = {
      {"https-workers", "HTTP/1.1 over TLS", tls(by_root), one_root_store, false, ""},
      {"h2-streams-128", "HTTP/2, the server allows 128 streams", h2(128, 0), one_root_store, false,
       ""},
      {"h2-streams-4", "HTTP/2, the server allows 4 streams", h2(4, 0), one_root_store, false, ""},
      {"h2-goaway-1000", "HTTP/2, 128 streams, GOAWAY after 1,000 requests a connection",
       h2(128, 1000), one_root_store, false, ""},
      {"h2-stalled", "HTTP/2, 128 streams, one stream stalled for the whole run",
       [stall_at = options.warmup + 1, total = options.warmup + options.warm] {
         return Http2WorkersEndpoint(128, 0, stall_at, total);
       },
       one_root_store, false, "", h2(128, 0)},
  };
  const bool many_workers = !options.workers.empty();
  std::vector<const Mode*> chosen;
  for (const Mode& mode : many_workers ? workers_modes : modes) {
    if (options.only.empty() || options.only.contains(mode.name)) chosen.push_back(&mode);
  }
  if (chosen.empty()) Die("no such mode");
  if (many_workers) {
    Bench(options).Workers(chosen);
  } else {
    Bench(options).Run(chosen);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const BenchFailure& failure) {
    std::fprintf(stderr, "bench_host: %s\n", failure.what());
    return 1;
  }
}
