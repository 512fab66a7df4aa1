#include "runtime_host.h"

#include <poll.h>

#include <cstdio>
#include <random>

#include "env_file.h"
#include "json/json.h"

namespace localhost {
namespace {

constexpr std::string_view kInvocationPrefix = "/2018-06-01/runtime/invocation/";
constexpr std::string_view kInitError = "/2018-06-01/runtime/init/error";
constexpr std::chrono::milliseconds kIoLimit{10'000};
constexpr std::chrono::milliseconds kSlice{100};

const Fields kJson = {{"Content-Type", "application/json"}};

std::string RandomHex(std::size_t digits) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) out.push_back(kHex[engine() % 16]);
  return out;
}

std::string NewTraceId() {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  char epoch[16];
  std::snprintf(epoch, sizeof epoch, "%08llx", static_cast<unsigned long long>(seconds));
  return "Root=1-" + std::string(epoch) + "-" + RandomHex(24) + ";Parent=" + RandomHex(16) +
         ";Sampled=0";
}

std::string Record(std::string_view message, std::string_view type) {
  std::string out = "{\"errorMessage\":";
  json::AppendString(out, message);
  out += ",\"errorType\":";
  json::AppendString(out, type);
  out += "}";
  return out;
}

std::string Seconds(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

std::chrono::microseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

}  // namespace

std::string NewRequestId() {
  std::string id = RandomHex(32);
  id[12] = '4';  // a version 4 UUID
  id[16] = "89ab"[id[16] % 4];
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
         "-" + id.substr(20);
}

std::string ErrorRecordFrom(const std::string& body, const std::string& type) {
  auto parsed = json::Parse(body);
  if (parsed && parsed->AsObject()) return body;
  return Record(body.empty() ? "the function reported an error without a record" : body,
                type.empty() ? "Unknown" : type);
}

bool AsksToExit(const std::string& record) {
  auto parsed = json::Parse(record);
  if (!parsed) return false;
  const json::Value* flag = parsed->Find("shouldExit");
  return flag && flag->data == json::Value(true).data;
}

std::expected<std::unique_ptr<RuntimeHost>, std::string> RuntimeHost::Start(HostSettings settings) {
  auto listener = Listener::Open(0);
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<RuntimeHost> host(new RuntimeHost(std::move(settings), std::move(*listener)));
  host->acceptor_ = std::thread(&RuntimeHost::Accept, host.get());
  return host;
}

RuntimeHost::RuntimeHost(HostSettings settings, Listener listener)
    : settings_(std::move(settings)), listener_(std::move(listener)) {
  region_ = FindVariable(settings_.base_environment, "AWS_REGION").value_or("");
  if (region_.empty()) region_ = "us-east-1";
}

void RuntimeHost::Cancel() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

RuntimeHost::~RuntimeHost() {
  Cancel();
  {
    std::lock_guard lock(invoke_mutex_);
    StopFunction();
  }
  // Only now may the function's connections close: it is gone, so no
  // "connection lost" can reach it.
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  connections_.JoinAll();
}

void RuntimeHost::RestartFunction() {
  std::lock_guard turn(invoke_mutex_);
  StopFunction();
}

void RuntimeHost::Accept() {
  while (!closed_.load()) {
    auto fd = listener_.Accept(kSlice);
    if (!fd) continue;
    int generation = 0;
    {
      std::lock_guard lock(mutex_);
      generation = generation_;
    }
    auto connection = std::make_shared<HttpConnection>(std::move(*fd));
    connections_.Start(
        [this, connection, generation] { ServeConnection(std::move(*connection), generation); });
  }
}

void RuntimeHost::ServeConnection(HttpConnection connection, int generation) {
  for (;;) {
    auto request = connection.ReadRequest(closed_, kIoLimit);
    if (!request) {
      const ReadFailure& failure = request.error();
      // A report too large for the host still ends its invocation.
      if (failure.status == 413 && failure.target.starts_with(kInvocationPrefix)) {
        std::lock_guard lock(mutex_);
        if (current_ && current_->delivered && !current_->outcome) {
          current_->outcome = Outcome{Outcome::Kind::kErrorRecord,
                                      current_->id,
                                      Record("the function's answer is over the 6 MiB limit",
                                             "Function.ResponseSizeTooLarge"),
                                      {}};
          changed_.notify_all();
        }
      }
      if (failure.status != 0) {
        connection.WriteAnswer(failure.status, kJson, Record(failure.cause, "InvalidRequest"),
                               true);
      }
      return;
    }
    if (!*request) return;
    const HttpRequest& r = **request;
    const std::string& target = r.head.target;
    if (r.head.method == "GET" && target == std::string(kInvocationPrefix) + "next") {
      AnswerNext(connection, generation);
    } else if (r.head.method == "POST" && target.starts_with(kInvocationPrefix) &&
               (target.ends_with("/response") || target.ends_with("/error"))) {
      const bool is_error = target.ends_with("/error");
      const std::size_t start = kInvocationPrefix.size();
      const std::size_t end = target.rfind('/');
      TakeReport(connection, end > start ? target.substr(start, end - start) : "", is_error, r);
    } else if (r.head.method == "POST" && target == kInitError) {
      const std::string record =
          ErrorRecordFrom(r.body, r.head.Field("Lambda-Runtime-Function-Error-Type").value_or(""));
      {
        std::lock_guard lock(mutex_);
        if (!init_error_) init_error_ = Outcome{Outcome::Kind::kErrorRecord, {}, record, {}};
      }
      changed_.notify_all();
      connection.WriteAnswer(202, kJson, "{\"status\":\"OK\"}");
    } else {
      connection.WriteAnswer(404, kJson, Record("no such resource: " + target, "InvalidRequest"));
    }
    if (r.head.close || closed_.load()) return;
  }
}

namespace {

bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

void RuntimeHost::AnswerNext(HttpConnection& connection, int generation) {
  Pending delivered;
  bool tell_start = false;
  {
    std::unique_lock lock(mutex_);
    // No time limit here: the function waits for work as long as the host has
    // none, and while the host stops it is held here until it has been ended.
    // A connection from a function that was stopped since must not take it.
    for (;;) {
      if (closed_.load() || generation != generation_ || PeerClosed(connection.fd())) return;
      if (!first_poll_) first_poll_ = std::chrono::steady_clock::now();
      if (!stopping_.load() && current_ && !current_->delivered && !current_->outcome) break;
      changed_.wait_for(lock, kSlice);
    }
    current_->delivered = true;
    current_->delivered_at = std::chrono::steady_clock::now();
    if (!init_told_) {
      current_->init_duration =
          std::chrono::duration_cast<std::chrono::microseconds>(*first_poll_ - process_started_);
      init_told_ = true;
    }
    tell_start = !current_->start_told;
    current_->start_told = true;
    delivered = *current_;
  }
  // Told before the event goes out, so the line comes before the function's own.
  if (tell_start && settings_.on_start) settings_.on_start(delivered.id);
  Fields fields = kJson;
  fields.emplace_back("Lambda-Runtime-Aws-Request-Id", delivered.id);
  fields.emplace_back("Lambda-Runtime-Deadline-Ms", std::to_string(delivered.deadline_ms));
  fields.emplace_back(
      "Lambda-Runtime-Invoked-Function-Arn",
      "arn:aws:lambda:" + region_ + ":000000000000:function:" + settings_.function_name);
  fields.emplace_back("Lambda-Runtime-Trace-Id", delivered.trace_id);
  if (delivered.request.client_context) {
    fields.emplace_back("Lambda-Runtime-Client-Context", *delivered.request.client_context);
  }
  if (delivered.request.cognito_identity) {
    fields.emplace_back("Lambda-Runtime-Cognito-Identity", *delivered.request.cognito_identity);
  }
  if (!connection.WriteAnswer(200, fields, delivered.request.event)) {
    std::lock_guard lock(mutex_);
    if (current_ && current_->id == delivered.id && !current_->outcome) current_->delivered = false;
    changed_.notify_all();
  }
}

void RuntimeHost::TakeReport(HttpConnection& connection, const std::string& id, bool is_error,
                             const HttpRequest& request) {
  int status = 202;
  std::string answer = "{\"status\":\"OK\"}";
  {
    std::lock_guard lock(mutex_);
    if (!current_ || current_->id != id || !current_->delivered) {
      status = 400;
      answer = Record("no invocation with this request id is running", "InvalidRequestID");
    } else if (current_->outcome) {
      status = 403;
      answer = Record("the invocation was already answered", "InvalidStateTransition");
    } else if (is_error) {
      current_->outcome = Outcome{
          Outcome::Kind::kErrorRecord,
          id,
          ErrorRecordFrom(request.body,
                          request.head.Field("Lambda-Runtime-Function-Error-Type").value_or("")),
          {}};
    } else {
      current_->outcome = Outcome{Outcome::Kind::kResult, id, request.body, {}};
    }
  }
  changed_.notify_all();
  connection.WriteAnswer(status, kJson, answer);
}

std::vector<std::string> RuntimeHost::FunctionEnvironment() const {
  const std::string& region = region_;
  const std::vector<std::pair<std::string, std::string>> own = {
      {"AWS_LAMBDA_RUNTIME_API", "127.0.0.1:" + std::to_string(listener_.port())},
      {"AWS_LAMBDA_FUNCTION_NAME", settings_.function_name},
      {"AWS_LAMBDA_FUNCTION_VERSION", "$LATEST"},
      {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", std::to_string(settings_.memory_size_mb)},
      {"AWS_LAMBDA_LOG_GROUP_NAME", "/aws/lambda/" + settings_.function_name},
      {"AWS_LAMBDA_LOG_STREAM_NAME", "local/" + RandomHex(32)},
      {"AWS_REGION", region},
      {"AWS_DEFAULT_REGION", region},
      {"_HANDLER", "bootstrap"},
  };
  std::vector<std::string> environment;
  for (const std::string& entry : settings_.base_environment) {
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [key, value] : own) replaced = replaced || key == name;
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& [key, value] : own) environment.push_back(key + "=" + value);
  return environment;
}

std::optional<std::string> RuntimeHost::EnsureFunction() {
  if (process_ && !process_->ExitStatus()) return std::nullopt;
  StopFunction();
  int generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
    exit_status_.reset();
    init_error_.reset();
    process_started_ = std::chrono::steady_clock::now();
    first_poll_.reset();
    init_told_ = false;
  }
  auto started = FunctionProcess::Start(settings_.function, FunctionEnvironment(),
                                        [this, generation](int status) {
                                          {
                                            std::lock_guard lock(mutex_);
                                            if (generation == generation_) exit_status_ = status;
                                          }
                                          changed_.notify_all();
                                        });
  if (!started) return started.error();
  process_ = std::move(*started);
  return std::nullopt;
}

void RuntimeHost::StopFunction() {
  // Never under mutex_: the watcher takes it to report the end.
  if (process_) process_->Stop();
  process_.reset();
}

Outcome RuntimeHost::Invoke(const InvocationRequest& request) {
  std::lock_guard turn(invoke_mutex_);
  const std::string id = request.request_id.empty() ? NewRequestId() : request.request_id;
  const auto queued = std::chrono::steady_clock::now();
  // Every invocation is told as started and ended, also when it never ran.
  auto finish = [&](Outcome outcome, bool tell_start) {
    outcome.request_id = id;
    if (tell_start && settings_.on_start) settings_.on_start(id);
    if (settings_.on_end) settings_.on_end(outcome);
    return outcome;
  };
  auto no_answer = [&](std::string why, std::string message, std::string type) {
    Outcome outcome{Outcome::Kind::kNoAnswer, id, Record(message, type), std::move(why), type, {}};
    outcome.usage.duration = Since(queued);
    return outcome;
  };
  if (stopping_.load()) {
    return finish(
        no_answer("the local host is stopping", "the host is stopping", "Runtime.Stopped"), true);
  }
  if (auto failed = EnsureFunction()) {
    return finish(no_answer(*failed, *failed, "Runtime.InvalidEntrypoint"), true);
  }
  const auto limit = settings_.timeout;
  const auto deadline = queued + limit;
  Outcome outcome;
  bool stop_function = false;
  bool tell_start = false;
  {
    std::unique_lock lock(mutex_);
    Pending pending;
    pending.id = id;
    pending.request = request;
    pending.queued = queued;
    pending.deadline_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (std::chrono::system_clock::now() + limit).time_since_epoch())
                              .count();
    pending.trace_id = NewTraceId();
    current_ = std::move(pending);
    changed_.notify_all();
    changed_.wait_until(lock, deadline, [&] {
      return current_->outcome || init_error_ || exit_status_ || stopping_.load();
    });
    if (current_->outcome) {
      outcome = std::move(*current_->outcome);
      stop_function = outcome.kind == Outcome::Kind::kErrorRecord && AsksToExit(outcome.payload);
    } else if (init_error_) {
      outcome = *init_error_;
      stop_function = true;
    } else if (exit_status_) {
      const std::string how = DescribeWaitStatus(*exit_status_);
      outcome = no_answer(
          current_->delivered
              ? "the function ended with " + how + " before answering"
              : "the function ended with " + how + " before asking for an invocation",
          "RequestId: " + id + " Error: Runtime exited with error: " + how, "Runtime.ExitError");
    } else if (stopping_.load()) {
      outcome = no_answer("the local host is stopping", "the host is stopping", "Runtime.Stopped");
    } else {
      outcome = no_answer(
          current_->delivered
              ? "the function did not answer within " + Seconds(limit) + " seconds"
              : "the function did not ask for an invocation within " + Seconds(limit) + " seconds",
          "RequestId: " + id + " Error: Task timed out after " + Seconds(limit) + " seconds",
          "Sandbox.Timedout");
      stop_function = true;
    }
    // Duration runs from the hand-over, as Lambda's does; a timeout lasts the whole limit.
    const auto from = current_->delivered_at.value_or(queued);
    outcome.usage.duration = outcome.error_type == "Sandbox.Timedout"
                                 ? std::chrono::duration_cast<std::chrono::microseconds>(limit)
                                 : Since(from);
    outcome.usage.init_duration = current_->init_duration;
    tell_start = !current_->start_told;
    current_.reset();
  }
  // Read before a stop: a live process tells its high-water mark, an ended one its last.
  if (process_) outcome.usage.max_memory_kib = process_->PeakMemoryKib();
  if (stop_function) StopFunction();
  return finish(std::move(outcome), tell_start);
}

}  // namespace localhost
