// Just enough of an HTTP/1.1 server for a developer tool: a listener on a
// numeric address (loopback unless asked otherwise), a request reader with caps
// on the head and the body (Content-Length or chunked; 100 Continue for a
// client that waits for it), answers with Content-Length, and a closing drain
// so a refused body does not reset the answer away. Every wait is bounded or
// gives up when the caller's stop flag is raised.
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

#include "http/socket.h"

namespace localhost {

inline constexpr std::size_t kMaxRequestHeadBytes = 64 * 1024;
// The default body cap, the runtime interface's: 6 MiB, and a margin that covers framing.
inline constexpr std::size_t kMaxPayloadBytes = 6 * 1024 * 1024 + 256 * 1024;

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
  std::string target;    // the request's target when its head was read
  bool in_sync = false;  // the whole request was read: the next one may follow
};

// What ReadRequest does with a body over its cap: refuse it from its
// Content-Length before any of it is read, or read it to its end and drop it,
// so that the connection can carry an answer and the next request.
enum class Oversized { kRefuse, kDrop };

class HttpConnection {
 public:
  explicit HttpConnection(http::Socket fd) : fd_(std::move(fd)) {}

  // The next request, or nullopt when the peer closed between requests or
  // stop was raised. Waiting for a request to begin lasts until then; once
  // it has begun it must complete within io_limit. A body over body_cap is a
  // 413 failure (see Oversized); a dropped body is never held in memory.
  std::expected<std::optional<HttpRequest>, ReadFailure> ReadRequest(
      const std::atomic<bool>& stop, std::chrono::milliseconds io_limit,
      std::size_t body_cap = kMaxPayloadBytes, Oversized oversized = Oversized::kRefuse);
  // Writes a whole answer; whether it went out. 1xx and 204 answers carry no
  // Content-Length.
  bool WriteAnswer(int status, const Fields& fields, std::string_view body, bool close = false);
  // After a last answer: ends the sending side, then reads and drops what the
  // peer still sends, for at most limit or until it closes, so that closing
  // with unread bytes does not reset the connection before the answer is read.
  void DrainAndClose(std::chrono::milliseconds limit);
  int fd() const { return fd_.fd(); }

 private:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  bool Fill(const std::atomic<bool>& stop, Deadline deadline);
  ReadFailure Failure(const std::atomic<bool>& stop, int status, std::string cause,
                      const std::string& target) const;
  // The body after its head, over body_cap refused or dropped as oversized says.
  std::expected<void, ReadFailure> ReadBody(HttpRequest& request, const std::atomic<bool>& stop,
                                            Deadline deadline, std::size_t body_cap,
                                            Oversized oversized);

  http::Socket fd_;
  std::string buffer_;
  bool eof_ = false;
};

class Listener {
 public:
  // Listens on 127.0.0.1:port (0: a free port).
  static std::expected<Listener, std::string> Open(std::uint16_t port);
  // Listens on a numeric IPv4 or IPv6 address ("0.0.0.0", "::1"), or localhost.
  static std::expected<Listener, std::string> Open(std::string_view address, std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // "127.0.0.1:9000", "[::1]:9000": the address and port for a URL.
  std::string Authority() const;
  // Whether the address is a loopback one, reachable from this machine alone.
  bool IsLoopback() const { return loopback_; }
  // A connection accepted within wait, or nullopt.
  std::optional<http::Socket> Accept(std::chrono::milliseconds wait);

 private:
  http::Socket fd_;
  std::string address_;
  std::uint16_t port_ = 0;
  bool loopback_ = true;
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

// Standard base64, padded.
std::string EncodeBase64(std::string_view data);
// Decodes standard base64 (padding optional); nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace localhost
