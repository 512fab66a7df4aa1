/*
 * Opens TCP listeners on IPv4 or IPv6 loopback on a port the kernel picks.
 */
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace lumotest {

// storage is zeroed, so bind asks for port 0 and getsockname then reads back the port the kernel
// chose. Any failure records a test failure and returns an empty listener.
LoopbackListener ListenOnLoopback(bool ipv6) {
  http::Socket socket(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket.fd();
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ipv6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_addr = in6addr_loopback;
    length = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *address;
  }
  // fd is checked only here; the setsockopt above simply fails on a bad fd.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) {
    ADD_FAILURE() << "cannot listen on loopback: " << std::strerror(errno);
    return {};
  }
  const int port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                              : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  return {std::move(socket), port};
}

// Returns the port of a listener that is destroyed as this function returns.
int ClosedPort() { return ListenOnLoopback().port; }

}  // namespace lumotest
