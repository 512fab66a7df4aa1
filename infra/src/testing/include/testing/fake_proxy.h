// Fake proxies on loopback for tests: an HTTP proxy (absolute-form requests
// and CONNECT) and a socks5 proxy. Whatever name a client asks for, both lead
// to one loopback port (or echo the tunnel's bytes back when none is given),
// so tests can use names such as "rbac.example". They record what they
// received and count connections. Every wait is bounded; the destructor stops
// the threads and closes all sockets.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/loopback.h"
#include "testing/recorded.h"

namespace lumotest {

// Accepts connections on 127.0.0.1 and hands each to handle on its own thread.
class FakeProxyAcceptor {
 public:
  using Handler = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  explicit FakeProxyAcceptor(Handler handle);
  ~FakeProxyAcceptor();
  FakeProxyAcceptor(const FakeProxyAcceptor&) = delete;
  FakeProxyAcceptor& operator=(const FakeProxyAcceptor&) = delete;

  int port() const { return listener_.port; }
  int AcceptedConnections() const { return accepted_.load(); }
  // Stops accepting and joins every connection thread; idempotent.
  void Stop();

 private:
  void Serve();

  Handler handle_;
  LoopbackListener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

struct FakeHttpProxyOptions {
  int forward_port = 0;       // where tunnels and forwarded requests lead; 0: echo tunnels
  std::string refuse_status;  // e.g. "403 Forbidden": every request answered so, then closed
  std::string required_proxy_authorization;  // when set, any other value gets a 407
};

// Records each connection's first head. A CONNECT is answered 200 and relayed;
// an absolute-form request has its request line rewritten to origin form and
// is relayed with whatever follows on that connection.
class FakeHttpProxy {
 public:
  explicit FakeHttpProxy(FakeHttpProxyOptions options = {});
  ~FakeHttpProxy();

  int port() const { return acceptor_.port(); }
  // "http://" + userinfo + "@" (when given) + "127.0.0.1:PORT".
  std::string Url(std::string_view userinfo = "") const;
  std::vector<std::string> Heads() const { return heads_.Items(); }
  bool WaitForHeads(std::size_t n, std::chrono::milliseconds timeout) const {
    return heads_.WaitFor(n, timeout);
  }
  int AcceptedConnections() const { return acceptor_.AcceptedConnections(); }

 private:
  void Handle(int fd, const std::atomic<bool>& stopping);

  FakeHttpProxyOptions options_;
  Recorded<std::string> heads_;
  FakeProxyAcceptor acceptor_;  // last: its threads use the members above
};

struct SocksRequest {
  std::vector<unsigned char> methods;  // offered authentication methods
  std::string username;                // as sent for username/password, else empty
  std::string password;
  int address_type = 0;  // 1 IPv4, 3 domain name, 4 IPv6
  std::string host;      // the name as sent, or the address as text
  int port = 0;
};

struct FakeSocks5ProxyOptions {
  int forward_port = 0;  // where tunnels lead; 0: echo
  std::string username;  // when set, username/password authentication is required
  std::string password;
  unsigned char reply_code = 0;  // a failure code to answer CONNECT with
};

class FakeSocks5Proxy {
 public:
  explicit FakeSocks5Proxy(FakeSocks5ProxyOptions options = {});
  ~FakeSocks5Proxy();

  int port() const { return acceptor_.port(); }
  std::string Url(std::string_view userinfo = "") const;  // "socks5://[userinfo@]127.0.0.1:PORT"
  // One record per connection that got past the greeting.
  std::vector<SocksRequest> Requests() const { return requests_.Items(); }
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
    return requests_.WaitFor(n, timeout);
  }
  int AcceptedConnections() const { return acceptor_.AcceptedConnections(); }

 private:
  void Handle(int fd, const std::atomic<bool>& stopping);

  FakeSocks5ProxyOptions options_;
  Recorded<SocksRequest> requests_;
  FakeProxyAcceptor acceptor_;
};

}  // namespace lumotest
