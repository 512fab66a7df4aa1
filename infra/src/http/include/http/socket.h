// An owned socket descriptor, closed on destruction, and the plain-TCP
// Connection over one.
#pragma once

#include <chrono>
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

// A blocking Connection over a connected TCP socket. A write that fails before
// any byte left fails as kNotSent.
ConnectionPtr WrapSocket(Socket socket);

}  // namespace http
