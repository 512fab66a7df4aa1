/*
 * Runs invocations through a child process that polls this host over HTTP on loopback. Invoke
 * takes a slot and queues a Pending in invocations_. Await then blocks on changed_ until a
 * connection thread hands the event out in AnswerNext and TakeReport, TakeOversized or
 * OnFunctionExit fills in its outcome, or its time runs out; Finish writes the lines and frees the
 * slot. mutex_ guards the queue and process state, and changed_ wakes all waiters on each change.
 * process_mutex_ guards the child and is taken here only while mutex_ is not held. generation_
 * numbers each started process, so connections, exit reports and stops meant for an earlier one
 * are ignored.
 */
#include "runtime_host.h"

#include <poll.h>

#include <cstdio>
#include <random>

#include "env_file.h"
#include "invocation_log.h"
#include "json/json.h"

namespace localhost {
namespace {

// An invocation's id sits between this prefix and the target's last '/'.
constexpr std::string_view kInvocationPrefix = "/2018-06-01/runtime/invocation/";
constexpr std::string_view kInitError = "/2018-06-01/runtime/init/error";
// kIoLimit bounds reading one request. kSlice is how often blocking loops wake to recheck closed_,
// the generation or the peer, none of which notifies changed_.
constexpr std::chrono::milliseconds kIoLimit{10'000};
constexpr std::chrono::milliseconds kSlice{100};

const Fields kJson = {{"Content-Type", "application/json"}};

// Each thread seeds its own engine, so connection and invoker threads never share one without a
// lock.
std::string RandomHex(std::size_t digits) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < digits; ++i) out.push_back(kHex[engine() % 16]);
  return out;
}

// Seconds since the Unix epoch in at least eight lowercase hex digits, then 24 random hex digits
// and a random 16-digit parent, not sampled.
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

// Two decimals: 1500 ms gives "1.50" and 60000 ms gives "60.00".
std::string Seconds(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

std::chrono::microseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// payload is the record the caller receives. why is the host's own explanation, kept apart from
// it.
Outcome NoAnswer(const std::string& id, std::string why, std::string_view message,
                 std::string type) {
  return Outcome{
      Outcome::Kind::kNoAnswer, id, Record(message, type), std::move(why), std::move(type), {}, {}};
}

const std::string kSizeLimit = std::to_string(kMaxResponseBytes);

// A zero-timeout poll that is true only when the function's side has hung up or errored by now. It
// lets a waiting AnswerNext stop holding a dead connection.
bool PeerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace

// Makes 32 random hex digits, forces the version and variant digits, and splits them 8-4-4-4-12.
// id[16] % 4 uses the digit's character code: '0' (48) picks '8' and 'a' (97) picks '9'.
std::string NewRequestId() {
  std::string id = RandomHex(32);
  id[12] = '4';  // a version 4 UUID
  id[16] = "89ab"[id[16] % 4];
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
         "-" + id.substr(20);
}

// A body that parses as a JSON object is passed on unchanged. Anything else, an empty body
// included, becomes the errorMessage of a new record, with "Unknown" for a missing type.
std::string ErrorRecordFrom(const std::string& body, const std::string& type) {
  auto parsed = json::Parse(body);
  if (parsed && parsed->AsObject()) return body;
  return Record(body.empty() ? "the function reported an error without a record" : body,
                type.empty() ? "Unknown" : type);
}

// A record that does not parse never asks to exit; only a shouldExit equal to JSON true does.
bool AsksToExit(const std::string& record) {
  auto parsed = json::Parse(record);
  if (!parsed) return false;
  const json::Value* flag = parsed->Find("shouldExit");
  return flag && flag->data == json::Value(true).data;
}

// The pump must exist before the acceptor thread starts. The acceptor gets the raw host pointer,
// so the destructor joins it before the host is freed.
std::expected<std::unique_ptr<RuntimeHost>, std::string> RuntimeHost::Start(HostSettings settings,
                                                                            int log_fd) {
  auto listener = Listener::Open(0);
  if (!listener) return std::unexpected(listener.error());
  std::unique_ptr<RuntimeHost> host(
      new RuntimeHost(std::move(settings), std::move(*listener), log_fd));
  auto pump = OutputPump::Start(host->log_);
  if (!pump) return std::unexpected(pump.error());
  host->pump_ = std::move(*pump);
  host->acceptor_ = std::thread(&RuntimeHost::Accept, host.get());
  return host;
}

RuntimeHost::RuntimeHost(HostSettings settings, Listener listener, int log_fd)
    : settings_(std::move(settings)), listener_(std::move(listener)), log_(log_fd) {
  // An absent or empty AWS_REGION falls back to us-east-1. A concurrency of 0 is raised to 1 so
  // that AcquireSlot can ever grant a slot.
  region_ = FindVariable(settings_.base_environment, "AWS_REGION").value_or("");
  if (region_.empty()) region_ = "us-east-1";
  if (settings_.concurrency < 1) settings_.concurrency = 1;
}

void RuntimeHost::Cancel() {
  {
    // stopping_ is set under mutex_ so a waiter that has just checked its predicate cannot miss
    // the notify.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

RuntimeHost::~RuntimeHost() {
  // The order matters. Waiting invokers are released first, then the process is stopped, and only
  // then does closed_ let the acceptor and connection loops end. The pump goes last.
  Cancel();
  {
    std::lock_guard lock(process_mutex_);
    if (process_) process_->Stop();
    process_.reset();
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
  pump_.reset();  // takes in the function's last output
}

void RuntimeHost::RestartFunction() {
  int generation = 0;
  {
    std::unique_lock lock(mutex_);
    // restarting_ makes AcquireSlot hold new invocations back while the running ones drain. The
    // generation is read once the slots are empty, and mutex_ is dropped before process_mutex_ is
    // taken.
    restarting_ = true;
    changed_.wait(lock, [&] { return slots_in_use_ == 0 || stopping_.load(); });
    generation = generation_;
  }
  {
    std::lock_guard turn(process_mutex_);
    StopFunction(generation, "the function was restarted");
  }
  {
    std::lock_guard lock(mutex_);
    restarting_ = false;
  }
  changed_.notify_all();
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
    // Each connection is tagged with the generation current when it was accepted. EnsureFunction
    // raises generation_ before it starts a process, so a new process's connections carry its
    // number and an old one's keep theirs.
    auto connection = std::make_shared<HttpConnection>(std::move(*fd));
    connections_.Start(
        [this, connection, generation] { ServeConnection(std::move(*connection), generation); });
  }
}

void RuntimeHost::ServeConnection(HttpConnection connection, int generation) {
  for (;;) {
    auto request = connection.ReadRequest(closed_, kIoLimit, kMaxResponseBytes, Oversized::kDrop);
    if (!request) {
      const ReadFailure& failure = request.error();
      // An oversized post to an invocation is handled as Lambda does. The loop goes on only while
      // the connection is still in step; any other failure with a status gets a JSON error, and
      // status 0 ends the connection quietly.
      if (failure.status == 413 && failure.target.starts_with(kInvocationPrefix)) {
        TakeOversized(connection, failure);
        if (failure.in_sync && !closed_.load()) continue;
        return;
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
      // For ".../invocation/abc/response" the id is "abc". For ".../invocation/response" the last
      // '/' ends the prefix, so end is not past start and the empty id matches no invocation.
      const std::size_t end = target.rfind('/');
      TakeReport(connection, end > start ? target.substr(start, end - start) : "", is_error, r);
    } else if (r.head.method == "POST" && target == kInitError) {
      TakeInitError(connection, r, generation);
    } else {
      connection.WriteAnswer(404, kJson, Record("no such resource: " + target, "InvalidRequest"));
    }
    // A client that asked to close, or a host that has closed, ends the loop after the answer.
    if (r.head.close || closed_.load()) return;
  }
}

void RuntimeHost::TakeInitError(HttpConnection& connection, const HttpRequest& request,
                                int generation) {
  const std::string record = ErrorRecordFrom(
      request.body, request.head.Field("Lambda-Runtime-Function-Error-Type").value_or(""));
  {
    std::lock_guard lock(mutex_);
    // Only the first init error of the current generation is kept. Later ones, and those from a
    // stale connection, are still acknowledged with 202.
    if (generation == generation_ && !init_error_) {
      init_error_ = Outcome{Outcome::Kind::kErrorRecord, {}, record, {}, {}, {}, {}};
    }
  }
  changed_.notify_all();
  connection.WriteAnswer(202, kJson, "{\"status\":\"OK\"}");
}

// As Lambda's runtime interface does: the post is read and dropped, the
// function is told it was too large and goes on, and the invocation fails.
void RuntimeHost::TakeOversized(HttpConnection& connection, const ReadFailure& failure) {
  const std::string& target = failure.target;
  const std::size_t start = kInvocationPrefix.size();
  const std::size_t end = target.rfind('/');
  const std::string id = end > start ? target.substr(start, end - start) : "";
  {
    std::lock_guard lock(mutex_);
    for (Pending& pending : invocations_) {
      // Only a delivered invocation with that id and no outcome yet gets the size error, so an
      // oversized post after an answer changes nothing.
      if (pending.id != id || !pending.delivered || pending.outcome) continue;
      pending.outcome = Outcome{Outcome::Kind::kErrorRecord,
                                id,
                                Record("Response payload size exceeded maximum allowed payload "
                                       "size (" +
                                           kSizeLimit + " bytes).",
                                       "Function.ResponseSizeTooLarge"),
                                {},
                                {},
                                {},
                                {}};
    }
  }
  changed_.notify_all();
  connection.WriteAnswer(413, kJson,
                         Record("Exceeded maximum allowed payload size (" + kSizeLimit + " bytes).",
                                "RequestEntityTooLarge"),
                         !failure.in_sync);
}

// The first poll of a fresh function ends its init; Lambda cuts an init
// off at its limit and tries again within the first invocation.
void RuntimeHost::NoteFirstPoll(int generation) {
  std::chrono::microseconds init{0};
  {
    std::lock_guard lock(mutex_);
    // Only the first poll of the current generation is timed. Example: with a 10 s init_limit, a
    // process started at t that first polls at t+12 s gives a note saying "12.00 seconds".
    if (first_poll_ || generation != generation_) return;
    first_poll_ = std::chrono::steady_clock::now();
    init = std::chrono::duration_cast<std::chrono::microseconds>(*first_poll_ - process_started_);
  }
  if (init > settings_.init_limit && settings_.note) {
    settings_.note(
        "the function's init took " +
        Seconds(std::chrono::duration_cast<std::chrono::milliseconds>(init)) +
        " seconds, over Lambda's limit of " + Seconds(settings_.init_limit) +
        " seconds: there it would be stopped and run again within the first invocation's "
        "time limit");
  }
}

void RuntimeHost::LogStart(Pending& pending) {
  // What the function wrote while starting comes before the line.
  pump_->Drain();
  // Called with mutex_ held. The mark is taken after the drain, so the tail Finish returns starts
  // at this START line and leaves out earlier output.
  pending.log_mark = log_.Mark();
  pending.start_told = true;
  log_.Append(StartLine(pending.id) + "\n", !settings_.quiet);
}

void RuntimeHost::AnswerNext(HttpConnection& connection, int generation) {
  NoteFirstPoll(generation);
  Pending delivered;
  {
    std::unique_lock lock(mutex_);
    // No time limit here: the function waits for work as long as the host has
    // none, and while the host stops it is held here until it has been ended.
    // A connection from a function that was stopped since must not take it.
    Pending* next = nullptr;
    for (;;) {
      if (closed_.load() || generation != generation_ || PeerClosed(connection.fd())) return;
      if (!stopping_.load()) {
        // Invocations are handed out in the order Enqueue added them. One already delivered or
        // answered is skipped, and none goes out while stopping_ is set.
        for (Pending& pending : invocations_) {
          if (pending.delivered || pending.outcome) continue;
          next = &pending;
          break;
        }
        if (next) break;
      }
      // A timed wait, so that closed_, a stale generation and a hung-up peer are rechecked even
      // without a notify.
      changed_.wait_for(lock, kSlice);
    }
    next->delivered = true;
    next->generation = generation;
    next->delivered_at = std::chrono::steady_clock::now();
    // NoteFirstPoll set first_poll_ for this generation, and a changed generation returned above.
    // So only the first invocation a fresh process takes carries its Init Duration.
    if (!init_told_) {
      next->init_duration =
          std::chrono::duration_cast<std::chrono::microseconds>(*first_poll_ - process_started_);
      init_told_ = true;
    }
    // Told before the event goes out, so the line comes before the function's own.
    if (!next->start_told) LogStart(*next);
    // Copied so the answer is written outside mutex_.
    delivered = *next;
  }
  Fields fields = kJson;
  fields.emplace_back("Lambda-Runtime-Aws-Request-Id", delivered.id);
  // Wall-clock Unix milliseconds, fixed at Enqueue.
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
  // A failed write puts the invocation back for the next poll. start_told stays set, so it gets no
  // second START line, and one answered meanwhile is left alone.
  if (!connection.WriteAnswer(200, fields, delivered.request.event)) {
    std::lock_guard lock(mutex_);
    for (Pending& pending : invocations_) {
      if (pending.id == delivered.id && !pending.outcome) pending.delivered = false;
    }
    changed_.notify_all();
  }
}

void RuntimeHost::TakeReport(HttpConnection& connection, const std::string& id, bool is_error,
                             const HttpRequest& request) {
  // The answer is 400 when no delivered invocation has this id (an undelivered one counts as
  // unknown), 403 when it already has an outcome, and otherwise 202, with the stored outcome
  // waking Await.
  int status = 400;
  std::string answer = Record("no invocation with this request id is running", "InvalidRequestID");
  {
    std::lock_guard lock(mutex_);
    for (Pending& pending : invocations_) {
      if (pending.id != id || !pending.delivered) continue;
      if (pending.outcome) {
        status = 403;
        answer = Record("the invocation was already answered", "InvalidStateTransition");
        break;
      }
      const std::string type =
          request.head.Field("Lambda-Runtime-Function-Error-Type").value_or("");
      pending.outcome = is_error
                            ? Outcome{Outcome::Kind::kErrorRecord,
                                      id,
                                      ErrorRecordFrom(request.body, type),
                                      {},
                                      {},
                                      {},
                                      {}}
                            : Outcome{Outcome::Kind::kResult, id, request.body, {}, {}, {}, {}};
      status = 202;
      answer = "{\"status\":\"OK\"}";
      break;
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
  // Base entries naming one of the host's own variables, or AWS_LAMBDA_MAX_CONCURRENCY, are
  // dropped because the host writes those last. An entry without '=' is compared whole. The log
  // stream name is new on each call.
  for (const std::string& entry : settings_.base_environment) {
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = name == "AWS_LAMBDA_MAX_CONCURRENCY";
    for (const auto& [key, value] : own) replaced = replaced || key == name;
    if (!replaced) environment.push_back(entry);
  }
  for (const auto& [key, value] : own) environment.push_back(key + "=" + value);
  if (settings_.concurrency > 1) {
    environment.push_back("AWS_LAMBDA_MAX_CONCURRENCY=" + std::to_string(settings_.concurrency));
  }
  return environment;
}

std::optional<std::string> RuntimeHost::EnsureFunction() {
  // A process without an exit status is still running and is kept. Otherwise the new generation's
  // state is reset before the start, so its exit callback and connections carry the new number.
  if (process_ && !process_->ExitStatus()) return std::nullopt;
  if (process_) process_->Stop();
  process_.reset();
  int generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
    exit_status_.reset();
    init_error_.reset();
    stopped_on_purpose_ = false;
    stop_reason_.clear();
    process_started_ = std::chrono::steady_clock::now();
    first_poll_.reset();
    init_told_ = false;
  }
  auto started = FunctionProcess::Start(
      settings_.function, FunctionEnvironment(),
      [this, generation](int status) { OnFunctionExit(generation, status); }, pump_->write_fd());
  // A failed start leaves an exit status, so nothing counts as running; Await returns the message
  // as Runtime.InvalidEntrypoint.
  if (!started) {
    std::lock_guard lock(mutex_);
    exit_status_ = 127 << 8;  // as a shell reports a command it could not run
    return started.error();
  }
  process_ = std::move(*started);
  return std::nullopt;
}

void RuntimeHost::StopFunction(int generation, const std::string& reason) {
  {
    std::lock_guard lock(mutex_);
    // A later function than the one meant is left alone.
    if (generation != generation_) return;
    // This makes OnFunctionExit and Await word the end as a stop by the host rather than a crash.
    stopped_on_purpose_ = true;
    stop_reason_ = reason;
  }
  // Never under mutex_: the watcher takes it to report the end.
  if (process_) process_->Stop();
  process_.reset();
}

// On the process watcher's thread. The invocations the function held end
// with it; those it never took are left to start a fresh one.
void RuntimeHost::OnFunctionExit(int generation, int status) {
  {
    std::lock_guard lock(mutex_);
    // Exits of an earlier process are ignored. Only invocations delivered to this one and still
    // unanswered get an outcome; undelivered ones wait for a fresh process.
    if (generation != generation_) return;
    exit_status_ = status;
    const std::string how = DescribeWaitStatus(status);
    for (Pending& pending : invocations_) {
      if (!pending.delivered || pending.generation != generation || pending.outcome) continue;
      const std::string why = stopped_on_purpose_
                                  ? stop_reason_ + ", so the function was stopped before answering"
                                  : "the function ended with " + how + " before answering";
      pending.outcome = NoAnswer(
          pending.id, why, "RequestId: " + pending.id + " Error: Runtime exited with error: " + how,
          "Runtime.ExitError");
    }
  }
  changed_.notify_all();
}

bool RuntimeHost::AcquireSlot() {
  std::unique_lock lock(mutex_);
  // restarting_ holds callers back even when slots are free. Once stopping_ is set every waiter
  // returns false.
  changed_.wait(lock, [&] {
    return stopping_.load() || (!restarting_ && slots_in_use_ < settings_.concurrency);
  });
  if (stopping_.load()) return false;
  ++slots_in_use_;
  return true;
}

void RuntimeHost::ReleaseSlot() {
  {
    std::lock_guard lock(mutex_);
    --slots_in_use_;
  }
  changed_.notify_all();
}

// std::list keeps this iterator, and the Pending it points at, valid while other entries are added
// and erased. Await and Finish rely on that across unlocking. deadline_ms uses the wall clock for
// the header, while queued uses the steady clock for timing.
RuntimeHost::PendingList::iterator RuntimeHost::Enqueue(const InvocationRequest& request) {
  Pending pending;
  pending.id = request.request_id.empty() ? NewRequestId() : request.request_id;
  pending.request = request;
  pending.queued = std::chrono::steady_clock::now();
  pending.deadline_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          (std::chrono::system_clock::now() + settings_.timeout).time_since_epoch())
          .count();
  pending.trace_id = NewTraceId();
  std::lock_guard lock(mutex_);
  invocations_.push_back(std::move(pending));
  return std::prev(invocations_.end());
}

// The invocation's time ran out, in its turn or at the function. One that was
// never taken while others were running (a function that runs fewer at once
// than it was offered) leaves the function to them.
RuntimeHost::Verdict RuntimeHost::Expired(Pending& pending) {
  // Called with mutex_ held. Example: with concurrency 2 and a function that takes one at a time,
  // the second expires undelivered while the first runs, so stop is false and the first keeps its
  // process. A delivered one always stops the process it was given to.
  const std::string limit = Seconds(settings_.timeout);
  bool others_running = false;
  for (const Pending& other : invocations_) {
    others_running = others_running || (&other != &pending && other.delivered && !other.outcome &&
                                        other.generation == generation_);
  }
  return Verdict{
      NoAnswer(pending.id,
               pending.delivered
                   ? "the function did not answer within " + limit + " seconds"
                   : "the function did not ask for an invocation within " + limit + " seconds",
               "RequestId: " + pending.id + " Error: Task timed out after " + limit + " seconds",
               "Sandbox.Timedout"),
      pending.delivered || !others_running, pending.delivered ? pending.generation : generation_,
      "invocation " + pending.id + " timed out"};
}

// Waits for the invocation's outcome, starting the function when none runs:
// at first, and after one that ended was done with. One that ended before it
// ever asked for an invocation ends the invocations that waited for it.
RuntimeHost::Verdict RuntimeHost::Await(Pending& pending) {
  // The deadline counts from taking the slot, so waiting for a start or a poll uses the same time.
  const auto deadline = pending.queued + settings_.timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (pending.outcome) {
      // An error record asking to exit stops the process the invocation ran on.
      const bool exits = pending.outcome->kind == Outcome::Kind::kErrorRecord &&
                         AsksToExit(pending.outcome->payload);
      return Verdict{std::move(*pending.outcome), exits, pending.generation,
                     "invocation " + pending.id + " asked to end the process"};
    }
    if (stopping_.load()) {
      return Verdict{NoAnswer(pending.id, "the local host is stopping", "the host is stopping",
                              "Runtime.Stopped")};
    }
    // The init that failed is the one this invocation waited for; a later one
    // starts afresh.
    if (!pending.delivered && init_error_ && pending.tried == generation_) {
      Outcome outcome = *init_error_;
      outcome.request_id = pending.id;
      return Verdict{std::move(outcome), true, generation_, "the function's init failed"};
    }
    // A generation_ of 0 means no process was ever started, and an exit status means the last one
    // ended.
    const bool running = generation_ > 0 && !exit_status_;
    if (!pending.delivered && !running) {
      // This invocation already waited on this process, which ended before its first poll without
      // being stopped by the host. No second start is tried for it, and stop stays false since the
      // process is gone.
      if (pending.tried == generation_ && generation_ > 0 && !first_poll_ && !stopped_on_purpose_) {
        const std::string how = DescribeWaitStatus(*exit_status_);
        return Verdict{NoAnswer(
            pending.id, "the function ended with " + how + " before asking for an invocation",
            "RequestId: " + pending.id + " Error: Runtime exited with error: " + how,
            "Runtime.ExitError")};
      }
      // mutex_ is dropped to keep the lock order. If another invoker starts the function
      // meanwhile, EnsureFunction keeps that one.
      lock.unlock();
      std::optional<std::string> failed;
      {
        std::lock_guard turn(process_mutex_);
        failed = EnsureFunction();
      }
      lock.lock();
      pending.tried = generation_;
      if (failed) {
        return Verdict{NoAnswer(pending.id, *failed, *failed, "Runtime.InvalidEntrypoint")};
      }
      continue;
    }
    // An invocation that found a process running records that generation, so a later start-up
    // crash is charged to it.
    if (pending.tried == 0) pending.tried = generation_;
    if (std::chrono::steady_clock::now() >= deadline) return Expired(pending);
    changed_.wait_until(lock, deadline);
  }
}

// Times the invocation, writes its lines, stops the function when the
// outcome asks for it and gives the slot back.
Outcome RuntimeHost::Finish(PendingList::iterator it, Verdict verdict) {
  Outcome& outcome = verdict.outcome;
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    // Duration runs from the hand-over, as Lambda's does; a timeout lasts the whole limit.
    const auto from = it->delivered_at.value_or(it->queued);
    outcome.usage.duration =
        outcome.error_type == "Sandbox.Timedout"
            ? std::chrono::duration_cast<std::chrono::microseconds>(settings_.timeout)
            : Since(from);
    outcome.usage.init_duration = it->init_duration;
    outcome.request_id = it->id;
    // Every invocation is told as started and ended, also when it never ran.
    if (!it->start_told) LogStart(*it);
    // The entry is moved out and erased under mutex_, so no connection thread can match its id
    // afterwards.
    pending = std::move(*it);
    invocations_.erase(it);
  }
  {
    std::lock_guard turn(process_mutex_);
    // Read before a stop: a live process tells its high-water mark, an ended one its last.
    if (process_) outcome.usage.max_memory_kib = process_->PeakMemoryKib();
    if (verdict.stop) StopFunction(verdict.generation, verdict.stop_reason);
  }
  // The slot is given back only after any stop, so an invoker let in by it starts from a process
  // that is already stopped.
  ReleaseSlot();
  // Drained first so the function's output for this invocation comes before END. The tail runs
  // from the START mark.
  pump_->Drain();
  outcome.log_tail = log_.AppendAndTail(
      EndLine(outcome.request_id) + "\n" + ReportLine(outcome, settings_.memory_size_mb) + "\n",
      !settings_.quiet, pending.log_mark);
  // outcome refers into verdict, so it is moved out explicitly.
  return std::move(outcome);
}

Outcome RuntimeHost::Invoke(const InvocationRequest& request) {
  // No slot means the host is stopping. An id is still made and START, END and REPORT are written,
  // so every call leaves its lines.
  if (!AcquireSlot()) {
    const std::string id = request.request_id.empty() ? NewRequestId() : request.request_id;
    Outcome outcome =
        NoAnswer(id, "the local host is stopping", "the host is stopping", "Runtime.Stopped");
    const std::uint64_t mark = log_.Mark();
    outcome.log_tail = log_.AppendAndTail(StartLine(id) + "\n" + EndLine(id) + "\n" +
                                              ReportLine(outcome, settings_.memory_size_mb) + "\n",
                                          !settings_.quiet, mark);
    return outcome;
  }
  const auto pending = Enqueue(request);
  Verdict verdict = Await(*pending);
  return Finish(pending, std::move(verdict));
}

}  // namespace localhost
