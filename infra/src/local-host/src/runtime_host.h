// The function host on loopback: serves the runtime interface
// (/2018-06-01/runtime/...) on 127.0.0.1, starts the function as a child with
// AWS_LAMBDA_RUNTIME_API pointing there, and runs one invocation at a time
// through it. Every invocation is bounded by the timeout; a function that
// ends, hangs, fails its start-up or reports a crash is stopped, and the next
// invocation starts a fresh one. Each invocation is timed (Duration, and Init
// Duration for the first one a fresh process takes) and its peak memory read.
// Stopping holds the function's connections open until it has been stopped,
// so a function is never told that its host went away when it was only asked
// to end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "function_process.h"
#include "http_server.h"

namespace localhost {

struct InvocationRequest {
  std::string event;
  std::optional<std::string> client_context;    // JSON, passed on unchanged
  std::optional<std::string> cognito_identity;  // JSON, passed on unchanged
  std::string request_id;                       // empty: the host makes one
};

// What one invocation cost, as Lambda reports it.
struct Usage {
  std::chrono::microseconds duration{0};  // event handed over (or queued) to outcome
  std::optional<std::chrono::microseconds> init_duration;  // process start to its first poll
  std::optional<std::uint64_t> max_memory_kib;             // the function's peak resident set
};

struct Outcome {
  enum class Kind {
    kResult,       // payload is the function's result
    kErrorRecord,  // payload is the error record the function (or its start-up) reported
    kNoAnswer,     // the function ended or timed out: why says so, payload is a record of it
  };
  Kind kind = Kind::kNoAnswer;
  std::string request_id;
  std::string payload;
  std::string why;
  std::string error_type;  // kNoAnswer: the record's errorType (Sandbox.Timedout, ...)
  Usage usage;
};

struct HostSettings {
  std::vector<std::string> function;          // the function's command line
  std::vector<std::string> base_environment;  // "NAME=value", the host's own and additions
  std::string function_name = "function";
  std::chrono::milliseconds timeout{60'000};
  int memory_size_mb = 128;
  // Called when the function takes an invocation (or, when it never does, as the
  // invocation ends), and when an invocation has ended; never under a lock.
  std::function<void(const std::string& request_id)> on_start;
  std::function<void(const Outcome&)> on_end;
};

class RuntimeHost {
 public:
  static std::expected<std::unique_ptr<RuntimeHost>, std::string> Start(HostSettings settings);
  ~RuntimeHost();
  RuntimeHost(const RuntimeHost&) = delete;
  RuntimeHost& operator=(const RuntimeHost&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  const HostSettings& settings() const { return settings_; }
  // Runs one invocation; concurrent callers take turns.
  Outcome Invoke(const InvocationRequest& request);
  // Ends waiting invocations with no answer and takes no more; for shutting down.
  void Cancel();
  // Stops the function once the running invocation (if any) is over; the next
  // invocation starts it afresh.
  void RestartFunction();

 private:
  struct Pending {
    std::string id;
    InvocationRequest request;
    std::int64_t deadline_ms = 0;  // Unix time
    std::string trace_id;
    bool delivered = false;
    bool start_told = false;  // on_start was called for it
    std::chrono::steady_clock::time_point queued;
    std::optional<std::chrono::steady_clock::time_point> delivered_at;
    std::optional<std::chrono::microseconds> init_duration;
    std::optional<Outcome> outcome;
  };

  explicit RuntimeHost(HostSettings settings, Listener listener);
  void Accept();
  void ServeConnection(HttpConnection connection, int generation);
  void AnswerNext(HttpConnection& connection, int generation);
  void TakeReport(HttpConnection& connection, const std::string& id, bool is_error,
                  const HttpRequest& request);
  std::optional<std::string> EnsureFunction();
  void StopFunction();
  std::vector<std::string> FunctionEnvironment() const;

  HostSettings settings_;
  std::string region_;
  Listener listener_;
  std::atomic<bool> stopping_{false};         // no more invocations
  std::atomic<bool> closed_{false};           // the function is gone: connections may end
  std::mutex invoke_mutex_;                   // one invocation at a time
  std::unique_ptr<FunctionProcess> process_;  // guarded by invoke_mutex_

  std::mutex mutex_;  // the state below
  std::condition_variable changed_;
  std::optional<Pending> current_;
  std::optional<Outcome> init_error_;
  std::optional<int> exit_status_;  // of the function of generation_
  int generation_ = 0;
  std::chrono::steady_clock::time_point process_started_;
  std::optional<std::chrono::steady_clock::time_point> first_poll_;  // of generation_
  bool init_told_ = false;  // generation_'s Init Duration went into a report

  ConnectionThreads connections_;
  std::thread acceptor_;
};

// A fresh request id in the form Lambda uses (a version 4 UUID).
std::string NewRequestId();

// The record reported for an error, from the body the function posted and
// its error type header: the body itself when it is a JSON object, else a
// record made of the two.
std::string ErrorRecordFrom(const std::string& body, const std::string& type);
// Whether the record asks the host to end the process.
bool AsksToExit(const std::string& record);

}  // namespace localhost
