#include "http/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ascii/ascii.h"
#include "ascii/debug_check.h"
#include "http/no_io_mutex.h"

namespace http {
namespace {

// The local address of fd and the remote one, as causes show them; the local
// one is asked for only when a cause needs it.
std::string Endpoints(int fd, const SocketAddress& remote) {
  SocketAddress local;
  local.length = sizeof local.storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local.storage), &local.length);
  return "tcp " + AddressText(local) + "->" + AddressText(remote);
}

// No delay for small writes, and keep-alive probes every period once idle
// that long.
void TuneSocket(int fd, std::chrono::seconds period) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int seconds = static_cast<int>(period.count());
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

class TcpConnection final : public Connection {
 public:
  TcpConnection(Socket socket, const SocketAddress& remote, std::chrono::seconds keep_alive)
      : socket_(std::move(socket)), remote_(remote), keep_alive_(keep_alive) {}

  std::expected<std::size_t, Error> Read(std::span<char> out) override {
    CheckNoIoLockHeld();
    for (;;) {
      const ssize_t n = ::recv(socket_.fd(), out.data(), out.size(), 0);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      const int error = errno;
      failed_ = true;
      return std::unexpected(
          Error{"read " + Endpoints(socket_.fd(), remote_) + ": read: " + ErrnoText(error)});
    }
  }

  std::expected<void, Error> Write(std::string_view data) override {
    CheckNoIoLockHeld();
    const std::size_t size = data.size();
    while (!data.empty()) {
      const ssize_t n = ::send(socket_.fd(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        // EAGAIN: the send timeout left from the connect (dial.cpp, ConnectTo)
        // ran out; wait on. That holds only for a blocking socket: one left
        // non-blocking would spin here.
        const int error = errno;
        LUMO_DCHECK((error != EAGAIN && error != EWOULDBLOCK) ||
                    (::fcntl(socket_.fd(), F_GETFL) & O_NONBLOCK) == 0);
        if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
        failed_ = true;
        return std::unexpected(
            Error{"write " + Endpoints(socket_.fd(), remote_) + ": write: " + ErrnoText(error),
                  data.size() == size ? ErrorKind::kNotSent : ErrorKind::kOther});
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      written_ += static_cast<std::uint64_t>(n);
      // Options a fresh connection's first segment does not need: it leaves
      // at once whatever Nagle says, and idle probes begin only after
      // keep_alive_. Set now, the first request goes out sooner.
      if (keep_alive_.count() > 0) TuneSocket(socket_.fd(), std::exchange(keep_alive_, {}));
    }
    return {};
  }

  bool WaitReadable(std::chrono::milliseconds timeout) override {
    return socket_.WaitReadable(timeout);
  }

  std::uint64_t WrittenBytes() const override { return written_; }

  // Proof that the peer took in none of the bytes written since mark, from
  // the kernel's count of unacknowledged bytes. It holds only after a clean
  // end of stream: the peer's FIN came (CLOSE_WAIT) and no reset since, and
  // no read or write here ever failed. A reset makes the count meaningless:
  // the peer may have read bytes it never acknowledged, and a reset that
  // another caller's write consumed leaves the next read a plain 0.
  bool NoneAcknowledgedSince(std::uint64_t mark) const override {
    if (failed_ || written_ <= mark) return false;
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket_.fd(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < sizeof info.tcpi_state || info.tcpi_state != TCP_CLOSE_WAIT) {
      return false;
    }
    int unacknowledged = 0;
    if (::ioctl(socket_.fd(), SIOCOUTQ, &unacknowledged) != 0) return false;
    return static_cast<std::uint64_t>(unacknowledged) >= written_ - mark;
  }

  int Fd() const override { return socket_.fd(); }

 private:
  Socket socket_;
  SocketAddress remote_;             // the peer's address, known before connecting
  std::chrono::seconds keep_alive_;  // still to be set up, after the first write
  std::uint64_t written_ = 0;
  bool failed_ = false;  // a read or write failed: a reset may have come
};

}  // namespace

std::string AddressText(const SocketAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.storage.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
  return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

std::string ErrnoText(int code) {
  std::string text = std::strerror(code);
  if (!text.empty()) text[0] = ascii::ToLower(text[0]);
  return text;
}

bool Socket::WaitReadable(std::chrono::milliseconds timeout) const {
  CheckNoIoLockHeld();
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready >= 0) return ready > 0;
    if (errno != EINTR) return true;  // let the next read report the failure
  }
}

Socket::~Socket() {
  if (fd_ >= 0) {
    CheckNoIoLockHeld();
    ::close(fd_);
  }
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      CheckNoIoLockHeld();
      ::close(fd_);
    }
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ConnectionPtr WrapSocket(Socket socket, const SocketAddress& remote,
                         std::chrono::seconds keep_alive) {
  return std::make_unique<TcpConnection>(std::move(socket), remote, keep_alive);
}

ConnectionPtr WrapSocket(Socket socket) {
  // The peer is asked now: once the connection is reset, the socket no longer knows it.
  SocketAddress remote;
  remote.length = sizeof remote.storage;
  if (::getpeername(socket.fd(), reinterpret_cast<sockaddr*>(&remote.storage), &remote.length) !=
      0) {
    remote = SocketAddress{};
  }
  return WrapSocket(std::move(socket), remote);
}

}  // namespace http
