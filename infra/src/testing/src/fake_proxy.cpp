/*
 * Runs loopback TCP proxies for tests: an HTTP proxy handling both CONNECT and absolute-form
 * requests, and a SOCKS5 proxy with optional username and password. FakeProxyAcceptor owns the
 * listening socket, an accept thread and one worker thread per connection. Each worker calls the
 * handler with the connection's fd and the shared stop flag. Each handler records what the client
 * sent, applies any configured refusal, then forwards to a loopback port or echoes the bytes back
 * through Relay. Blocking waits poll in short slices and recheck the stop flag, so Stop can set
 * the flag and then join the threads.
 */
#include "testing/fake_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "ascii/ascii.h"
#include "http/socket.h"

namespace lumotest {
namespace {

using Clock = std::chrono::steady_clock;

// No single wait in these servers lasts longer than this without progress.
constexpr auto kIdleLimit = std::chrono::seconds(10);
// Poll slice; loops recheck the stop flag at least this often.
constexpr int kPollSliceMs = 50;
// A head that grows past this size without a blank line is abandoned.
constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// Waits until fd is readable, the server stops or the idle limit passes.
bool WaitReadable(int fd, const std::atomic<bool>& stopping) {
  // The deadline restarts on every call, so a peer that sends something within each limit keeps a
  // reader going.
  const auto until = Clock::now() + kIdleLimit;
  while (!stopping.load() && Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kPollSliceMs);
    if (r > 0) return true;
    // EINTR just retries; any other poll error gives up.
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ReadExact(int fd, std::size_t n, std::string& out, const std::atomic<bool>& stopping) {
  out.clear();
  while (out.size() < n) {
    if (!WaitReadable(fd, stopping)) return false;
    char buffer[512];
    // It never asks for more than remains, so bytes past n stay in the socket for the next read.
    const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

// Reads up to the blank line; what came after it is left in rest.
std::optional<std::string> ReadHead(int fd, std::string& rest, const std::atomic<bool>& stopping) {
  std::string data;
  while (data.size() < kMaxHeadBytes) {
    // The whole buffer is searched each round, so a blank line split across two recv calls is
    // still found.
    if (const auto end = data.find("\r\n\r\n"); end != std::string::npos) {
      rest = data.substr(end + 4);
      return data.substr(0, end + 4);
    }
    if (!WaitReadable(fd, stopping)) return std::nullopt;
    char buffer[1024];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return std::nullopt;
    data.append(buffer, static_cast<std::size_t>(got));
  }
  return std::nullopt;
}

std::string FieldValue(std::string_view head, std::string_view name) {
  // Skips the request line, then matches each header name case-insensitively and strips leading
  // spaces from the value. An absent field gives an empty string.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end - start);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && ascii::EqualFold(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    at = end;
  }
  return "";
}

http::Socket ConnectLoopback(int port) {
  http::Socket target(::socket(AF_INET, SOCK_STREAM, 0));
  if (!target) return target;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connect returns a default Socket, which callers test with its boolean check before
  // use.
  if (::connect(target.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  return target;
}

// Relays between client and target until one side closes, the server stops or
// nothing moves for the idle limit. Without a target the client's bytes are echoed.
void Relay(int client, int target, std::string_view first, const std::atomic<bool>& stopping) {
  // With no target, both directions collapse onto the client, so whatever it sends is written
  // straight back.
  const int out_fd = target >= 0 ? target : client;
  if (!first.empty() && !WriteAll(out_fd, first)) return;
  auto last = Clock::now();
  while (!stopping.load() && Clock::now() - last < kIdleLimit) {
    std::array<pollfd, 2> p{pollfd{client, POLLIN, 0}, pollfd{target, POLLIN, 0}};
    // In echo mode poll watches only the client entry, and the target's entry is ignored.
    const int r = ::poll(p.data(), target >= 0 ? 2 : 1, kPollSliceMs);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    for (int i = 0; i < (target >= 0 ? 2 : 1); ++i) {
      // Hang-up and error count as readable, so the following recv sees the close (0) or the error
      // and ends the relay.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[4096];
      const ssize_t got = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      // Entry 0 is the client and goes to the target, or back to the client when echoing; entry 1
      // is the target and goes to the client.
      const int to = i == 0 ? out_fd : client;
      if (!WriteAll(to, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
      // Only traffic resets the idle clock, so a quiet tunnel ends after kIdleLimit.
      last = Clock::now();
    }
  }
}

// "GET http://host:port/path?q HTTP/1.1" -> "GET /path?q HTTP/1.1".
std::string OriginForm(const std::string& head) {
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  if (first_space == std::string::npos || second_space == std::string::npos) return head;
  std::string target = head.substr(first_space + 1, second_space - first_space - 1);
  if (const auto scheme_end = target.find("://"); scheme_end != std::string::npos) {
    const auto path = target.find('/', scheme_end + 3);
    target = path == std::string::npos ? "/" : target.substr(path);
  }
  return head.substr(0, first_space + 1) + target + head.substr(second_space);
}

// "scheme://[userinfo@]127.0.0.1:port".
std::string ProxyUrl(std::string_view scheme, std::string_view userinfo, int port) {
  std::string url = std::string(scheme) + "://";
  if (!userinfo.empty()) url += std::string(userinfo) + "@";
  return url + "127.0.0.1:" + std::to_string(port);
}

}  // namespace

FakeProxyAcceptor::FakeProxyAcceptor(Handler handle) : handle_(std::move(handle)) {
  listener_ = ListenOnLoopback();
  // If listening fails no thread starts, and Stop then only resets the listener.
  if (!listener_.socket) return;
  acceptor_ = std::thread([this] { Serve(); });
}

FakeProxyAcceptor::~FakeProxyAcceptor() { Stop(); }

void FakeProxyAcceptor::Stop() {
  // The flag is set first so the accept loop and every worker's waits end. The acceptor is joined
  // before workers_ is taken, so no worker can be added after the swap. A second call finds
  // nothing left to join.
  stopping_.store(true);
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  listener_.socket = http::Socket();
}

void FakeProxyAcceptor::Serve() {
  while (!stopping_.load()) {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (::poll(&p, 1, kPollSliceMs) <= 0) continue;
    const int fd = ::accept(listener_.fd(), nullptr, nullptr);
    if (fd < 0) continue;
    // accepted_ counts a connection before its handler runs.
    accepted_.fetch_add(1);
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd] {
      // The worker owns fd through a Socket, which closes it when the handler returns.
      const http::Socket owned(fd);
      handle_(owned.fd(), stopping_);
    });
  }
}

FakeHttpProxy::FakeHttpProxy(FakeHttpProxyOptions options)
    : options_(std::move(options)),
      acceptor_([this](int fd, const std::atomic<bool>& stopping) { Handle(fd, stopping); }) {}

// Stopping here ensures no worker is still inside Handle while this proxy's members are destroyed.
FakeHttpProxy::~FakeHttpProxy() { acceptor_.Stop(); }

std::string FakeHttpProxy::Url(std::string_view userinfo) const {
  return ProxyUrl("http", userinfo, port());
}

void FakeHttpProxy::Handle(int fd, const std::atomic<bool>& stopping) {
  std::string rest;
  const auto head = ReadHead(fd, rest, stopping);
  if (!head) return;
  // The head is recorded before any check, so refused and unauthorized attempts remain visible to
  // tests.
  heads_.Add(*head);

  // The whole header value is compared verbatim, scheme included; a missing header reads as empty
  // and so fails.
  if (!options_.required_proxy_authorization.empty() &&
      FieldValue(*head, "Proxy-Authorization") != options_.required_proxy_authorization) {
    WriteAll(fd,
             "HTTP/1.1 407 Proxy Authentication Required\r\n"
             "Proxy-Authenticate: Basic realm=\"fake\"\r\nContent-Length: 0\r\n"
             "Connection: close\r\n\r\n");
    return;
  }
  if (!options_.refuse_status.empty()) {
    WriteAll(fd, "HTTP/1.1 " + options_.refuse_status +
                     "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  http::Socket target;
  if (options_.forward_port != 0) {
    target = ConnectLoopback(options_.forward_port);
    if (!target) {
      WriteAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
  }
  // CONNECT gets a 200 from the proxy itself, then relays any bytes that followed the head. Other
  // methods send the head rewritten to origin form plus those bytes, so without forward_port the
  // client gets its own request back.
  if (head->starts_with("CONNECT ")) {
    if (!WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    Relay(fd, target.fd(), rest, stopping);
  } else {
    Relay(fd, target.fd(), OriginForm(*head) + rest, stopping);
  }
}

FakeSocks5Proxy::FakeSocks5Proxy(FakeSocks5ProxyOptions options)
    : options_(std::move(options)),
      acceptor_([this](int fd, const std::atomic<bool>& stopping) { Handle(fd, stopping); }) {}

FakeSocks5Proxy::~FakeSocks5Proxy() { acceptor_.Stop(); }

std::string FakeSocks5Proxy::Url(std::string_view userinfo) const {
  return ProxyUrl("socks5", userinfo, port());
}

void FakeSocks5Proxy::Handle(int fd, const std::atomic<bool>& stopping) {
  SocksRequest request;
  const auto record = [&] { requests_.Add(request); };
  std::string bytes;
  // Follows the SOCKS5 greeting, the optional username/password step and the connect request. The
  // request is recorded once it is complete or rejected, while malformed input drops the
  // connection unrecorded.
  if (!ReadExact(fd, 2, bytes, stopping) || bytes[0] != '\x05') return;
  const auto method_count = static_cast<unsigned char>(bytes[1]);
  if (!ReadExact(fd, method_count, bytes, stopping)) return;
  request.methods.assign(bytes.begin(), bytes.end());
  const auto offered = [&](unsigned char m) {
    return std::find(request.methods.begin(), request.methods.end(), m) != request.methods.end();
  };
  const bool need_password = !options_.username.empty();
  // Method 2 (username/password) is chosen only when a username is configured; otherwise method 0
  // (no authentication) is used. 0xff means no offered method fits: with a username set, a client
  // offering only {0} gets 0xff.
  const unsigned char method = need_password ? (offered(2) ? 2 : 0xff) : (offered(0) ? 0 : 0xff);
  if (!WriteAll(fd, std::string{'\x05', static_cast<char>(method)})) return;
  if (method == 0xff) {
    record();
    return;
  }
  if (method == 2) {
    // The version byte of this step must be 1; username and password each carry a one-byte length
    // prefix.
    if (!ReadExact(fd, 2, bytes, stopping) || bytes[0] != '\x01') return;
    if (!ReadExact(fd, static_cast<unsigned char>(bytes[1]), request.username, stopping)) return;
    if (!ReadExact(fd, 1, bytes, stopping)) return;
    if (!ReadExact(fd, static_cast<unsigned char>(bytes[0]), request.password, stopping)) return;
    const bool ok = request.username == options_.username && request.password == options_.password;
    // A wrong password still gets the failure status before the request is recorded and the
    // connection dropped.
    if (!WriteAll(fd, std::string{'\x01', ok ? '\x00' : '\x01'}) || !ok) {
      record();
      return;
    }
  }

  // Request header: version, command, reserved, address type. The command byte is not used.
  if (!ReadExact(fd, 4, bytes, stopping) || bytes[0] != '\x05') return;
  request.address_type = static_cast<unsigned char>(bytes[3]);
  std::string address;
  if (request.address_type == 1 || request.address_type == 4) {
    const std::size_t size = request.address_type == 1 ? 4 : 16;
    if (!ReadExact(fd, size, address, stopping)) return;
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(request.address_type == 1 ? AF_INET : AF_INET6, address.data(), text, sizeof text);
    request.host = text;
  } else if (request.address_type == 3) {
    if (!ReadExact(fd, 1, bytes, stopping)) return;
    if (!ReadExact(fd, static_cast<unsigned char>(bytes[0]), request.host, stopping)) return;
  } else {
    return;
  }
  if (!ReadExact(fd, 2, bytes, stopping)) return;
  // The port is big-endian, so bytes 0x1f 0x90 give 8080.
  request.port = static_cast<unsigned char>(bytes[0]) * 256 + static_cast<unsigned char>(bytes[1]);
  record();

  // Failure reply with an all-zero IPv4 bound address; reply_code goes in the second byte.
  const std::string failure{
      '\x05', static_cast<char>(options_.reply_code), '\x00', '\x01', 0, 0, 0, 0, 0, 0};
  if (options_.reply_code != 0) {
    WriteAll(fd, failure);
    return;
  }
  http::Socket target;
  if (options_.forward_port != 0) {
    target = ConnectLoopback(options_.forward_port);
    if (!target) {
      std::string refused = failure;
      // Code 5 is the protocol's connection-refused reply.
      refused[1] = '\x05';
      WriteAll(fd, refused);
      return;
    }
  }
  // Bound address given as a domain, so clients must read a variable-length reply.
  const std::string success{'\x05', '\x00', '\x00', '\x03', '\x09', 'l', 'o', 'c',
                            'a',    'l',    'h',    'o',    's',    't', 0,   0};
  if (!WriteAll(fd, success)) return;
  // The first chunk is empty because the client sends data only after the success reply.
  Relay(fd, target.fd(), "", stopping);
}

}  // namespace lumotest
