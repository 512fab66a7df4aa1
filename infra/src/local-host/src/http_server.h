// Just enough of an HTTP/1.1 server for a loopback developer tool: a listener
// on 127.0.0.1, a request reader with caps on the head and the body
// (Content-Length or chunked), and answers with Content-Length. Every wait is
// bounded or gives up when the caller's stop flag is raised.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace localhost {

inline constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;
// The host's payload limit is 6 MiB each way; the margin covers framing.
inline constexpr std::size_t kMaxPayloadBytes = 6 * 1024 * 1024 + 256 * 1024;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string method;
  std::string target;
  Fields fields;  // in order, names as sent
  std::int64_t content_length = 0;
  bool chunked = false;
  bool close = false;        // the client asked to close after this exchange
  std::size_t consumed = 0;  // bytes of the input the head took, blank line included
  // The first field named name (ASCII case ignored), or nullopt.
  std::optional<std::string> Field(std::string_view name) const;
};

struct HttpRequest {
  RequestHead head;
  std::string body;
};

// Parses a request head from the start of input: nullopt while the blank line
// has not arrived, the head once it has, or why it is malformed (an oversized
// head included).
std::expected<std::optional<RequestHead>, std::string> ParseRequestHead(std::string_view input);

// What a failed read means for the answer: a status to send, or none when the
// peer is gone.
struct ReadFailure {
  int status = 0;  // 0: nothing to answer
  std::string cause;
  std::string target;  // the request's target when its head was read
};

class HttpConnection {
 public:
  explicit HttpConnection(Fd fd) : fd_(std::move(fd)) {}

  // The next request, or nullopt when the peer closed between requests or
  // stop was raised. Waiting for a request to begin lasts until then; once
  // it has begun it must complete within io_limit.
  std::expected<std::optional<HttpRequest>, ReadFailure> ReadRequest(
      const std::atomic<bool>& stop, std::chrono::milliseconds io_limit);
  // Writes a whole answer; whether it went out.
  bool WriteAnswer(int status, const Fields& fields, std::string_view body, bool close = false);
  int fd() const { return fd_.get(); }

 private:
  bool Fill(const std::atomic<bool>& stop, std::optional<std::chrono::steady_clock::time_point>);

  Fd fd_;
  std::string buffer_;
  bool eof_ = false;
};

class Listener {
 public:
  // Listens on 127.0.0.1:port (0: a free port).
  static std::expected<Listener, std::string> Open(std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // A connection accepted within wait, or nullopt.
  std::optional<Fd> Accept(std::chrono::milliseconds wait);

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

// Threads for connections: finished ones are joined whenever another starts,
// so a long-running server keeps only the live ones.
class ConnectionThreads {
 public:
  ConnectionThreads() = default;
  ~ConnectionThreads() { JoinAll(); }
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;

  void Start(std::function<void()> work);
  void JoinAll();

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

std::string_view ReasonPhrase(int status);

// Decodes standard base64 (padding optional); nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace localhost
