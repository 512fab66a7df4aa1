// lumo-local-host: runs a function built for the host's runtime interface on
// this machine, either serving invocations over HTTP or invoking it once.
// With --demo it also serves a demo access endpoint and gives it as RBAC_URL.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <iostream>
#include <optional>
#include <thread>

#include "binary_watch.h"
#include "demo_endpoint.h"
#include "env_file.h"
#include "function_environment.h"
#include "function_log.h"
#include "http_server.h"
#include "invoke_endpoint.h"
#include "options.h"
#include "read_file.h"
#include "runtime_host.h"

extern char** environ;

namespace localhost {
namespace {

constexpr std::chrono::milliseconds kWatchEvery{250};

// One write per line, so lines from the host's threads and the function (whose
// output the host passes on) never cut into each other.
void Say(const std::string& line) { WriteWhole(STDERR_FILENO, "lumo-local-host: " + line + "\n"); }

// The host's own environment, read once before any thread starts; nothing in
// this process sets variables, so the copy stays true.
std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
  return out;
}

std::expected<std::string, std::string> ReadEvent(const Options& options) {
  const std::string limit = std::to_string(kMaxInvokePayloadBytes);
  if (options.data) {
    if (options.data->size() > kMaxInvokePayloadBytes) {
      return std::unexpected("the event is over " + limit + " bytes, the invocation limit");
    }
    return *options.data;
  }
  if (!options.event) return std::string("{}");
  auto event = ReadWholeFile(*options.event, kMaxInvokePayloadBytes);
  if (event) return std::move(*event);
  const ReadError& e = event.error();
  if (e.kind == ReadError::Kind::kTooLarge) {
    return std::unexpected("the event is over " + limit + " bytes, the invocation limit");
  }
  if (*options.event == "-") {
    return std::unexpected("cannot read the event from standard input: " + e.reason);
  }
  return std::unexpected("cannot " +
                         std::string(e.kind == ReadError::Kind::kOpen ? "open" : "read") +
                         " the event file " + *options.event + ": " + e.reason);
}

int RunInvoke(RuntimeHost& host, const Options& options, std::string event) {
  const Outcome outcome =
      host.Invoke({std::move(event), options.client_context, options.cognito_identity, {}});
  switch (outcome.kind) {
    case Outcome::Kind::kResult:
      std::cout << outcome.payload << std::endl;
      return 0;
    case Outcome::Kind::kErrorRecord:
      std::cout << outcome.payload << std::endl;
      return 1;
    case Outcome::Kind::kNoAnswer:
      break;
  }
  // The record is what the caller would get from Lambda; a stop has none.
  if (outcome.error_type != "Runtime.Stopped") std::cout << outcome.payload << std::endl;
  Say(outcome.why);
  return 2;
}

int RunServe(RuntimeHost& host, const Options& options, const std::string& executable,
             const std::atomic<bool>& stop) {
  auto listener = Listener::Open(options.host, options.port);
  if (!listener) {
    Say(listener.error());
    return 2;
  }
  if (!listener->IsLoopback()) {
    Say("listening on " + listener->Authority() +
        ": whoever reaches this address can invoke the function with its settings");
  }
  Say("taking invocations on POST http://" + listener->Authority() +
      "/2015-03-31/functions/function/invocations");
  InvokeEndpoint endpoint(host, Say);
  std::optional<BinaryWatch> watch;
  if (options.watch) {
    watch.emplace(WatchedFiles(executable, options.function), kWatchEvery,
                  [&host](const std::string& path) {
                    host.RestartFunction();
                    Say(path + " changed: the next invocation starts the function afresh");
                  });
  }
  ConnectionThreads clients;
  while (!stop.load()) {
    auto fd = listener->Accept(std::chrono::milliseconds(100));
    if (!fd) continue;
    auto connection = std::make_shared<HttpConnection>(std::move(*fd));
    clients.Start([&endpoint, &stop, connection] { endpoint.Serve(std::move(*connection), stop); });
  }
  watch.reset();
  host.Cancel();
  clients.JoinAll();
  endpoint.Stop();
  return 0;
}

// What the command line asks before anything runs: a mistake, --help or
// --version is answered here, with the exit status.
std::expected<Options, int> ReadCommandLine(int argc, char** argv) {
  auto options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << "lumo-local-host: " << options.error() << "\n"
              << kUsageLines << "(lumo-local-host --help lists the options)\n";
    return std::unexpected(2);
  }
  if (options->action == Action::kHelp) {
    std::cout << kUsage;
    return std::unexpected(0);
  }
  if (options->action == Action::kVersion) {
    std::cout << "lumo-local-host " << LUMO_LOCAL_HOST_VERSION << "\n";
    return std::unexpected(0);
  }
  return std::move(*options);
}

// What is checked before anything starts, so a wrong path or limit is the
// first thing said.
struct Prepared {
  std::chrono::milliseconds timeout{0};
  std::string executable;
  std::string event;  // invoke mode
};

std::expected<Prepared, std::string> Prepare(const Options& options,
                                             const std::vector<std::string>& inherited) {
  Prepared out;
  const auto timeout =
      ResolveTimeout(options.timeout, FindVariable(inherited, "AWS_LAMBDA_FUNCTION_TIMEOUT"));
  if (!timeout) return std::unexpected(timeout.error());
  out.timeout = *timeout;
  auto executable = FindExecutable(options.function.front());
  if (!executable) return std::unexpected(executable.error());
  out.executable = std::move(*executable);
  if (options.mode == Mode::kInvoke) {
    auto event = ReadEvent(options);
    if (!event) return std::unexpected(event.error());
    out.event = std::move(*event);
  }
  return out;
}

// Stop signals are taken by one thread of their own, so that the others
// never run a handler: each one raises stop and cancels the host's waits.
class StopSignals {
 public:
  StopSignals() {
    std::signal(SIGPIPE, SIG_IGN);
    sigemptyset(&set_);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set_, signal);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  ~StopSignals() { Join(); }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void Watch(RuntimeHost& host) {
    thread_ = std::thread([this, &host] {
      const timespec slice{0, 100'000'000};
      while (!done_.load()) {
        const int signal = sigtimedwait(&set_, nullptr, &slice);
        if (signal > 0) {
          by_ = signal;
          stop_ = true;
          host.Cancel();
        }
      }
    });
  }
  void Join() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::atomic<bool>& stop() const { return stop_; }
  int by() const { return by_.load(); }

 private:
  sigset_t set_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  std::atomic<int> by_{0};
  std::thread thread_;
};

std::expected<std::unique_ptr<RuntimeHost>, std::string> StartHost(
    const Options& options, const Prepared& prepared, std::vector<std::string> inherited,
    const DemoEndpoint* demo) {
  EnvironmentSources sources{std::move(inherited),  options.clean_env, options.env_file,
                             options.function_name, options.env,       std::nullopt};
  if (demo) sources.demo_url = demo->Url();
  auto environment = BuildFunctionEnvironment(sources);
  if (!environment) return std::unexpected(environment.error());
  for (const std::string& note : environment->notes) Say(note);
  HostSettings settings{options.function, std::move(environment->entries), options.function_name,
                        prepared.timeout};
  settings.concurrency = options.concurrency;
  settings.quiet = options.quiet;
  settings.note = Say;
  auto host = RuntimeHost::Start(std::move(settings));
  if (!host) return std::unexpected("cannot serve the runtime interface: " + host.error());
  return host;
}

int Main(int argc, char** argv) {
  auto options = ReadCommandLine(argc, argv);
  if (!options) return options.error();
  std::vector<std::string> inherited = InheritedEnvironment();
  auto prepared = Prepare(*options, inherited);
  if (!prepared) {
    Say(prepared.error());
    return 2;
  }
  StopSignals signals;
  std::unique_ptr<DemoEndpoint> demo;
  if (options->demo) {
    auto started = DemoEndpoint::Start();
    if (!started) {
      Say("cannot start the demo access endpoint: " + started.error());
      return 2;
    }
    demo = std::move(*started);
  }
  auto host = StartHost(*options, *prepared, std::move(inherited), demo.get());
  if (!host) {
    Say(host.error());
    return 2;
  }
  signals.Watch(**host);
  int status = options->mode == Mode::kInvoke
                   ? RunInvoke(**host, *options, std::move(prepared->event))
                   : RunServe(**host, *options, prepared->executable, signals.stop());
  signals.Join();
  host->reset();  // stops and reaps the function, then lets its connections go
  // As a shell reports a job ended by a signal; a served host asked to end by
  // SIGTERM has done what it was asked, so that stop is a clean one.
  const int signal = signals.by();
  if (signal != 0 && !(signal == SIGTERM && options->mode == Mode::kServe)) status = 128 + signal;
  return status;
}

}  // namespace
}  // namespace localhost

int main(int argc, char** argv) { return localhost::Main(argc, argv); }
