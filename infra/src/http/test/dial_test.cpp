// DialTcp in a network of its own, where a fake name server on 127.0.0.1:53
// answers every lookup: names resolve and connect, unknown names and refused
// connections fail with their causes, a name server that never answers costs
// no more than the dial's limit, and resolution still works in a process that
// already holds more descriptors than an fd_set can describe. A dialed
// connection keeps alive, and tells whether its peer took in what was written.
#include "dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <regex>
#include <span>
#include <vector>

#include "http/connection.h"
#include "http/no_io_mutex.h"
#include "http/socket.h"
#include "testing/fake_name_server.h"
#include "testing/isolated_network.h"

namespace {

using namespace std::chrono_literals;
using lumotest::ExpectPassesInIsolatedNetwork;
using lumotest::FakeNameServer;

const std::vector<lumotest::NameRecord> kRecords = {{"*.test", "127.0.0.1"}, {"v6.example", "::1"}};

// A TCP socket listening on a loopback address (or, unlistened, a port that refuses).
struct Listener {
  explicit Listener(bool ipv6, bool listening = true)
      : socket(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage storage{};
    socklen_t length = ipv6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (ipv6) {
      reinterpret_cast<sockaddr_in6*>(&storage)->sin6_family = AF_INET6;
      reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr = in6addr_loopback;
    } else {
      reinterpret_cast<sockaddr_in*>(&storage)->sin_family = AF_INET;
      reinterpret_cast<sockaddr_in*>(&storage)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    auto* address = reinterpret_cast<sockaddr*>(&storage);
    EXPECT_EQ(::bind(socket.fd(), address, length), 0);
    if (listening) {
      EXPECT_EQ(::listen(socket.fd(), 16), 0);
    }
    ::getsockname(socket.fd(), address, &length);
    port = std::to_string(ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port));
  }
  http::Socket socket;
  std::string port;
};

// "connected to 127.0.0.1:PORT" for a connection, the cause for a failure,
// with the port number written as PORT.
std::string Outcome(const std::expected<http::ConnectionPtr, http::Error>& dialed,
                    const std::string& port) {
  std::string text;
  if (!dialed) {
    text = dialed.error().message;
  } else {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    ::getpeername((*dialed)->Fd(), reinterpret_cast<sockaddr*>(&peer), &length);
    char address[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
      inet_ntop(AF_INET6, &v6->sin6_addr, address, sizeof address);
      text = "connected to [" + std::string(address) + "]:" + std::to_string(ntohs(v6->sin6_port));
    } else {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
      inet_ntop(AF_INET, &v4->sin_addr, address, sizeof address);
      text = "connected to " + std::string(address) + ":" + std::to_string(ntohs(v4->sin_port));
    }
  }
  return std::regex_replace(text, std::regex(":" + port + "\\b"), ":PORT");
}

TEST(DialTest, NamesResolveThroughTheNameServerAndFailuresNameTheirCause) {
  ExpectPassesInIsolatedNetwork([]() -> std::expected<void, std::string> {
    FakeNameServer names({.records = kRecords});
    const Listener v4(false), v6(true), refusing(false, /*listening=*/false);
    struct Case {
      std::string name;
      std::string host;
      const Listener& target;
      std::string expected;
    };
    const std::vector<Case> cases = {
        {"a name the server knows", "h1.test", v4, "connected to 127.0.0.1:PORT"},
        {"a name with an IPv6 address only", "v6.example", v6, "connected to [::1]:PORT"},
        {"a name nobody knows", "nosuch.example", v4,
         "dial tcp: lookup nosuch.example: no such host"},
        {"a resolved address that refuses", "h2.test", refusing,
         "dial tcp 127.0.0.1:PORT: connect: connection refused"},
        {"an IPv6 literal", "::1", v6, "connected to [::1]:PORT"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(Outcome(http::DialTcp(c.host, c.target.port, 5s), c.target.port), c.expected)
          << c.name;
    }
    EXPECT_GE(names.QueryCount(), 3) << "the names went to the fake server";
    return {};
  });
}

// Literals are dialed as they are, zone and all, and a host that is neither a
// literal nor a name fails at once: none of them is a question for the resolver.
TEST(DialTest, LiteralsAndMalformedHostsNeverReachTheNameServer) {
  ExpectPassesInIsolatedNetwork([]() -> std::expected<void, std::string> {
    FakeNameServer names({.records = kRecords});
    const Listener v4(false), v6(true);
    struct Case {
      std::string host;
      const Listener& target;
      std::string expected;
    };
    const std::vector<Case> cases = {
        {"::1%lo", v6, "connected to [::1]:PORT"},
        {"::1%1", v6, "connected to [::1]:PORT"},  // lo is the first interface
        {"127.0.0.1", v4, "connected to 127.0.0.1:PORT"},
        {"fe80::1%nosuch0", v6,
         "dial tcp [fe80::1%nosuch0]:PORT: unknown network interface nosuch0"},
        {"127.0.0.1:notaport", v4,
         "dial tcp: address 127.0.0.1:notaport:PORT: not an IP address or a host name"},
        {"h1.test%lo", v4, "dial tcp: address h1.test%lo:PORT: not an IP address or a host name"},
    };
    for (const Case& c : cases) {
      EXPECT_EQ(Outcome(http::DialTcp(c.host, c.target.port, 5s), c.target.port), c.expected)
          << c.host;
    }
    EXPECT_EQ(names.QueryCount(), 0);
    return {};
  });
}

int SocketOption(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, name, &value, &length);
  return value;
}

// Every dialed connection sends without delay and probes the peer every 30
// seconds once idle that long, from its first write on.
TEST(DialTest, ADialedConnectionKeepsAliveAndSendsWithoutDelay) {
  const Listener v4(false);
  auto dialed = http::DialTcp("127.0.0.1", v4.port, 5s);
  ASSERT_TRUE(dialed) << dialed.error().message;
  ASSERT_TRUE((*dialed)->Write("GET / HTTP/1.1\r\n\r\n"));
  const int fd = (*dialed)->Fd();
  EXPECT_NE(SocketOption(fd, IPPROTO_TCP, TCP_NODELAY), 0);
  EXPECT_NE(SocketOption(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(SocketOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 30);
}

// After the peer ends the connection, the connection claims that the peer
// took in none of what was written since a mark only on proof. A peer that
// read it acknowledged it; a peer that had closed before it arrived answers it
// with a reset, and after a reset nothing is proof (a peer that read a
// request and then reset looks the same).
TEST(DialTest, TellsWhetherThePeerTookWhatWasWrittenBeforeItClosed) {
  const Listener v4(false);
  for (const bool peer_reads_first : {true, false}) {
    SCOPED_TRACE(peer_reads_first ? "read, then closed" : "closed, then written to");
    auto dialed = http::DialTcp("127.0.0.1", v4.port, 5s);
    ASSERT_TRUE(dialed) << dialed.error().message;
    http::Connection& connection = **dialed;
    http::Socket accepted(::accept(v4.socket.fd(), nullptr, nullptr));
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(connection.Write("hello"));
    char in[16];
    ASSERT_EQ(::read(accepted.fd(), in, sizeof in), 5);
    const std::uint64_t mark = connection.WrittenBytes();
    if (!peer_reads_first) {
      accepted = http::Socket();
      ASSERT_TRUE(connection.WaitReadable(5s)) << "the close arrived";
    }
    ASSERT_TRUE(connection.Write("request"));
    if (peer_reads_first) {
      ASSERT_EQ(::read(accepted.fd(), in, sizeof in), 7);
      accepted = http::Socket();
    }
    auto n = connection.Read(std::span(in));
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 0u) << "end of stream";
    EXPECT_FALSE(connection.NoneAcknowledgedSince(mark));
    EXPECT_FALSE(connection.NoneAcknowledgedSince(connection.WrittenBytes()))
        << "nothing written since";
  }
}

TEST(DialTest, ANameServerThatNeverAnswersCostsTheDialsLimit) {
  ExpectPassesInIsolatedNetwork(
      []() -> std::expected<void, std::string> {
        FakeNameServer names({.records = kRecords, .silent = true});
        const Listener v4(false);
        // The resolver's own retries would take many seconds; the dial's limit
        // ends it first, to within a few milliseconds (a limit of seconds, where
        // the kernel's long timers would come late).
        const auto limit = 2300ms;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Outcome(http::DialTcp("h1.test", v4.port, limit), v4.port),
                  "dial tcp: lookup h1.test: i/o timeout");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, limit);
        EXPECT_LE(took, limit + 50ms);
        EXPECT_GE(names.QueryCount(), 1) << "the lookup went to the name server";
        return {};
      },
      /*limit=*/30s);
}

// An fd_set describes descriptors 0 to 1023 only; the resolver's socket is
// numbered past that here.
TEST(DialTest, ResolvesInAProcessHoldingMoreDescriptorsThanAnFdSetHolds) {
  ExpectPassesInIsolatedNetwork([]() -> std::expected<void, std::string> {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 4096;
    limit.rlim_max = std::max<rlim_t>(limit.rlim_max, 4096);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return std::unexpected(std::string("setrlimit RLIMIT_NOFILE 4096: ") + std::strerror(errno));
    }
    std::vector<http::Socket> held;
    for (int i = 0; i < 1100; ++i) {
      held.emplace_back(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (!held.back()) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    }
    EXPECT_GE(held.back().fd(), FD_SETSIZE);
    FakeNameServer names({.records = kRecords});
    const Listener v4(false);
    EXPECT_EQ(Outcome(http::DialTcp("h1.test", v4.port, 5s), v4.port),
              "connected to 127.0.0.1:PORT");
    return {};
  });
}

}  // namespace

#ifndef NDEBUG
// The pool's lock rule, as debug builds hold it: a socket is never closed
// (nor read, written or waited on) by a thread that holds the pool's lock.
TEST(NoIoMutexDeathTest, ACloseUnderThePoolsLockStops) {
  EXPECT_DEATH(
      {
        http::NoIoMutex mutex;
        std::lock_guard lock(mutex);
        http::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      },
      "debug check failed");
  http::NoIoMutex mutex;
  { std::lock_guard lock(mutex); }
  http::Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_FALSE(http::NoIoMutex::HeldHere());
}
#endif
