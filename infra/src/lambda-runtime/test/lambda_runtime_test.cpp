// The runtime in a real process: a fake host serves the runtime interface on
// loopback and drives the test function (test_function.cpp) through it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "json/json.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr auto kWaitLimit = 20s;

struct Delivery {
  std::string payload;
  std::vector<std::pair<std::string, std::string>> header;  // beyond id, deadline, ARN, trace
};

struct Post {
  std::string path;
  std::map<std::string, std::string> header;  // names lower case
  std::string body;
};

enum class NextMode { kServe, kStatus500, kReset };

// A loopback host of the runtime interface. Deliveries are handed out in
// order to `next` requests; once they run out, `next` waits until the host
// stops. Every blocking wait is bounded or ends when the host stops.
class FakeHost {
 public:
  FakeHost() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~FakeHost() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
  }

  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  void Deliver(Delivery delivery) {
    std::lock_guard lock(mutex_);
    deliveries_.push_back(std::move(delivery));
    changed_.notify_all();
  }

  // From the n-th `next` on (counting from 0), answer in this mode.
  void SetNextMode(NextMode mode, int from_request = 0) {
    std::lock_guard lock(mutex_);
    next_mode_ = mode;
    mode_from_ = from_request;
  }
  void CloseAfterEachAnswer() { close_after_answer_ = true; }

  bool WaitForPosts(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWaitLimit, [&] { return posts_.size() >= count; });
  }

  std::vector<Post> Posts() {
    std::lock_guard lock(mutex_);
    return posts_;
  }
  int Connections() const { return accepted_.load(); }

 private:
  bool Stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  void Accept() {
    while (!Stopping()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++accepted_;
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  // Reads more from fd into buffer; false at the end, on error or on stop.
  bool ReadMore(int fd, std::string& buffer) {
    while (!Stopping()) {
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(&p, 1, 50);
      if (ready < 0) return false;
      if (ready == 0) continue;
      char chunk[16384];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    return false;
  }

  void Send(int fd, const std::string& status, const std::string& extra, const std::string& body) {
    std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\n" + extra +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (close_after_answer_) out += "Connection: close\r\n";
    out += "\r\n" + body;
    ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  void Serve(int fd) {
    std::string buffer;
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, buffer)) return (void)::close(fd);
      }
      const std::string head = buffer.substr(0, end);
      buffer.erase(0, end + 4);
      Post request;
      std::size_t line_end = head.find("\r\n");
      const std::string request_line = head.substr(0, line_end);
      const std::size_t space = request_line.find(' ');
      const std::string method = request_line.substr(0, space);
      request.path = request_line.substr(space + 1, request_line.rfind(' ') - space - 1);
      while (line_end != std::string::npos) {
        const std::size_t next = head.find("\r\n", line_end + 2);
        const std::string line = head.substr(line_end + 2, next - line_end - 2);
        const std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.header[name] = line.substr(colon + 2);
        line_end = next;
      }
      const std::size_t length = request.header.contains("content-length")
                                     ? std::stoul(request.header["content-length"])
                                     : 0;
      while (buffer.size() < length) {
        if (!ReadMore(fd, buffer)) return (void)::close(fd);
      }
      request.body = buffer.substr(0, length);
      buffer.erase(0, length);

      if (method == "GET") {
        if (!AnswerNext(fd)) return (void)::close(fd);
      } else {
        {
          std::lock_guard lock(mutex_);
          posts_.push_back(request);
        }
        changed_.notify_all();
        Send(fd, "202 Accepted", "", R"({"status":"OK"})");
      }
      if (close_after_answer_) return (void)::close(fd);
    }
  }

  // False when the connection is to end.
  bool AnswerNext(int fd) {
    std::unique_lock lock(mutex_);
    const int index = next_requests_++;
    if (index >= mode_from_ && next_mode_ != NextMode::kServe) {
      if (next_mode_ == NextMode::kStatus500) {
        lock.unlock();
        Send(fd, "500 Internal Server Error", "", R"({"errorMessage":"broken"})");
        return true;
      }
      linger hard{1, 0};  // close with a reset
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return false;
    }
    changed_.wait(lock, [&] { return stopping_ || !deliveries_.empty(); });
    if (stopping_) return false;
    Delivery delivery = std::move(deliveries_.front());
    deliveries_.pop_front();
    const int id = ++delivered_;
    lock.unlock();
    std::string extra =
        "Lambda-Runtime-Aws-Request-Id: req-" + std::to_string(id) +
        "\r\nLambda-Runtime-Deadline-Ms: 1700000000123"
        "\r\nLambda-Runtime-Invoked-Function-Arn: arn:aws:lambda:us-east-1:123456789012:function:f"
        "\r\nLambda-Runtime-Trace-Id: Root=1-trace-" +
        std::to_string(id) + "\r\n";
    for (const auto& [name, value] : delivery.header) extra += name + ": " + value + "\r\n";
    Send(fd, "200 OK", extra, delivery.payload);
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, until it is joined
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Delivery> deliveries_;
  std::vector<Post> posts_;
  int next_requests_ = 0;
  int delivered_ = 0;
  NextMode next_mode_ = NextMode::kServe;
  int mode_from_ = 0;
  std::atomic<bool> close_after_answer_{false};
};

// The test function as a child process, killed by its id when done.
class Function {
 public:
  Function(std::vector<std::string> args, std::vector<std::string> environment) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe(pipe_fds), 0);
    stderr_ = pipe_fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    args.insert(args.begin(), LUMO_TEST_FUNCTION);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    environment.push_back("TZ=UTC");
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, LUMO_TEST_FUNCTION, &actions, nullptr, argv.data(), envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
  }

  ~Function() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(stderr_);
  }

  // The exit status, or -1 when the process did not exit by itself in time.
  int WaitForExit() {
    const auto give_up = std::chrono::steady_clock::now() + kWaitLimit;
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  // Standard error so far; after the exit, all of it.
  std::string Stderr() {
    std::string out;
    ::fcntl(stderr_, F_SETFL, O_NONBLOCK);
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(stderr_, chunk, sizeof chunk)) > 0) out.append(chunk, n);
    return out;
  }

 private:
  pid_t pid_ = -1;
  int stderr_ = -1;
  bool exited_ = false;
};

std::vector<std::string> HostEnvironment(const FakeHost& host) {
  return {"AWS_LAMBDA_RUNTIME_API=" + host.Endpoint()};
}

json::Value Body(const Post& post) {
  auto value = json::Parse(post.body);
  EXPECT_TRUE(value) << post.body;
  return value ? *value : json::Value();
}

std::string Text(const json::Value* value) {
  return value && value->AsString() ? *value->AsString() : "<absent>";
}

// A result body decoded as the JSON string it must be.
std::string ResultText(const Post& post) {
  const json::Value body = Body(post);
  return Text(&body);
}

TEST(Runtime, PayloadsOnOneKeptConnection) {
  struct Case {
    std::string payload;
    std::string response;  // expected result body, or empty for an error
    std::string error_type;
  };
  const std::vector<Case> cases = {
      {R"({"name":"x"})", R"("x")", ""},
      {"{}", R"("")", ""},
      {"null", R"("")", ""},
      {R"({"NAME":"y","other":[1,2]})", R"("y")", ""},
      {"", "", "SyntaxError"},
      {"[1]", "", "UnmarshalTypeError"},
      {R"({"name":5})", "", "UnmarshalTypeError"},
      {"{\"name\":\"<p>&amp;\\u2028\xff\"}", "\"\\u003cp\\u003e\\u0026amp;\\u2028\xEF\xBF\xBD\"",
       ""},
  };
  FakeHost host;
  for (const Case& c : cases) host.Deliver({c.payload, {}});
  Function function({"echo"}, HostEnvironment(host));
  ASSERT_TRUE(host.WaitForPosts(cases.size()));
  const std::vector<Post> posts = host.Posts();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].payload);
    const std::string base = "/2018-06-01/runtime/invocation/req-" + std::to_string(i + 1);
    if (cases[i].error_type.empty()) {
      EXPECT_EQ(posts[i].path, base + "/response");
      EXPECT_EQ(posts[i].body, cases[i].response);
    } else {
      EXPECT_EQ(posts[i].path, base + "/error");
      EXPECT_EQ(posts[i].header.at("lambda-runtime-function-error-type"), cases[i].error_type);
      EXPECT_EQ(Text(Body(posts[i]).Find("errorType")), cases[i].error_type);
      EXPECT_EQ(Body(posts[i]).Find("stackTrace"), nullptr);
    }
  }
  // The escaped result decodes to the handler's text, the invalid byte replaced.
  EXPECT_EQ(ResultText(posts.back()), "<p>&amp;\xE2\x80\xA8\xEF\xBF\xBD");
  EXPECT_EQ(host.Connections(), 1);
  EXPECT_EQ(function.Stderr(), "");
}

TEST(Runtime, ContextAndTraceId) {
  FakeHost host;
  host.Deliver({R"({"name":"n"})",
                {{"Lambda-Runtime-Client-Context", R"({"custom":{"k":"v"}})"},
                 {"Lambda-Runtime-Cognito-Identity",
                  R"({"cognitoIdentityId":"id","cognitoIdentityPoolId":"pool"})"}}});
  host.Deliver({R"({"name":"n"})", {{"Lambda-Runtime-Client-Context", "{broken"}}});
  host.Deliver({R"({"name":"m"})", {}});
  Function function({"context"}, HostEnvironment(host));
  ASSERT_TRUE(host.WaitForPosts(3));
  const std::vector<Post> posts = host.Posts();
  EXPECT_EQ(ResultText(posts[0]),
            "id=req-1 arn=arn:aws:lambda:us-east-1:123456789012:function:f deadline=1700000000123 "
            "trace=Root=1-trace-1 env=Root=1-trace-1 identity=id/pool "
            R"(client={"custom":{"k":"v"}} name=n)");
  EXPECT_EQ(posts[1].path, "/2018-06-01/runtime/invocation/req-2/error");
  EXPECT_EQ(Text(Body(posts[1]).Find("errorType")), "SyntaxError");
  EXPECT_EQ(ResultText(posts[2]),
            "id=req-3 arn=arn:aws:lambda:us-east-1:123456789012:function:f deadline=1700000000123 "
            "trace=Root=1-trace-3 env=Root=1-trace-3 identity=/ client=none name=m");
}

TEST(Runtime, HandlerErrorsAndCrashes) {
  struct Case {
    std::string handler;
    std::string type;
    std::string message;
    bool crash;
    std::string thrower;  // a function expected in the first frame
  };
  const std::vector<Case> cases = {
      {"error", "Error",
       "Post \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused", false,
       ""},
      {"pointer-error", "invalid_argument", "held by pointer", false, ""},
      {"too-many-arguments", "Error",
       "handler takes 3 arguments, but it may take at most two: the invocation context and the "
       "event",
       false, ""},
      {"crash", "runtime_error", "deliberate crash", true, "ThrowFromDeepInside"},
      {"crash-int", "int", "non-standard exception of type int", true, "CrashWithInt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    FakeHost host;
    host.Deliver({R"({"name":"a"})", {}});
    host.Deliver({R"({"name":"b"})", {}});  // the process serves on after a failure
    Function function({c.handler}, HostEnvironment(host));
    ASSERT_TRUE(host.WaitForPosts(2));
    for (const Post& post : host.Posts()) {
      EXPECT_TRUE(post.path.ends_with("/error")) << post.path;
      EXPECT_EQ(post.header.at("lambda-runtime-function-error-type"), c.type);
      const json::Value body = Body(post);
      EXPECT_EQ(Text(body.Find("errorType")), c.type);
      EXPECT_EQ(Text(body.Find("errorMessage")), c.message);
      const json::Value* trace = body.Find("stackTrace");
      if (!c.crash) {
        EXPECT_EQ(trace, nullptr);
        EXPECT_EQ(body.Find("shouldExit"), nullptr);
        continue;
      }
      EXPECT_EQ(*body.Find("shouldExit"), json::Value(true));
      ASSERT_NE(trace, nullptr);
      ASSERT_NE(trace->AsArray(), nullptr);
      const json::Array& frames = *trace->AsArray();
      ASSERT_FALSE(frames.empty());
      EXPECT_LE(frames.size(), 32u);
      EXPECT_NE(Text(frames[0].Find("label")).find(c.thrower), std::string::npos)
          << json::Write(frames[0]);
      EXPECT_TRUE(Text(frames[0].Find("path")).ends_with("test_function.cpp"));
      EXPECT_NE(frames[0].Find("line"), nullptr);
    }
    EXPECT_EQ(function.Stderr(), "");
  }
}

TEST(Runtime, ReconnectsWhenTheHostClosesTheConnection) {
  FakeHost host;
  host.CloseAfterEachAnswer();
  for (const char* name : {"a", "b", "c"})
    host.Deliver({std::string(R"({"name":")") + name + "\"}", {}});
  Function function({"echo"}, HostEnvironment(host));
  ASSERT_TRUE(host.WaitForPosts(3));
  const std::vector<Post> posts = host.Posts();
  EXPECT_EQ(posts[0].body, R"("a")");
  EXPECT_EQ(posts[2].body, R"("c")");
  EXPECT_GE(host.Connections(), 6);
}

TEST(Runtime, WorkersRunConcurrently) {
  FakeHost host;
  for (int i = 0; i < 3; ++i) host.Deliver({"{}", {}});
  std::vector<std::string> environment = HostEnvironment(host);
  environment.push_back("AWS_LAMBDA_MAX_CONCURRENCY=3");
  Function function({"together", "3"}, environment);
  ASSERT_TRUE(host.WaitForPosts(3));
  for (const Post& post : host.Posts()) EXPECT_EQ(post.body, R"("together")");
  EXPECT_EQ(host.Connections(), 3);
}

// A port nothing listens on: bound, then released.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TEST(Runtime, FatalCasesLogAndExitWithStatusOne) {
  struct Case {
    std::string name;
    NextMode mode;
    int mode_from;      // -1: no host at all
    std::string cause;  // regular expression for the text after the time stamp
  };
  const std::string next = R"(GET http://127\.0\.0\.1:\d+/2018-06-01/runtime/invocation/next: )";
  const std::vector<Case> cases = {
      {"unreachable", NextMode::kServe, -1,
       next + R"(dial tcp 127\.0\.0\.1:\d+: connect: connection refused)"},
      {"status 500", NextMode::kStatus500, 0,
       next + "the runtime API answered 500 Internal Server Error"},
      {"500 later", NextMode::kStatus500, 1,
       next + "the runtime API answered 500 Internal Server Error"},
      {"reset later", NextMode::kReset, 1, next + ".*connection reset by peer"},
      {"no endpoint", NextMode::kServe, -2,
       "AWS_LAMBDA_RUNTIME_API is not set: the process was not started by the function host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    host.SetNextMode(c.mode, c.mode_from);
    host.Deliver({R"({"name":"first"})", {}});
    std::vector<std::string> environment;
    if (c.mode_from == -1)
      environment = {"AWS_LAMBDA_RUNTIME_API=127.0.0.1:" + std::to_string(ClosedPort())};
    if (c.mode_from >= 0) environment = HostEnvironment(host);
    Function function({"echo"}, environment);
    EXPECT_EQ(function.WaitForExit(), 1);
    const std::string err = function.Stderr();
    EXPECT_TRUE(std::regex_match(
        err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + c.cause + "\n")))
        << err;
    if (c.mode_from == 1) {
      ASSERT_EQ(host.Posts().size(), 1u);  // the first invocation was served
      EXPECT_EQ(host.Posts()[0].body, R"("first")");
    }
  }
}

}  // namespace
