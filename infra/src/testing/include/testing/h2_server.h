// An HTTP/2 test server on loopback, scripted per request. Each accepted
// connection is served on a thread of its own over plain TCP (prior
// knowledge); Serve() speaks the same protocol over any byte stream, such as
// a TLS stream. Every wait is bounded: a connection without traffic for
// idle_limit is closed, and the destructor stops and joins all threads.
// The server records the header blocks and bodies it received and the
// RST_STREAM frames the client sent. It writes every frame on its own, so over
// TLS each frame is a record of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "testing/loopback.h"

namespace lumotest {

using H2Fields = std::vector<std::pair<std::string, std::string>>;

// How the server ends a connection after an answer.
enum class H2ConnectionEnd {
  kKeepOpen,
  kClose,           // closes it with no HTTP/2 frame
  kGoaway,          // sends GOAWAY (no error), then closes it
  kPingThenGoaway,  // sends a PING, then GOAWAY, then closes it
};

struct H2Reply {
  std::vector<H2Fields> interim;            // 1xx header blocks, ":status" included
  H2Fields headers = {{":status", "200"}};  // the final header block exactly as sent
  std::string body;
  H2Fields trailers;                   // sent as a header block after the body
  bool end_stream_on_headers = false;  // the final header block ends the stream; no body
  bool keep_open = false;              // the body goes out but the stream never ends
  bool no_answer = false;              // the request is never answered
  // The answer waits until this many requests reached the server; when that
  // does not happen within defer_limit it goes out with ":status" 408.
  std::size_t defer_until_requests = 0;
  std::chrono::milliseconds defer_limit{5000};
  std::optional<std::int32_t> goaway_last_stream_id;  // a GOAWAY sent before the answer
  // The connection ends end_after once this answer was submitted.
  H2ConnectionEnd end_connection = H2ConnectionEnd::kKeepOpen;
  std::chrono::milliseconds end_after{20};
  // Bytes written as they are in place of an answer, made for the stream's
  // id: frames a well-behaved library would not send (see H2Frame and
  // H2LiteralBlock). The stream stays open.
  std::function<std::string(std::int32_t stream_id)> raw;
  // The connection is reset (RST, no frame) once the request was read.
  bool reset_connection = false;
};

// One HTTP/2 frame as it goes on the wire.
std::string H2Frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream_id,
                    std::string_view payload);
// A header block that leaves the peer's decoder state as it was: every field
// a literal, never indexed, with a literal name, exactly as given (upper
// case, repeated pseudo-headers and all).
std::string H2LiteralBlock(const H2Fields& fields);

struct H2ReceivedRequest {
  int connection = 0;  // accepted connections counted from 0
  std::int32_t stream_id = 0;
  H2Fields headers;  // as received, pseudo-headers included, in order
  std::string body;
};

struct H2Reset {
  int connection = 0;
  std::int32_t stream_id = 0;
  std::uint32_t code = 0;
};

struct H2Goaway {
  int connection = 0;
  std::uint32_t code = 0;
};

struct H2ServerOptions {
  std::optional<std::uint32_t> max_concurrent_streams;
  std::chrono::milliseconds idle_limit{10000};
  // Once the client has reset this many streams on a connection, the server
  // sends GOAWAY (ENHANCE_YOUR_CALM) and closes it, as servers that limit
  // rapid resets do.
  std::optional<std::size_t> goaway_after_resets;
  // After the GOAWAY that ends a connection (kGoaway), what still comes in is
  // read and dropped until the client closes, for at most this long, as
  // servers close gracefully; zero closes at once.
  std::chrono::milliseconds linger_after_goaway{0};
};

// The bytes the server speaks over.
struct H2ByteStream {
  // Waits up to timeout: bytes read, 0 on timeout, -1 at the end or on failure.
  std::function<long(std::span<char> out, std::chrono::milliseconds timeout)> read;
  std::function<bool(std::string_view data)> write;
  // Ends the stream with a reset when it closes; empty where it cannot.
  std::function<void()> abort;
};

class H2Server {
 public:
  using Script = std::function<H2Reply(const H2ReceivedRequest&)>;

  explicit H2Server(Script script, H2ServerOptions options = {});
  ~H2Server();
  H2Server(const H2Server&) = delete;
  H2Server& operator=(const H2Server&) = delete;

  // The loopback port (127.0.0.1) for plain TCP; 0 when listening failed.
  int port() const { return listener_.port; }

  // Serves one established stream on the calling thread until it ends.
  void Serve(H2ByteStream stream);

  std::vector<H2ReceivedRequest> Requests() const;
  // Requests received, whether or not they are still kept.
  std::size_t RequestCount() const;
  // From now on requests are only counted, so a long run does not grow the server.
  void StopRecording();
  std::vector<H2Reset> Resets() const;
  std::vector<H2Goaway> Goaways() const;  // those the client sent
  int Connections() const;
  int ClosedConnections() const;

  // Waits up to limit for the counts to reach n; returns whether they did.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit) const;
  bool WaitForResets(std::size_t n, std::chrono::milliseconds limit) const;
  bool WaitForClosedConnections(int n, std::chrono::milliseconds limit) const;

  struct Shared;  // state the connection threads report into

 private:
  void AcceptLoop();

  std::shared_ptr<Shared> shared_;
  LoopbackListener listener_;
  std::thread acceptor_;
};

}  // namespace lumotest
