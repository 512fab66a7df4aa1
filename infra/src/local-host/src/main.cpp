// lumo-local-host: runs a function built for the host's runtime interface on
// this machine, either serving invocations over HTTP or invoking it once.
// Without RBAC_URL it also serves a demo access endpoint for the function.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <thread>

#include "demo_endpoint.h"
#include "env/environment.h"
#include "http_server.h"
#include "options.h"
#include "runtime_host.h"

extern char** environ;

namespace localhost {
namespace {

constexpr std::string_view kInvokePathPrefix = "/2015-03-31/functions/";
constexpr std::string_view kInvokePathSuffix = "/invocations";

void Say(const std::string& line) { std::cerr << "lumo-local-host: " << line << std::endl; }

// The host's own environment, read once before any thread starts; nothing in
// this process sets variables, so the copy stays true.
std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) out.emplace_back(*entry);
  return out;
}

void SetEntry(std::vector<std::string>& environment, const std::string& name,
              const std::string& value) {
  std::erase_if(environment, [&](const std::string& e) { return e.starts_with(name + "="); });
  environment.push_back(name + "=" + value);
}

std::expected<std::string, std::string> ReadEvent(const std::optional<std::string>& source) {
  if (!source) return std::string("{}");
  std::string event;
  auto read_all = [&](std::istream& in) -> std::expected<std::string, std::string> {
    char chunk[64 * 1024];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      event.append(chunk, static_cast<std::size_t>(in.gcount()));
      if (event.size() > kMaxPayloadBytes) return std::unexpected("the event is over 6 MiB");
    }
    if (in.bad()) return std::unexpected("cannot read the event");
    return event;
  };
  if (*source == "-") return read_all(std::cin);
  std::ifstream file(*source, std::ios::binary);
  if (!file) return std::unexpected("cannot open the event file " + *source);
  return read_all(file);
}

int RunInvoke(RuntimeHost& host, const Options& options) {
  auto event = ReadEvent(options.event);
  if (!event) {
    Say(event.error());
    return 2;
  }
  const Outcome outcome =
      host.Invoke({std::move(*event), options.client_context, options.cognito_identity});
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
  Say(outcome.why);
  return 2;
}

void ServeClient(RuntimeHost& host, HttpConnection connection, const std::atomic<bool>& stop) {
  for (;;) {
    auto request = connection.ReadRequest(stop, std::chrono::seconds(30));
    if (!request) {
      if (request.error().status != 0) {
        connection.WriteAnswer(request.error().status, {{"Content-Type", "text/plain"}},
                               request.error().cause + "\n", true);
      }
      return;
    }
    if (!*request) return;
    const HttpRequest& r = **request;
    const std::string& target = r.head.target;
    const bool known = target.starts_with(kInvokePathPrefix) &&
                       target.ends_with(kInvokePathSuffix) &&
                       target.size() > kInvokePathPrefix.size() + kInvokePathSuffix.size();
    const bool close = r.head.close;
    bool written = true;
    if (!known) {
      written = connection.WriteAnswer(
          404, {{"Content-Type", "text/plain"}},
          "invocations go to POST /2015-03-31/functions/function/invocations\n", close);
    } else if (r.head.method != "POST") {
      written = connection.WriteAnswer(405, {{"Allow", "POST"}}, "", close);
    } else {
      InvocationRequest invocation{r.body, std::nullopt, std::nullopt};
      const auto context = r.head.Field("X-Amz-Client-Context");
      if (context) invocation.client_context = DecodeBase64(*context);
      if (context && !invocation.client_context) {
        written = connection.WriteAnswer(400, {{"Content-Type", "text/plain"}},
                                         "X-Amz-Client-Context is not base64\n", close);
      } else {
        const Outcome outcome = host.Invoke(invocation);
        Fields fields = {{"Content-Type", "application/json"}};
        if (outcome.kind != Outcome::Kind::kResult) {
          fields.emplace_back("X-Amz-Function-Error", "Unhandled");
        }
        if (outcome.kind == Outcome::Kind::kNoAnswer) {
          Say(outcome.request_id + ": " + outcome.why);
        }
        written = connection.WriteAnswer(200, fields, outcome.payload, close);
      }
    }
    if (!written || close || stop.load()) return;
  }
}

int RunServe(RuntimeHost& host, const Options& options, const std::atomic<bool>& stop) {
  auto listener = Listener::Open(options.port);
  if (!listener) {
    Say(listener.error());
    return 2;
  }
  Say("taking invocations on POST http://127.0.0.1:" + std::to_string(listener->port()) +
      "/2015-03-31/functions/function/invocations");
  ConnectionThreads clients;
  while (!stop.load()) {
    auto fd = listener->Accept(std::chrono::milliseconds(100));
    if (!fd) continue;
    auto connection = std::make_shared<HttpConnection>(std::move(*fd));
    clients.Start([&host, &stop, connection] { ServeClient(host, std::move(*connection), stop); });
  }
  host.Cancel();
  clients.JoinAll();
  return 0;
}

int Main(int argc, char** argv) {
  auto options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::cerr << "lumo-local-host: " << options.error() << "\n\n" << kUsage;
    return 2;
  }

  // Signals are taken by one thread so that the others never run a handler.
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<std::string> environment = InheritedEnvironment();
  std::unique_ptr<DemoEndpoint> demo;
  if (env::Get("RBAC_URL").empty()) {
    auto started = DemoEndpoint::Start();
    if (!started) {
      Say("cannot start the demo access endpoint: " + started.error());
      return 2;
    }
    demo = std::move(*started);
    SetEntry(environment, "RBAC_URL", demo->Url());
    if (!env::IsSet("RBAC_API_KEY"))
      SetEntry(environment, "RBAC_API_KEY", std::string(kDemoApiKey));
    Say("RBAC_URL is not set: the function calls the demo access endpoint " + demo->Url());
  }

  auto host = RuntimeHost::Start(
      {options->function, std::move(environment), options->function_name, options->timeout});
  if (!host) {
    Say("cannot serve the runtime interface: " + host.error());
    return 2;
  }

  std::atomic<bool> stop{false};
  std::atomic<bool> done{false};
  std::thread signals([&] {
    const timespec slice{0, 100'000'000};
    while (!done.load()) {
      if (sigtimedwait(&stop_signals, nullptr, &slice) > 0) {
        stop = true;
        (*host)->Cancel();
      }
    }
  });

  const int status = options->mode == Mode::kInvoke ? RunInvoke(**host, *options)
                                                    : RunServe(**host, *options, stop);
  done = true;
  signals.join();
  host->reset();  // stops and reaps the function
  return status;
}

}  // namespace
}  // namespace localhost

int main(int argc, char** argv) { return localhost::Main(argc, argv); }
