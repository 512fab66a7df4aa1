// A scripted HTTP/1.x endpoint on loopback for tests. It records every request
// byte for byte and answers with whatever raw bytes the script returns, so a
// test can send malformed answers as easily as good ones, or a slow tail one
// byte at a time. Connections are kept open between requests unless the script
// asks to close. Every wait is bounded; the destructor stops the server thread
// and closes all sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "testing/recorded.h"
#include "testing/request_split.h"

namespace lumotest {

struct ReceivedRequest {
  std::string head;    // request line and header block, up to and including the blank line
  std::string body;    // as many bytes as Content-Length announced
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  std::string Raw() const { return head + body; }
  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
};

struct Reply {
  std::string bytes;
  bool close_after = false;  // close the connection once the bytes are sent
  bool reset_after = false;  // close it with a reset (SO_LINGER 0) once the bytes are sent
  // Sent after bytes, one byte every drip_every. The drip stops when the client
  // closes the connection; when it is not through within drip_limit, the
  // endpoint gives up and closes the connection.
  std::string drip;
  std::chrono::milliseconds drip_every{10};
  std::chrono::milliseconds drip_limit{3000};
};

class ScriptedEndpoint {
 public:
  using Script = std::function<Reply(const ReceivedRequest&)>;

  explicit ScriptedEndpoint(Script script, bool ipv6 = false);
  ~ScriptedEndpoint();
  ScriptedEndpoint(const ScriptedEndpoint&) = delete;
  ScriptedEndpoint& operator=(const ScriptedEndpoint&) = delete;

  int port() const { return listener_.port; }
  // "http://127.0.0.1:PORT" + path (or "http://[::1]:PORT" + path).
  std::string Url(const std::string& path = "/") const;

  std::vector<ReceivedRequest> Requests() const { return requests_.Items(); }
  // Later requests are counted (WaitForRequests) but not kept, for long runs
  // that must not grow the process.
  void StopRecording() { requests_.StopKeeping(); }
  int AcceptedConnections() const { return accepted_.load(); }
  int OpenConnections() const { return open_.load(); }
  // Blocks until n requests have arrived or the timeout passes; returns whether they did.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    return requests_.WaitFor(n, timeout);
  }
  // Closes every open connection from the server side (an idle drop).
  void DropConnections();

 private:
  void Serve();
  void ServeConnection(int fd, int number);
  bool Drip(int fd, const Reply& reply, std::string& buffer);

  Script script_;
  bool ipv6_;
  LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<int> drop_generation_{0};
  Recorded<ReceivedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A complete answer: status line, headers in order, Content-Length added when
// with_length, and the body.
std::string Answer(const std::string& status_line,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   const std::string& body = "", bool with_length = true);

}  // namespace lumotest
