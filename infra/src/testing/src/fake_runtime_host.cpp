/*
 * Fakes the runtime's host side for tests and starts the function under test as a child process.
 * FakeHost accepts loopback HTTP connections, one thread each. GET requests block in AnswerNext
 * until a test queues a Delivery, while other methods are recorded as HostPost and answered 202 or
 * a configured status. Queues, counters, modes and the stop flag share one mutex, and changed_
 * wakes both waiting tests and blocked GETs. The destructor raises the stop flag and joins every
 * thread. FunctionProcess spawns the binary with stderr on a pipe, and the JSON helpers read
 * posted bodies.
 */
#include "testing/fake_runtime_host.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "ascii/ascii.h"
#include "testing/request_split.h"

namespace lumotest {
namespace {

using namespace std::chrono_literals;

// Poll slice; Accept and ReadMore recheck Stopping() this often.
constexpr int kPollMs = 50;
// A runtime client that sends more than this in one request is broken.
constexpr std::size_t kMaxRequestBytes = 16 * 1024 * 1024;

// These overloads let one lookup match against either plain names or name/value pairs.
const std::string& NameOf(const std::string& name) { return name; }
const std::string& NameOf(const std::pair<std::string, std::string>& line) { return line.first; }

void SendAll(int fd, std::string_view rest) {
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    // Gives up silently on error; the send timeout set in Accept also makes a stalled peer end up
    // here.
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

FakeHost::FakeHost() {
  listener_ = ListenOnLoopback();
  acceptor_ = std::thread([this] { Accept(); });
}

FakeHost::~FakeHost() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the mutex before notifying so a GET blocked in AnswerNext is sure to
    // see it.
    stopping_ = true;
  }
  changed_.notify_all();
  acceptor_.join();
  // Only the acceptor thread appends to connections_, and it has been joined, so the list is
  // stable here.
  for (std::thread& t : connections_) t.join();
}

std::string FakeHost::Endpoint() const { return "127.0.0.1:" + std::to_string(listener_.port); }

void FakeHost::Deliver(Delivery delivery) {
  std::lock_guard lock(mutex_);
  deliveries_.push_back(std::move(delivery));
  changed_.notify_all();
}

// The mode applies to GETs whose zero-based index is at least from_request; earlier GETs are
// served normally.
void FakeHost::SetNextMode(NextMode mode, int from_request) {
  std::lock_guard lock(mutex_);
  next_mode_ = mode;
  mode_from_ = from_request;
}

void FakeHost::AnswerNextWithBytes(std::string bytes, int from_request) {
  std::lock_guard lock(mutex_);
  next_mode_ = NextMode::kBytes;
  mode_from_ = from_request;
  next_bytes_ = std::move(bytes);
}

// post is a zero-based index into posts_; that request gets status instead of 202.
void FakeHost::AnswerPostWith(int post, std::string status) {
  std::lock_guard lock(mutex_);
  refused_post_ = post;
  refusal_status_ = std::move(status);
}

// request is a zero-based index over all requests, GETs and others alike.
void FakeHost::CloseWithoutAnswering(int request) {
  std::lock_guard lock(mutex_);
  unanswered_ = request;
}

bool FakeHost::WaitForPosts(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return posts_.size() >= count; });
}

bool FakeHost::WaitForNextRequests(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return next_requests_ >= count; });
}

std::vector<HostPost> FakeHost::Posts() {
  std::lock_guard lock(mutex_);
  return posts_;
}

bool FakeHost::Stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void FakeHost::Accept() {
  while (!Stopping()) {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A peer that stops reading cannot hold a sender, and so the destructor, for long.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ++accepted_;
    connections_.emplace_back([this, fd] { Serve(fd); });
  }
}

// Reads more from fd into buffer; false at the end, on error, on stop or past the cap.
bool FakeHost::ReadMore(int fd, std::string& buffer) {
  while (!Stopping()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMs);
    if (ready < 0) return false;
    if (ready == 0) continue;
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // Returns after each chunk so the caller can try to parse; growing past kMaxRequestBytes stops
    // reading.
    return buffer.size() <= kMaxRequestBytes;
  }
  return false;
}

void FakeHost::Send(int fd, const std::string& status, const std::string& extra,
                    const std::string& body) {
  std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" + extra +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // close_after_answer_ both adds this header and makes Serve close the connection after the
  // reply.
  if (close_after_answer_) out += "Connection: close\r\n";
  out += "\r\n" + body;
  SendAll(fd, out);
}

void FakeHost::Serve(int fd) {
  std::string buffer;
  for (;;) {
    std::optional<SplitRequest> taken;
    // Keeps reading until TakeRequest finds a whole request in buffer; end of stream or a stop
    // closes the connection.
    while (!(taken = TakeRequest(buffer))) {
      if (!ReadMore(fd, buffer)) return (void)::close(fd);
    }
    const std::string head = taken->head.substr(0, taken->head.size() - 4);  // less the blank line
    HostPost request;
    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const std::size_t space = request_line.find(' ');
    const std::string method = request_line.substr(0, space);
    if (space != std::string::npos) {
      // The path is the text between the first and last spaces: "POST /a/b HTTP/1.1" gives "/a/b".
      request.path = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
    }
    while (line_end != std::string::npos) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next - line_end - 2);
      const std::size_t colon = line.find(':');
      // A header line without a colon drops the connection.
      if (colon == std::string::npos) return (void)::close(fd);
      const std::string name = ascii::Lower(line.substr(0, colon));
      const std::size_t value = line.find_first_not_of(' ', colon + 1);
      // Names are lowered, and a repeated field keeps its last value.
      request.header[name] = value == std::string::npos ? "" : line.substr(value);
      line_end = next;
    }
    request.body = std::move(taken->body);

    bool unanswered = false;
    {
      std::lock_guard lock(mutex_);
      // requests_ counts every request; the one whose index equals unanswered_ gets no reply, and
      // a POST is still recorded first.
      unanswered = requests_++ == unanswered_;
    }
    if (method == "GET") {
      if (unanswered || !AnswerNext(fd)) return (void)::close(fd);
    } else {
      std::string status = "202 Accepted";
      {
        std::lock_guard lock(mutex_);
        posts_.push_back(request);
        // Only the POST whose zero-based index equals refused_post_ gets the configured status,
        // and any non-2xx status gets an error body.
        if (static_cast<int>(posts_.size()) - 1 == refused_post_) status = refusal_status_;
      }
      changed_.notify_all();
      if (unanswered) return (void)::close(fd);
      Send(fd, status, "",
           status.starts_with("2") ? R"({"status":"OK"})" : R"({"errorMessage":"refused"})");
    }
    if (close_after_answer_) return (void)::close(fd);
  }
}

// False when the connection is to end.
bool FakeHost::AnswerNext(int fd) {
  std::unique_lock lock(mutex_);
  // The GET is counted and waiters are woken before any blocking, so WaitForNextRequests sees a
  // long poll that is still waiting.
  const int index = next_requests_++;
  changed_.notify_all();
  // From mode_from_ on, kStatus500 answers and keeps the connection, and kBytes sends raw bytes
  // and then closes. Any other mode sets zero linger, so the close sends a reset.
  if (index >= mode_from_ && next_mode_ != NextMode::kServe) {
    if (next_mode_ == NextMode::kStatus500) {
      lock.unlock();
      Send(fd, "500 Internal Server Error", "", R"({"errorMessage":"broken"})");
      return true;
    }
    if (next_mode_ == NextMode::kBytes) {
      const std::string bytes = next_bytes_;
      lock.unlock();
      SendAll(fd, bytes);
      return false;
    }
    linger hard{1, 0};  // close with a reset
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    return false;
  }
  // Ends when a delivery is queued or the host stops.
  changed_.wait(lock, [&] { return stopping_ || !deliveries_.empty(); });
  if (stopping_) return false;
  Delivery delivery = std::move(deliveries_.front());
  deliveries_.pop_front();
  // Ids start at 1 and count deliveries across all connections, giving req-1, req-2 and so on.
  const int id = ++delivered_;
  lock.unlock();
  const std::vector<std::pair<std::string, std::string>> defaults = {
      {"Lambda-Runtime-Aws-Request-Id", "req-" + std::to_string(id)},
      {"Lambda-Runtime-Deadline-Ms", "1700000000123"},
      {"Lambda-Runtime-Invoked-Function-Arn", "arn:aws:lambda:us-east-1:123456789012:function:f"},
      {"Lambda-Runtime-Trace-Id", "Root=1-trace-" + std::to_string(id)},
  };
  const auto named = [](const std::string& name, const auto& names) {
    return std::any_of(names.begin(), names.end(),
                       [&](const auto& entry) { return ascii::EqualFold(name, NameOf(entry)); });
  };
  std::string extra;
  for (const auto& line : defaults) {
    // A default header is dropped when the delivery sets the same name in any case or lists it in
    // omit; the delivery's own headers follow.
    if (named(line.first, delivery.header) || named(line.first, delivery.omit)) continue;
    extra += line.first + ": " + line.second + "\r\n";
  }
  for (const auto& [name, value] : delivery.header) extra += name + ": " + value + "\r\n";
  Send(fd, "200 OK", extra, delivery.payload);
  return true;
}

FunctionProcess::FunctionProcess(const std::string& path, std::vector<std::string> args,
                                 std::vector<std::string> environment) {
  int pipe_fds[2];
  // Close-on-exec, so no other child started meanwhile holds the write end open.
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  stderr_ = pipe_fds[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  std::string program = path;
  // argv[0] is the path. The pointers refer into program, args and environment, which stay alive
  // until posix_spawn returns.
  std::vector<char*> argv{program.data()}, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // TZ=UTC is added after the caller's entries.
  environment.push_back("TZ=UTC");
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  EXPECT_EQ(::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data()), 0)
      << path;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
}

FunctionProcess::~FunctionProcess() {
  // Kills and reaps a child that has not been seen exiting.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(stderr_);
}

int FunctionProcess::WaitForExit(std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      // A normal exit gives the exit code and death by signal gives 128 plus the signal, so
      // SIGKILL gives 137. -1 means the child was still running at the limit.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

std::string FunctionProcess::Stderr() {
  std::string out;
  char chunk[4096];
  ssize_t n;
  while ((n = ::read(stderr_, chunk, sizeof chunk)) > 0) out.append(chunk, n);
  return out;
}

json::Value JsonBody(const HostPost& post) {
  auto value = json::Parse(post.body);
  EXPECT_TRUE(value) << post.body;
  // A body that is not JSON fails the test and yields a default Value.
  return value ? *value : json::Value();
}

std::string TextOf(const json::Value* value) {
  // A missing or non-string value gives "<absent>".
  return value && value->AsString() ? *value->AsString() : "<absent>";
}

std::string ResultText(const HostPost& post) {
  // Treats the whole posted body as one JSON value and returns its text when that value is a
  // string.
  const json::Value body = JsonBody(post);
  return TextOf(&body);
}

}  // namespace lumotest
