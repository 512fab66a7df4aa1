// A stand-in function for the local host's tests: it speaks the runtime
// interface over a plain socket and does what each event asks.
//   FAKE_FUNCTION_PID_FILE, when set, names a file that gets the pid.
//   start-up (argv[1]): "serve" (default), "never-poll" (sleeps instead),
//     "exit-at-start N", "init-error", "slow-init MS" (sleeps, then serves)
//   AWS_LAMBDA_MAX_CONCURRENCY=N: N threads take invocations at once.
//   per event: "!exit N" ends without answering, "!error" reports an error,
//     "!crash" reports a crash record, "!hang" never answers, "!sleep MS"
//     answers as "!context" does after MS milliseconds, "!big" answers with 7 MiB (and
//     says on standard error how the host answered that), "!big-error" reports
//     a 7 MiB error record, "!context" answers with what the host told it, "!env NAME"
//     answers with that variable, "!access" posts {"ApiKey":...} to RBAC_URL
//     and answers with the body it got, "!print TEXT" writes TEXT to its
//     standard output and answers "printed"; anything else is echoed.
// Losing the host while waiting for an invocation is said on standard error
// ("cannot receive invocations"), as a real runtime does. Every socket wait is
// capped, so an orphan ends by itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ascii/ascii.h"

namespace {

struct Answer {
  int status = 0;
  std::map<std::string, std::string> fields;  // lower-case names
  std::string body;
};

int Dial(const std::string& host_port) {
  const std::size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(host_port.c_str() + colon + 1)));
  if (inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &address.sin_addr) != 1) return -1;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WriteAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One answer with a Content-Length body; nullopt when the peer went away.
std::optional<Answer> ReadAnswer(int fd, std::string& buffer) {
  char chunk[65536];
  auto fill = [&] {
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > 65536 || !fill()) return std::nullopt;
  }
  Answer answer;
  const std::string head = buffer.substr(0, end + 2);
  buffer.erase(0, end + 4);
  answer.status = std::atoi(head.c_str() + head.find(' ') + 1);
  std::size_t line = head.find("\r\n") + 2;
  while (line < head.size()) {
    const std::size_t next = head.find("\r\n", line);
    const std::string field = head.substr(line, next - line);
    const std::size_t colon = field.find(':');
    if (colon != std::string::npos) {
      std::size_t value = colon + 1;
      while (value < field.size() && field[value] == ' ') ++value;
      answer.fields[ascii::Lower(field.substr(0, colon))] = field.substr(value);
    }
    line = next + 2;
  }
  const std::size_t length = std::strtoul(answer.fields["content-length"].c_str(), nullptr, 10);
  while (buffer.size() < length) {
    if (!fill()) return std::nullopt;
  }
  answer.body = buffer.substr(0, length);
  buffer.erase(0, length);
  return answer;
}

std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class Channel {
 public:
  explicit Channel(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  ~Channel() {
    if (fd_ >= 0) close(fd_);
  }
  std::optional<Answer> Exchange(const std::string& method, const std::string& path,
                                 const std::string& body, const std::string& extra = "") {
    if (fd_ < 0) fd_ = Dial(endpoint_);
    if (fd_ < 0) return std::nullopt;
    std::string request =
        method + " /2018-06-01" + path + " HTTP/1.1\r\nHost: " + endpoint_ + "\r\n" + extra;
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    if (!WriteAll(fd_, request)) return std::nullopt;
    return ReadAnswer(fd_, buffer_);
  }

 private:
  std::string endpoint_;
  int fd_ = -1;
  std::string buffer_;
};

// Posts {"ApiKey":...} to an http://HOST:PORT/path URL; the answer's body.
std::string CallAccessService() {
  std::string url = Env("RBAC_URL");
  if (!url.starts_with("http://")) return Quote("RBAC_URL is not a plain http URL");
  url.erase(0, 7);
  const std::size_t slash = url.find('/');
  const std::string host_port = url.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : url.substr(slash);
  const int fd = Dial(host_port);
  if (fd < 0) return Quote("cannot reach the access service");
  const std::string body = "{\"ApiKey\":" + Quote(Env("RBAC_API_KEY")) + "}";
  WriteAll(fd, "POST " + path + " HTTP/1.1\r\nHost: " + host_port +
                   "\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  std::string buffer;
  auto answer = ReadAnswer(fd, buffer);
  close(fd);
  return answer ? answer->body : Quote("no answer from the access service");
}

// What the host told about the invocation, and who took it.
std::string ContextOf(Answer& next) {
  return "{\"request_id\":" + Quote(next.fields["lambda-runtime-aws-request-id"]) +
         ",\"deadline\":" + Quote(next.fields["lambda-runtime-deadline-ms"]) +
         ",\"arn\":" + Quote(next.fields["lambda-runtime-invoked-function-arn"]) +
         ",\"trace\":" + Quote(next.fields["lambda-runtime-trace-id"]) +
         ",\"client_context\":" + Quote(next.fields["lambda-runtime-client-context"]) +
         ",\"cognito\":" + Quote(next.fields["lambda-runtime-cognito-identity"]) +
         ",\"function_name\":" + Quote(Env("AWS_LAMBDA_FUNCTION_NAME")) +
         ",\"pid\":" + std::to_string(getpid()) + "}";
}

// Takes invocations on a channel of its own until the host goes away.
int Serve() {
  Channel channel(Env("AWS_LAMBDA_RUNTIME_API"));
  for (;;) {
    auto next = channel.Exchange("GET", "/runtime/invocation/next", "");
    if (!next || next->status != 200) {
      std::fprintf(stderr, "fake function: cannot receive invocations: the host went away\n");
      return 1;
    }
    const std::string id = next->fields["lambda-runtime-aws-request-id"];
    const std::string& event = next->body;
    std::string result = event;
    if (event.starts_with("!exit ")) {
      _exit(std::atoi(event.c_str() + 6));
    } else if (event == "!hang") {
      sleep(60);
      return 0;
    } else if (event.starts_with("!sleep ")) {
      usleep(static_cast<useconds_t>(std::atoi(event.c_str() + 7)) * 1000);
      result = ContextOf(*next);
    } else if (event == "!error" || event == "!crash" || event == "!big-error") {
      const std::string record =
          event == "!error" ? R"({"errorMessage":"the event was refused","errorType":"Error"})"
          : event == "!crash"
              ? R"({"errorMessage":"boom","errorType":"runtime_error","stackTrace":[{"path":"f.cpp","line":3,"label":"Thrower"}],"shouldExit":true})"
              : R"({"errorMessage":")" + std::string(7 * 1024 * 1024, 'x') +
                    R"(","errorType":"Error"})";
      auto posted = channel.Exchange("POST", "/runtime/invocation/" + id + "/error", record,
                                     "Lambda-Runtime-Function-Error-Type: Error\r\n");
      if (!posted) {
        std::fprintf(stderr, "fake function: cannot receive invocations: the host went away\n");
        return 1;
      }
      continue;
    } else if (event == "!big") {
      result = "\"" + std::string(7 * 1024 * 1024, 'x') + "\"";
    } else if (event == "!context") {
      result = ContextOf(*next);
    } else if (event.starts_with("!env ")) {
      const char* value = std::getenv(event.c_str() + 5);
      result = value ? Quote(value) : "null";
    } else if (event == "!access") {
      result = CallAccessService();
    } else if (event.starts_with("!print ")) {
      std::printf("%s\n", event.c_str() + 7);
      std::fflush(stdout);
      result = "\"printed\"";
    }
    auto posted = channel.Exchange("POST", "/runtime/invocation/" + id + "/response", result);
    if (!posted) {
      std::fprintf(stderr, "fake function: cannot receive invocations: the host went away\n");
      return 1;
    }
    if (event == "!big") {
      std::fprintf(stderr, "fake function: the host answered %d %s\n", posted->status,
                   posted->body.c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string start = argc > 1 ? argv[1] : "serve";
  // Lets a test see that the host stopped and reaped this process.
  if (const char* pid_file = std::getenv("FAKE_FUNCTION_PID_FILE")) {
    if (FILE* file = std::fopen(pid_file, "w")) {
      std::fprintf(file, "%d\n", static_cast<int>(getpid()));
      std::fclose(file);
    }
  }
  if (start == "never-poll") {
    sleep(60);
    return 0;
  }
  if (start == "exit-at-start") return argc > 2 ? std::atoi(argv[2]) : 1;
  if (start == "slow-init") {
    usleep(static_cast<useconds_t>(argc > 2 ? std::atoi(argv[2]) : 0) * 1000);
  }
  if (start == "init-error") {
    Channel channel(Env("AWS_LAMBDA_RUNTIME_API"));
    channel.Exchange("POST", "/runtime/init/error",
                     R"({"errorMessage":"cannot load configuration","errorType":"InitError"})",
                     "Lambda-Runtime-Function-Error-Type: InitError\r\n");
    return 1;
  }
  const int workers = std::max(1, std::atoi(Env("AWS_LAMBDA_MAX_CONCURRENCY").c_str()));
  std::vector<std::thread> others;
  // Whichever worker loses the host first ends the process for all.
  for (int i = 1; i < workers; ++i) others.emplace_back([] { _exit(Serve()); });
  _exit(Serve());
}
