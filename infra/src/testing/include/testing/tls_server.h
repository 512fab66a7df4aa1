// Loopback TLS servers for tests. TlsServer accepts on 127.0.0.1 (or ::1),
// handshakes with a given certificate and ALPN preference, records what each
// client sent (SNI, and what its ClientHello offered) and got (ALPN, whether
// the session was resumed), and hands each TLS stream to a handler on a thread
// of its own. PlainPeer is a TCP peer that is not TLS at all: it
// answers with fixed bytes, or never answers. Every wait is bounded and the
// destructors stop all threads and close all sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "testing/recorded.h"
#include "testing/tls_pki.h"

namespace lumotest {

// The server side of one accepted TLS connection.
class TlsStream {
 public:
  virtual ~TlsStream() = default;
  // Up to max bytes; empty on end of stream, error, or when nothing came within timeout.
  virtual std::string Read(std::size_t max, std::chrono::milliseconds timeout) = 0;
  virtual bool Write(std::string_view data) = 0;
  // Whether the client closed the stream or it failed.
  virtual bool Closed() const = 0;
  // The SNI the client sent (empty when none) and the ALPN protocol selected.
  virtual std::string ServerName() const = 0;
  virtual std::string Alpn() const = 0;
  // Makes the close a reset (RST, no close_notify).
  virtual void Abort() {}
};

struct TlsServerOptions {
  TlsIdentity identity;           // the server's certificate and key
  std::string chain_pem;          // extra certificates sent after the leaf
  std::vector<std::string> alpn;  // in the server's order of preference; empty: no ALPN
  bool tls12_only = false;
  bool ipv6 = false;
  std::string tls12_ciphers;         // the TLS 1.2 cipher list; empty: the library's default
  bool tickets = true;               // TLS 1.3 session tickets sent after each handshake
  std::uint32_t max_early_data = 0;  // early data the tickets allow; 0: none
};

// What a ClientHello offered, as code points in the client's order.
struct ClientHello {
  std::vector<int> versions;  // supported_versions
  std::vector<int> cipher_suites;
  std::vector<int> groups;                // supported_groups
  std::vector<int> signature_algorithms;  // signature_algorithms
  bool pre_shared_key = false;            // a ticket was offered
  bool early_data = false;                // the early_data extension was sent
};

struct Handshake {
  std::string server_name;  // SNI as received; empty when the client sent none
  std::string alpn;         // what the server selected; empty for none
  std::string version;
  std::string cipher;
  bool resumed = false;  // the session was resumed from a ticket
  ClientHello hello;
};

class TlsServer {
 public:
  // Runs once per completed handshake; the stream closes when it returns. The
  // default handler reads until the client closes.
  using Handler = std::function<void(TlsStream&)>;

  explicit TlsServer(TlsServerOptions options, Handler handler = {});
  ~TlsServer();
  // From the next connection on, serves with other options (on the same
  // port; ipv6 is ignored) and new ticket keys, so no earlier ticket resumes.
  void Replace(TlsServerOptions options);
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int port() const { return listener_.port; }
  int AcceptedConnections() const { return accepted_.load(); }
  int CompletedHandshakes() const { return static_cast<int>(handshakes_.Count()); }
  int ResumedHandshakes() const { return resumed_.load(); }
  std::vector<Handshake> Handshakes() const { return handshakes_.Items(); }
  // Blocks until n handshakes completed or timeout passed; whether they did.
  bool WaitForHandshakes(std::size_t n, std::chrono::milliseconds timeout) const {
    return handshakes_.WaitFor(n, timeout);
  }
  // Blocks until n connections were accepted and finished (handshake failed or
  // handler returned); lets a test see the server's view of a failed handshake.
  bool WaitForFinished(int n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  void Serve();
  void ServeConnection(int fd);

  std::unique_ptr<Impl> impl_;
  Handler handler_;
  LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::atomic<int> resumed_{0};
  Recorded<Handshake> handshakes_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// A handler that answers every HTTP/1.1 request on its stream (a head, and a
// body of its Content-Length) with answer, until the client leaves, nothing
// comes for five seconds, or an unanswered request grows past 1 MiB.
TlsServer::Handler AnswerEveryRequest(std::string answer);

// A handler that answers the first request like AnswerEveryRequest and then
// closes the connection, as an endpoint that keeps no connection open does.
TlsServer::Handler AnswerOnceAndClose(std::string answer);

// A TCP peer that speaks no TLS. With a reply, it answers the first bytes it
// receives with reply and closes; without one it reads and stays silent until
// the client goes away or the peer is destroyed.
class PlainPeer {
 public:
  explicit PlainPeer(std::optional<std::string> reply);
  ~PlainPeer();
  PlainPeer(const PlainPeer&) = delete;
  PlainPeer& operator=(const PlainPeer&) = delete;

  int port() const { return listener_.port; }
  int AcceptedConnections() const { return accepted_.load(); }

 private:
  void Serve();

  std::optional<std::string> reply_;
  LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
};

}  // namespace lumotest
