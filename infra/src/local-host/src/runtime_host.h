// The function host on loopback: serves the runtime interface
// (/2018-06-01/runtime/...) on 127.0.0.1, starts the function as a child with
// AWS_LAMBDA_RUNTIME_API pointing there, and runs up to `concurrency`
// invocations through it at once (AWS_LAMBDA_MAX_CONCURRENCY tells the
// function so); further callers wait for a free slot, and an invocation's
// clock starts when it has one. Each invocation keeps its own request id,
// trace id and deadline, and is bounded by the timeout; a function that ends,
// hangs, fails its start-up or reports a crash is stopped (ending the
// invocations it still held), and the next invocation starts a fresh one. A
// result or error over kMaxResponseBytes is read, dropped and refused as
// Lambda's runtime interface refuses it, and the function keeps running.
// Each invocation is timed (Duration, and Init Duration for the first one a
// fresh process takes), its peak memory read, its START, END and REPORT lines
// written to the function's log, and the tail of that log returned with it.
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
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "function_log.h"
#include "function_process.h"
#include "http_server.h"

namespace localhost {

// The largest result or error record a function may post, as on Lambda.
inline constexpr std::size_t kMaxResponseBytes = 6'291'556;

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
  std::string log_tail;  // the last kTailBytes of the log since its START line
};

struct HostSettings {
  std::vector<std::string> function;          // the function's command line
  std::vector<std::string> base_environment;  // "NAME=value", before the host's reserved ones
  std::string function_name = "function";
  std::chrono::milliseconds timeout{60'000};
  int memory_size_mb = 128;
  unsigned concurrency = 1;                      // invocations the function runs at once
  std::chrono::milliseconds init_limit{10'000};  // Lambda's: a longer init is warned of
  bool quiet = false;                            // START/END/REPORT kept for tails only
  std::function<void(const std::string&)> note;  // the host's notes for the user
};

class RuntimeHost {
 public:
  // The function's output and the invocation lines go to log_fd.
  static std::expected<std::unique_ptr<RuntimeHost>, std::string> Start(HostSettings settings,
                                                                        int log_fd = 2);
  ~RuntimeHost();
  RuntimeHost(const RuntimeHost&) = delete;
  RuntimeHost& operator=(const RuntimeHost&) = delete;

  std::uint16_t port() const { return listener_.port(); }
  const HostSettings& settings() const { return settings_; }
  // Runs one invocation; up to settings().concurrency callers at once, the
  // others wait for a slot in turn.
  Outcome Invoke(const InvocationRequest& request);
  // Ends waiting invocations with no answer and takes no more; for shutting down.
  void Cancel();
  // Stops the function once the running invocations (if any) are over,
  // holding new ones back meanwhile; the next invocation starts it afresh.
  void RestartFunction();

 private:
  struct Pending {
    std::string id;
    InvocationRequest request;
    std::int64_t deadline_ms = 0;  // Unix time
    std::string trace_id;
    std::chrono::steady_clock::time_point queued;  // when it took its slot
    int tried = 0;  // the function generation it waited on or started
    bool delivered = false;
    int generation = 0;       // of the function it was delivered to
    bool start_told = false;  // its START line is in the log
    std::uint64_t log_mark = 0;
    std::optional<std::chrono::steady_clock::time_point> delivered_at;
    std::optional<std::chrono::microseconds> init_duration;
    std::optional<Outcome> outcome;
  };
  using PendingList = std::list<Pending>;
  // How an invocation ended, and whether that ends the function.
  struct Verdict {
    Outcome outcome;
    bool stop = false;
    int generation = 0;  // the function to stop
    std::string stop_reason;
  };

  RuntimeHost(HostSettings settings, Listener listener, int log_fd);
  // The runtime interface, one connection per thread.
  void Accept();
  void ServeConnection(HttpConnection connection, int generation);
  void TakeInitError(HttpConnection& connection, const HttpRequest& request, int generation);
  void TakeOversized(HttpConnection& connection, const ReadFailure& failure);
  void AnswerNext(HttpConnection& connection, int generation);
  void NoteFirstPoll(int generation);
  void TakeReport(HttpConnection& connection, const std::string& id, bool is_error,
                  const HttpRequest& request);
  // The steps of one invocation.
  bool AcquireSlot();
  void ReleaseSlot();
  PendingList::iterator Enqueue(const InvocationRequest& request);
  Verdict Await(Pending& pending);
  Verdict Expired(Pending& pending);
  Outcome Finish(PendingList::iterator pending, Verdict verdict);
  void LogStart(Pending& pending);
  // The function's process; process_mutex_ held, mutex_ not.
  std::optional<std::string> EnsureFunction();
  void StopFunction(int generation, const std::string& reason);
  void OnFunctionExit(int generation, int status);
  std::vector<std::string> FunctionEnvironment() const;

  HostSettings settings_;
  std::string region_;
  Listener listener_;
  FunctionLog log_;
  std::unique_ptr<OutputPump> pump_;
  std::atomic<bool> stopping_{false};  // no more invocations
  std::atomic<bool> closed_{false};    // the function is gone: connections may end

  std::mutex process_mutex_;                  // taken before mutex_, never under it
  std::unique_ptr<FunctionProcess> process_;  // guarded by process_mutex_

  std::mutex mutex_;  // the state below
  std::condition_variable changed_;
  PendingList invocations_;  // those holding a slot
  unsigned slots_in_use_ = 0;
  bool restarting_ = false;  // RestartFunction waits for the slots to empty
  // Of the function of generation_ (0: none started yet).
  int generation_ = 0;
  std::optional<Outcome> init_error_;
  std::optional<int> exit_status_;
  bool stopped_on_purpose_ = false;  // by the host, for stop_reason_
  std::string stop_reason_;
  std::chrono::steady_clock::time_point process_started_;
  std::optional<std::chrono::steady_clock::time_point> first_poll_;
  bool init_told_ = false;  // its Init Duration went into a report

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
