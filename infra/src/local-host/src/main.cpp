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
#include "http_server.h"
#include "invocation_log.h"
#include "invoke_endpoint.h"
#include "options.h"
#include "read_file.h"
#include "runtime_host.h"

extern char** environ;

namespace localhost {
namespace {

constexpr std::chrono::milliseconds kWatchEvery{250};

// One write per line, so lines from the host's threads and the function (which
// shares this standard error) never cut into each other.
void WriteError(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Say(const std::string& line) { WriteError("lumo-local-host: " + line + "\n"); }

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

// The function's environment: the host's, then the env file's, then the demo's.
std::expected<std::vector<std::string>, std::string> FunctionEnvironment(
    std::vector<std::string> environment, const Options& options, const DemoEndpoint* demo) {
  if (options.env_file) {
    auto variables = ReadEnvFile(*options.env_file, options.function_name);
    if (!variables) return std::unexpected(variables.error());
    for (const auto& [name, value] : *variables) SetVariable(environment, name, value);
  }
  if (demo) {
    SetVariable(environment, "RBAC_URL", demo->Url());
    if (!FindVariable(environment, "RBAC_API_KEY")) {
      SetVariable(environment, "RBAC_API_KEY", std::string(kDemoApiKey));
    }
    Say("--demo: the function calls the demo access endpoint " + demo->Url());
  } else if (const auto url = FindVariable(environment, "RBAC_URL"); !url || url->empty()) {
    // Said, not mended: the function meets it as it would on Lambda.
    Say(std::string(url ? "RBAC_URL is empty" : "RBAC_URL is not set") +
        ": the function's calls fail as they would on Lambda (--demo gives it a demo endpoint)");
  }
  return environment;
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
    watch.emplace(executable, kWatchEvery, [&host, &executable] {
      host.RestartFunction();
      Say(executable + " changed: the next invocation starts it afresh");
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

int Main(int argc, char** argv) {
  auto options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << "lumo-local-host: " << options.error() << "\n"
              << kUsageLines << "(lumo-local-host --help lists the options)\n";
    return 2;
  }
  if (options->action == Action::kHelp) {
    std::cout << kUsage;
    return 0;
  }
  if (options->action == Action::kVersion) {
    std::cout << "lumo-local-host " << LUMO_LOCAL_HOST_VERSION << "\n";
    return 0;
  }
  std::vector<std::string> inherited = InheritedEnvironment();
  const auto timeout =
      ResolveTimeout(options->timeout, FindVariable(inherited, "AWS_LAMBDA_FUNCTION_TIMEOUT"));
  if (!timeout) {
    Say(timeout.error());
    return 2;
  }
  // Found before anything starts, so a wrong path is the first thing said.
  const auto executable = FindExecutable(options->function.front());
  if (!executable) {
    Say(executable.error());
    return 2;
  }
  std::string event;
  if (options->mode == Mode::kInvoke) {
    auto read = ReadEvent(*options);
    if (!read) {
      Say(read.error());
      return 2;
    }
    event = std::move(*read);
  }

  // Signals are taken by one thread so that the others never run a handler.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<DemoEndpoint> demo;
  if (options->demo) {
    auto started = DemoEndpoint::Start();
    if (!started) {
      Say("cannot start the demo access endpoint: " + started.error());
      return 2;
    }
    demo = std::move(*started);
  }
  auto environment = FunctionEnvironment(std::move(inherited), *options, demo.get());
  if (!environment) {
    Say(environment.error());
    return 2;
  }

  HostSettings settings{options->function, std::move(*environment), options->function_name,
                        *timeout};
  if (!options->quiet) {
    settings.on_start = [](const std::string& id) { WriteError(StartLine(id) + "\n"); };
    settings.on_end = [memory = settings.memory_size_mb](const Outcome& outcome) {
      WriteError(EndLine(outcome.request_id) + "\n" + ReportLine(outcome, memory) + "\n");
    };
  }
  auto host = RuntimeHost::Start(std::move(settings));
  if (!host) {
    Say("cannot serve the runtime interface: " + host.error());
    return 2;
  }

  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::atomic<int> stopped_by{0};
  std::thread signals([&] {
    const timespec slice{0, 100'000'000};
    while (!done.load()) {
      const int signal = sigtimedwait(&stop_signals, nullptr, &slice);
      if (signal > 0) {
        stopped_by = signal;
        stop = true;
        (*host)->Cancel();
      }
    }
  });

  int status = options->mode == Mode::kInvoke ? RunInvoke(**host, *options, std::move(event))
                                              : RunServe(**host, *options, *executable, stop);
  done = true;
  signals.join();
  host->reset();  // stops and reaps the function, then lets its connections go
  // As a shell reports a job ended by a signal; a served host asked to end by
  // SIGTERM has done what it was asked, so that stop is a clean one.
  const int signal = stopped_by.load();
  if (signal != 0 && !(signal == SIGTERM && options->mode == Mode::kServe)) status = 128 + signal;
  return status;
}

}  // namespace
}  // namespace localhost

int main(int argc, char** argv) { return localhost::Main(argc, argv); }
