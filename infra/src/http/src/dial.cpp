// TCP dialing: c-ares for names (bounded by the dial's time limit, reads
// /etc/hosts and /etc/resolv.conf itself, so a static binary needs no
// name-service modules), then a connect to each address in turn, each bounded
// by its share of the limit. Addresses are written out only for causes.
#include "dial.h"

#include <ares.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "ascii/ascii.h"
#include "env/environment.h"
#include "http/socket.h"
#include "http/url.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// Keep-alive probes on every connection, once idle this long and then this often.
constexpr std::chrono::seconds kKeepAlive{30};

std::optional<SocketAddress> NumericAddress(std::string_view host, std::uint16_t port) {
  SocketAddress address;
  std::string text(host);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return address;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  const std::size_t percent = text.find('%');
  if (inet_pton(AF_INET6, text.substr(0, percent).c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    address.length = sizeof(sockaddr_in6);
    return address;
  }
  return std::nullopt;
}

// The interface index of an IPv6 literal's zone ("fe80::1%eth0", "fe80::1%2");
// 0 without a zone, nullopt for a zone that names no interface.
std::optional<std::uint32_t> ZoneIndex(std::string_view host) {
  const std::size_t percent = host.find('%');
  if (percent == std::string_view::npos) return 0;
  const std::string zone(host.substr(percent + 1));
  if (zone.empty()) return std::nullopt;
  if (const unsigned index = if_nametoindex(zone.c_str()); index != 0) return index;
  std::uint32_t number = 0;
  for (const char c : zone) {
    if (!ascii::IsDigit(c) || number > 100'000'000) return std::nullopt;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return number;
}

struct Lookup {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<SocketAddress> addresses;
};

void OnAddresses(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  if (status != ARES_SUCCESS || result == nullptr) {
    if (result != nullptr) ares_freeaddrinfo(result);
    return;
  }
  for (ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
    if (node->ai_family != AF_INET && node->ai_family != AF_INET6) continue;
    SocketAddress address;
    std::memcpy(&address.storage, node->ai_addr, node->ai_addrlen);
    address.length = node->ai_addrlen;
    lookup->addresses.push_back(address);
  }
  ares_freeaddrinfo(result);
}

// The sockets c-ares wants watched, kept up to date by its socket-state
// callback. poll() takes any descriptor number, where an fd_set stops at
// FD_SETSIZE (1024): a process holding that many descriptors must still resolve.
using Watched = std::vector<pollfd>;

void OnSocketState(void* data, ares_socket_t fd, int readable, int writable) {
  auto& watched = *static_cast<Watched*>(data);
  const auto found =
      std::find_if(watched.begin(), watched.end(), [fd](const pollfd& p) { return p.fd == fd; });
  const short events = static_cast<short>((readable ? POLLIN : 0) | (writable ? POLLOUT : 0));
  if (events == 0) {
    if (found != watched.end()) watched.erase(found);
  } else if (found == watched.end()) {
    watched.push_back({fd, events, 0});
  } else {
    found->events = events;
  }
}

struct ChannelDeleter {
  void operator()(ares_channel channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<std::remove_pointer_t<ares_channel>, ChannelDeleter>;

std::expected<std::vector<SocketAddress>, Error> Resolve(std::string_view host, std::uint16_t port,
                                                         Clock::time_point deadline) {
  static std::once_flag library_once;
  std::call_once(library_once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  const std::string name(host);
  const auto fail = [&](std::string_view why) {
    return std::unexpected(Error{"dial tcp: lookup " + name + ": " + std::string(why)});
  };

  // Both outlive the channel: destroying it still reports to them.
  Watched watched;
  Lookup lookup;
  ares_options options{};
  options.sock_state_cb = OnSocketState;
  options.sock_state_cb_data = &watched;
  ares_channel raw = nullptr;
  int status;
  {
    // The channel reads resolver settings from the environment and /etc.
    auto lock = env::ReadLock();
    status = ares_init_options(&raw, &options, ARES_OPT_SOCK_STATE_CB);
  }
  if (status != ARES_SUCCESS) return fail(ares_strerror(status));
  Channel channel(raw);

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string service = std::to_string(port);
  ares_getaddrinfo(channel.get(), name.c_str(), service.c_str(), &hints, OnAddresses, &lookup);
  while (!lookup.done) {
    const auto now = Clock::now();
    if (now >= deadline) return fail("i/o timeout");
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    timeval max{static_cast<time_t>(wait.count() / 1000),
                static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    timeval tv{};
    const timeval* next = ares_timeout(channel.get(), &max, &tv);
    const int timeout_ms = static_cast<int>(next->tv_sec * 1000 + next->tv_usec / 1000) + 1;
    // A copy: processing opens and closes sockets, which edits the watched list.
    std::vector<pollfd> polls = watched;
    ::poll(polls.data(), polls.size(), timeout_ms);
    for (const pollfd& p : polls) {
      ares_process_fd(channel.get(),
                      (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
    if (polls.empty()) ares_process_fd(channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  if (lookup.status != ARES_SUCCESS || lookup.addresses.empty()) {
    const bool missing = lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENODATA ||
                         lookup.status == ARES_SUCCESS;
    return fail(missing ? "no such host" : ares_strerror(lookup.status));
  }
  return lookup.addresses;
}

// A send timeout this short would make a write stalled by its peer wake up
// too often; it is cleared once connected.
constexpr auto kShortestKeptTimeout = std::chrono::seconds(1);

// The kernel's timers for long timeouts are coarse: one fires up to an
// eighth of its length late (a timer wheel's slack), plus a tick. The send
// timeout that bounds a blocking connect is set that much short of the
// deadline; the rest is waited for with poll, whose timer is precise.
std::chrono::microseconds TimerWheelSafe(std::chrono::microseconds left) {
  constexpr std::chrono::microseconds kTick{10'000};  // the longest tick (100 Hz)
  return std::max(std::chrono::microseconds(1), left - left / 8 - kTick);
}

// Waits with poll, to the deadline's millisecond, for a connect that goes on
// in the kernel; the connect's own result once it ends.
std::expected<void, std::string> AwaitConnect(const Socket& socket, Clock::time_point deadline) {
  pollfd p{socket.fd(), POLLOUT, 0};
  for (;;) {
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (wait <= 0) return std::unexpected(std::string("i/o timeout"));
    const int ready = ::poll(&p, 1, static_cast<int>(wait));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return std::unexpected("poll: " + ErrnoText(errno));
  }
  int error = 0;
  socklen_t length = sizeof error;
  ::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &length);
  if (error != 0) return std::unexpected("connect: " + ErrnoText(error));
  return {};
}

// One connect attempt, bounded by deadline, on a blocking socket. A
// connection that comes at once costs the socket, its send timeout and the
// connect: the kernel bounds a blocking connect by the send timeout, which is
// set short of the deadline (TimerWheelSafe); should it run out, or a signal
// cut the connect short, poll waits out the rest precisely. The timeout stays
// on the socket (cleared when short), which stays blocking: writes wait again
// when it expires (socket.cpp checks that in debug builds).
std::expected<Socket, std::string> ConnectTo(const SocketAddress& address,
                                             Clock::time_point deadline) {
  const auto* target = reinterpret_cast<const sockaddr*>(&address.storage);
  const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0) return std::unexpected(std::string("i/o timeout"));
  Socket socket(::socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::unexpected("socket: " + ErrnoText(errno));
  const auto bound = TimerWheelSafe(left);
  const timeval limit{static_cast<time_t>(bound.count() / 1'000'000),
                      static_cast<suseconds_t>(bound.count() % 1'000'000)};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (::connect(socket.fd(), target, address.length) != 0) {
    // EINPROGRESS: the send timeout ran out and the connect goes on.
    if (errno != EINPROGRESS && errno != EINTR)
      return std::unexpected("connect: " + ErrnoText(errno));
    if (auto connected = AwaitConnect(socket, deadline); !connected) {
      return std::unexpected(connected.error());
    }
  }
  if (left < kShortestKeptTimeout) {
    const timeval none{};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  }
  return socket;
}

}  // namespace

std::expected<ConnectionPtr, Error> DialTcp(std::string_view host, std::string_view port,
                                            std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  const std::string target = JoinHostPort(host, port);
  int number = 0;
  for (char c : port) {
    if (!ascii::IsDigit(c) || (number = number * 10 + (c - '0')) > 65535) {
      return std::unexpected(Error{"dial tcp " + target + ": invalid port"});
    }
  }
  if (port.empty()) return std::unexpected(Error{"dial tcp " + target + ": missing port"});
  const auto port_number = static_cast<std::uint16_t>(number);

  std::vector<SocketAddress> addresses;
  if (auto numeric = NumericAddress(host, port_number)) {
    if (numeric->storage.ss_family == AF_INET6) {
      const auto zone = ZoneIndex(host);
      if (!zone) {
        return std::unexpected(Error{"dial tcp " + target + ": unknown network interface " +
                                     std::string(host.substr(host.find('%') + 1))});
      }
      reinterpret_cast<sockaddr_in6*>(&numeric->storage)->sin6_scope_id = *zone;
    }
    addresses.push_back(*numeric);
  } else if (host.find_first_of(":%") != std::string_view::npos) {
    // Neither a literal nor a name: never a question for the resolver.
    return std::unexpected(Error{"dial tcp: address " + std::string(host) + ":" +
                                 std::string(port) + ": not an IP address or a host name"});
  } else if (host == "localhost") {
    // Loopback by definition; no resolver, hosts file or network needed.
    addresses.push_back(*NumericAddress("127.0.0.1", port_number));
    addresses.push_back(*NumericAddress("::1", port_number));
  } else {
    auto resolved = Resolve(host, port_number, deadline);
    if (!resolved) return std::unexpected(resolved.error());
    addresses = std::move(*resolved);
  }

  std::string first_error;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    // Later addresses keep a share of the time, so one black hole cannot eat it all.
    const auto now = Clock::now();
    const auto share = (deadline - now) / static_cast<long>(addresses.size() - i);
    const auto attempt_deadline =
        i + 1 == addresses.size()
            ? deadline
            : std::min(deadline, now + std::max(share, std::chrono::steady_clock::duration(
                                                           std::chrono::seconds(2))));
    auto socket = ConnectTo(addresses[i], attempt_deadline);
    if (socket) return WrapSocket(std::move(*socket), addresses[i], kKeepAlive);
    if (first_error.empty()) {
      first_error = "dial tcp " + AddressText(addresses[i]) + ": " + socket.error();
    }
  }
  return std::unexpected(Error{first_error});
}

}  // namespace http
