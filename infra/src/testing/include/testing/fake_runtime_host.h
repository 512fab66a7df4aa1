// A fake function host for tests: FakeHost serves the runtime interface on
// 127.0.0.1 (next, response, error), handing out queued deliveries in order
// and recording every POST; FunctionProcess runs a function executable as a
// child with a given environment and its standard error on a pipe. Every
// wait is bounded or ends when its owner is destroyed; a child that is still
// running at destruction is killed by its own pid.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "json/json.h"
#include "testing/loopback.h"

namespace lumotest {

inline constexpr std::chrono::seconds kHostWaitLimit{20};

// One invocation the host hands out: the event payload and header lines
// beyond those every delivery carries (request id req-N, a fixed deadline
// 1700000000123, a fixed function ARN and trace id Root=1-trace-N). A line
// named as one of those (in any case) takes its place; omit names those left
// out altogether.
struct Delivery {
  std::string payload;
  std::vector<std::pair<std::string, std::string>> header;
  std::vector<std::string> omit;
};

// A result or error the function posted.
struct HostPost {
  std::string path;
  std::map<std::string, std::string> header;  // names lower case
  std::string body;
  // The value of a header (name in lower case), or "<absent>".
  std::string Header(const std::string& name) const {
    const auto found = header.find(name);
    return found == header.end() ? "<absent>" : found->second;
  }
};

enum class NextMode {
  kServe,      // hand out deliveries, waiting for one when none is queued
  kStatus500,  // answer 500 Internal Server Error
  kReset,      // close the connection with a reset
  kBytes,      // send the bytes given to AnswerNextWithBytes, then close the connection
};

class FakeHost {
 public:
  FakeHost();
  ~FakeHost();
  FakeHost(const FakeHost&) = delete;
  FakeHost& operator=(const FakeHost&) = delete;

  // "127.0.0.1:PORT", the value of AWS_LAMBDA_RUNTIME_API.
  std::string Endpoint() const;
  // "AWS_LAMBDA_RUNTIME_API=127.0.0.1:PORT", for a child's environment.
  std::string EnvironmentEntry() const { return "AWS_LAMBDA_RUNTIME_API=" + Endpoint(); }

  void Deliver(Delivery delivery);
  // From the n-th `next` on (counting from 0), answer in this mode.
  void SetNextMode(NextMode mode, int from_request = 0);
  // From the n-th `next` on, answer with exactly these bytes (a broken head,
  // a body cut short) and close the connection: NextMode::kBytes.
  void AnswerNextWithBytes(std::string bytes, int from_request = 0);
  // The n-th post (counting from 0) is answered with status, such as
  // "413 Request Entity Too Large", instead of "202 Accepted".
  void AnswerPostWith(int post, std::string status);
  void CloseAfterEachAnswer() { close_after_answer_ = true; }
  // The n-th request of any kind (counting from 0, in the order they arrive)
  // is read, and recorded when it is a post, but not answered: the host
  // closes its connection instead.
  void CloseWithoutAnswering(int request);

  // Blocks until count posts have arrived or limit passes.
  bool WaitForPosts(std::size_t count, std::chrono::milliseconds limit = kHostWaitLimit);
  std::vector<HostPost> Posts();
  // Blocks until the function has asked for the next invocation count times
  // (whatever the answer) or limit passes.
  bool WaitForNextRequests(int count, std::chrono::milliseconds limit = kHostWaitLimit);
  int Connections() const { return accepted_.load(); }

 private:
  bool Stopping();
  void Accept();
  bool ReadMore(int fd, std::string& buffer);
  void Send(int fd, const std::string& status, const std::string& extra, const std::string& body);
  void Serve(int fd);
  bool AnswerNext(int fd);

  LoopbackListener listener_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, until it is joined
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Delivery> deliveries_;
  std::vector<HostPost> posts_;
  int next_requests_ = 0;
  int requests_ = 0;
  int unanswered_ = -1;
  int delivered_ = 0;
  NextMode next_mode_ = NextMode::kServe;
  int mode_from_ = 0;
  std::string next_bytes_;
  int refused_post_ = -1;
  std::string refusal_status_;
  std::atomic<bool> close_after_answer_{false};
};

// A function executable as a child process. Its environment is exactly the
// entries given plus TZ=UTC, so time stamps on its standard error are
// predictable and no proxy or other setting leaks in from the test.
class FunctionProcess {
 public:
  FunctionProcess(const std::string& path, std::vector<std::string> args,
                  std::vector<std::string> environment);
  ~FunctionProcess();
  FunctionProcess(const FunctionProcess&) = delete;
  FunctionProcess& operator=(const FunctionProcess&) = delete;

  // The exit status (128 + signal for a signal), or -1 when the process did
  // not end by itself within limit.
  int WaitForExit(std::chrono::milliseconds limit = kHostWaitLimit);
  // Standard error so far; after the exit, all of it.
  std::string Stderr();
  // The child's process id, for a look at it in /proc.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
  bool exited_ = false;
};

// A post's body parsed as JSON (null, with a test failure, when it is not).
json::Value JsonBody(const HostPost& post);
// The string a value holds, or "<absent>" for a missing or non-string value.
std::string TextOf(const json::Value* value);
// A result body decoded as the JSON string it must be.
std::string ResultText(const HostPost& post);

}  // namespace lumotest
