// An owned socket descriptor, closed on destruction, and the plain-TCP
// Connection over one.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <utility>

#include "http/connection.h"

namespace http {

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  ~Socket();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Whether reading would not block within timeout (data, end of stream or error).
  bool WaitReadable(std::chrono::milliseconds timeout) const;

 private:
  int fd_ = -1;
};

// An IPv4 or IPv6 socket address as the kernel takes it.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// "127.0.0.1:80", "[::1]:443".
std::string AddressText(const SocketAddress& address);

// The C library's text for an errno value, first letter in lower case, as
// causes read: "connection refused".
std::string ErrnoText(int code);

// A blocking Connection over a connected TCP socket to remote. A write that
// fails before any byte left fails as kNotSent. Given a keep_alive period, the
// socket also gets no-delay and keep-alive probes at that period, right after
// its first write.
ConnectionPtr WrapSocket(Socket socket, const SocketAddress& remote,
                         std::chrono::seconds keep_alive = {});
// The same, with the peer's address asked of the socket.
ConnectionPtr WrapSocket(Socket socket);

}  // namespace http
