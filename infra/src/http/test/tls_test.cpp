#include "tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "dial.h"
#include "env/environment.h"
#include "http/connection.h"
#include "testing/tls_pki.h"
#include "testing/tls_server.h"

namespace {

using namespace std::chrono_literals;
using lumotest::CertOptions;
using lumotest::TlsServer;
using lumotest::TlsServerOptions;

constexpr auto kWait = 5s;  // bound for every wait on a test server
constexpr std::string_view kBoth[] = {"h2", "http/1.1"};

// The process trusts one throwaway CA, set up before the first handshake
// loads the trust store; the empty directory keeps the host's roots out.
struct TrustedPki {
  lumotest::TestCa ca;
  lumotest::TempDir dir;
  TrustedPki() {
    env::Set("SSL_CERT_FILE", dir.Write("roots/ca.pem", ca.CertPem()));
    std::filesystem::create_directories(dir.path() / "no-roots");
    env::Set("SSL_CERT_DIR", (dir.path() / "no-roots").string());
  }
};

const TrustedPki& Pki() {
  static const TrustedPki pki;
  return pki;
}

TlsServerOptions ServerFor(const CertOptions& cert) {
  TlsServerOptions options;
  options.identity = Pki().ca.Issue(cert);
  return options;
}

CertOptions Localhost() {
  CertOptions cert;
  cert.dns_names = {"localhost"};
  return cert;
}

std::expected<http::ConnectionPtr, http::Error> Connect(
    int port, std::string_view host, std::span<const std::string_view> alpn = kBoth,
    std::chrono::milliseconds limit = http::kTlsHandshakeLimit, const char* address = "127.0.0.1") {
  Pki();
  auto tcp = http::DialTcp(address, std::to_string(port), kWait);
  if (!tcp) return std::unexpected(tcp.error());
  return http::StartTls(std::move(*tcp), host, alpn, limit);
}

std::string ReadExactly(http::Connection& connection, std::size_t size) {
  std::string out;
  char buffer[8192];
  while (out.size() < size) {
    auto n = connection.Read(std::span(buffer, std::min(sizeof buffer, size - out.size())));
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  return out;
}

std::string StreamReadExactly(lumotest::TlsStream& stream, std::size_t size) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (out.size() < size && !stream.Closed() && std::chrono::steady_clock::now() < until) {
    out += stream.Read(size - out.size(), 20ms);
  }
  return out;
}

struct VerifyCase {
  const char* name;
  CertOptions cert;
  std::string host;
  std::string error;  // empty: the handshake succeeds
  std::string sni;    // what the server sees on success
  bool foreign_ca = false;
};

TEST(TlsVerify, ChainAndNameChecks) {
  const auto days = [](long n) { return n * 86'400; };
  CertOptions ipv4;
  ipv4.ip_addresses = {"127.0.0.1"};
  CertOptions other_ip;
  other_ip.ip_addresses = {"10.0.0.1", "::2"};
  CertOptions other_names;
  other_names.dns_names = {"other.example", "www.other.example"};
  CertOptions wildcard;
  wildcard.dns_names = {"*.svc.example"};
  CertOptions common_name_only;
  common_name_only.common_name = "localhost";
  CertOptions expired = Localhost();
  expired.valid_from_seconds = -days(2);
  expired.valid_until_seconds = -days(1);
  CertOptions future = Localhost();
  future.valid_from_seconds = days(1);
  future.valid_until_seconds = days(2);
  const std::string verify = "tls: failed to verify certificate: x509: ";

  const VerifyCase cases[] = {
      {"dns san", Localhost(), "localhost", "", "localhost"},
      {"name is case-insensitive", Localhost(), "LocalHost", "", "LocalHost"},
      {"rooted name", Localhost(), "localhost.", "", "localhost"},
      {"ip san", ipv4, "127.0.0.1", "", ""},
      {"wildcard covers one label", wildcard, "rbac.svc.example", "", "rbac.svc.example"},
      {"wildcard not two labels", wildcard, "a.b.svc.example",
       verify + "certificate is valid for *.svc.example, not a.b.svc.example"},
      {"wrong name", other_names, "localhost",
       verify + "certificate is valid for other.example, www.other.example, not localhost"},
      {"ip literal without ip san", Localhost(), "127.0.0.1",
       verify + "cannot validate certificate for 127.0.0.1 because it doesn't contain any IP SANs"},
      {"other ip", other_ip, "127.0.0.1",
       verify + "certificate is valid for 10.0.0.1, ::2, not 127.0.0.1"},
      {"ip san does not serve a name", ipv4, "localhost",
       verify + "certificate is not valid for any names, but wanted to match localhost"},
      {"common name is ignored", common_name_only, "localhost",
       verify + "certificate is not valid for any names, but wanted to match localhost"},
      {"expired", expired, "localhost", verify + "certificate has expired or is not yet valid"},
      {"not yet valid", future, "localhost",
       verify + "certificate has expired or is not yet valid"},
      {"unknown authority", Localhost(), "localhost",
       verify + "certificate signed by unknown authority", "", true},
  };
  const lumotest::TestCa foreign("Someone Else's Root");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerOptions options = ServerFor(c.cert);
    if (c.foreign_ca) options.identity = foreign.Issue(c.cert);
    TlsServer server(options);
    auto connection = Connect(server.port(), c.host);
    if (c.error.empty()) {
      ASSERT_TRUE(connection) << connection.error().message;
      ASSERT_TRUE(server.WaitForHandshakes(1, kWait));
      EXPECT_EQ(server.Handshakes()[0].server_name, c.sni);
      EXPECT_EQ((*connection)->Tls()->server_name, c.sni);
    } else {
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error().message, c.error);
      ASSERT_TRUE(server.WaitForFinished(1, kWait));
      EXPECT_EQ(server.CompletedHandshakes(), 0);
    }
  }
}

TEST(TlsVerify, Ipv6LiteralAgainstIpSan) {
  CertOptions cert;
  cert.ip_addresses = {"::1"};
  TlsServerOptions options = ServerFor(cert);
  options.ipv6 = true;
  TlsServer server(options);
  auto connection = Connect(server.port(), "::1", kBoth, http::kTlsHandshakeLimit, "::1");
  if (!connection && connection.error().message.starts_with("dial")) {
    GTEST_SKIP() << "no IPv6 loopback: " << connection.error().message;
  }
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE(server.WaitForHandshakes(1, kWait));
  EXPECT_EQ(server.Handshakes()[0].server_name, "");
}

struct PeerCase {
  const char* name;
  std::optional<std::string> reply;
  std::chrono::milliseconds limit;
  std::string error;
};

TEST(TlsHandshake, PeersThatDoNotCompleteIt) {
  const PeerCase cases[] = {
      {"plain http answer", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n",
       http::kTlsHandshakeLimit, "tls: first record does not look like a TLS handshake"},
      {"closes at once", "", http::kTlsHandshakeLimit,
       "tls: handshake failed: connection closed by peer"},
      {"never answers", std::nullopt, 300ms, "tls: handshake timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lumotest::PlainPeer peer(c.reply);
    auto connection = Connect(peer.port(), "localhost", kBoth, c.limit);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message, c.error);
  }
}

struct AlpnCase {
  const char* name;
  std::vector<std::string> server;
  std::vector<std::string_view> client;
  std::string selected;
};

TEST(TlsHandshake, AlpnOutcomes) {
  const AlpnCase cases[] = {
      {"server picks h2", {"h2", "http/1.1"}, {"h2", "http/1.1"}, "h2"},
      {"server only speaks http/1.1", {"http/1.1"}, {"h2", "http/1.1"}, "http/1.1"},
      {"server's preference wins", {"http/1.1", "h2"}, {"h2", "http/1.1"}, "http/1.1"},
      {"server without alpn", {}, {"h2", "http/1.1"}, ""},
      {"no common protocol", {"h2"}, {"http/1.1"}, ""},
      {"client offers none", {"h2"}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServerOptions options = ServerFor(Localhost());
    options.alpn = c.server;
    TlsServer server(options);
    auto connection = Connect(server.port(), "localhost", c.client);
    ASSERT_TRUE(connection) << connection.error().message;
    EXPECT_EQ(http::NegotiatedProtocol(**connection), c.selected);
    EXPECT_EQ((*connection)->Tls()->alpn, c.selected);
    ASSERT_TRUE(server.WaitForHandshakes(1, kWait));
    EXPECT_EQ(server.Handshakes()[0].alpn, c.selected);
  }
}

TEST(TlsHandshake, StateNamesVersionAndCipher) {
  for (const bool tls12 : {false, true}) {
    SCOPED_TRACE(tls12 ? "TLS 1.2 server" : "default server");
    TlsServerOptions options = ServerFor(Localhost());
    options.tls12_only = tls12;
    TlsServer server(options);
    auto connection = Connect(server.port(), "localhost");
    ASSERT_TRUE(connection) << connection.error().message;
    const auto state = (*connection)->Tls();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state.get(), (*connection)->Tls().get()) << "one state per connection";
    EXPECT_EQ(state->version, tls12 ? "TLSv1.2" : "TLSv1.3");
    EXPECT_FALSE(state->cipher.empty());
    EXPECT_GE((*connection)->Fd(), 0);
  }
}

TEST(TlsHandshake, RejectsBadArgumentsBeforeSendingAnything) {
  struct Case {
    std::string host;
    std::vector<std::string_view> alpn;
    std::string error;
  };
  const std::string long_protocol(256, 'p');
  const Case cases[] = {
      {"", {"h2"}, "tls: invalid server name \"\""},
      {"bad name/with slash", {"h2"}, "tls: invalid server name \"bad name/with slash\""},
      {"fe80::1%eth0", {"h2"}, "tls: invalid server name \"fe80::1%eth0\""},
      {"localhost", {"h2", ""}, "tls: invalid ALPN protocol \"\""},
      {"localhost",
       {long_protocol},
       "tls: invalid ALPN protocol \"" + long_protocol.substr(0, 255) + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TlsServer server(ServerFor(Localhost()));
    auto connection = Connect(server.port(), c.host, c.alpn);
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message, c.error);
  }
}

TEST(TlsStream, CarriesBytesBothWays) {
  const std::string small = "ping";
  const std::string large = [] {
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    return bytes;
  }();
  for (const std::string* payload : {&small, &large}) {
    SCOPED_TRACE(payload->size());
    TlsServer server(ServerFor(Localhost()), [&](lumotest::TlsStream& stream) {
      const auto got = StreamReadExactly(stream, payload->size());
      stream.Write(got);
    });
    auto connection = Connect(server.port(), "localhost");
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE((*connection)->Write(*payload));
    EXPECT_TRUE(ReadExactly(**connection, payload->size()) == *payload);
  }
}

TEST(TlsStream, WaitReadableSeesBytesHeldAboveTheSocket) {
  std::promise<void> sent;
  std::promise<void> release;
  auto released = release.get_future().share();
  TlsServer server(ServerFor(Localhost()), [&](lumotest::TlsStream& stream) {
    // Two records in one burst: after the first is read, the second is in the
    // client's buffer, not in the socket.
    stream.Write("hello world");
    stream.Write("second");
    sent.set_value();
    released.wait_for(kWait);
  });
  auto connection = Connect(server.port(), "localhost");
  ASSERT_TRUE(connection) << connection.error().message;
  auto& c = **connection;
  ASSERT_EQ(sent.get_future().wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(c.WaitReadable(kWait));
  EXPECT_EQ(ReadExactly(c, 5), "hello");
  EXPECT_TRUE(c.WaitReadable(0ms)) << "rest of a decrypted record";
  EXPECT_EQ(ReadExactly(c, 6), " world");
  EXPECT_TRUE(c.WaitReadable(0ms)) << "a whole record in the read buffer";
  EXPECT_EQ(ReadExactly(c, 6), "second");
  EXPECT_FALSE(c.WaitReadable(0ms));
  release.set_value();
  ASSERT_TRUE(c.WaitReadable(kWait)) << "end of stream is readable";
  char byte;
  auto n = c.Read(std::span(&byte, 1));
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(*n, 0u);
}

TEST(TlsStream, SessionTicketsAreNotData) {
  std::promise<void> release;
  auto released = release.get_future().share();
  TlsServer server(ServerFor(Localhost()), [&](lumotest::TlsStream&) { released.wait_for(kWait); });
  auto connection = Connect(server.port(), "localhost");
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_EQ((*connection)->Tls()->version, "TLSv1.3");
  // The server's tickets arrive after the handshake; they must not make an
  // idle connection look readable.
  EXPECT_FALSE((*connection)->WaitReadable(200ms));
  release.set_value();
}

TEST(TlsStream, TlsInsideATlsTunnel) {
  TlsServer inner(ServerFor(Localhost()), [](lumotest::TlsStream& stream) {
    stream.Write("inner:" + StreamReadExactly(stream, 4));
  });
  CertOptions proxy_cert;
  proxy_cert.dns_names = {"proxy.test"};
  // The outer server relays its TLS stream to the inner server's port, as an
  // https proxy does after CONNECT.
  TlsServer outer(ServerFor(proxy_cert), [&](lumotest::TlsStream& stream) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(inner.port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return;
    }
    const auto until = std::chrono::steady_clock::now() + kWait;
    char buffer[16384];
    while (!stream.Closed() && std::chrono::steady_clock::now() < until) {
      const auto up = stream.Read(sizeof buffer, 5ms);
      if (!up.empty() && ::send(fd, up.data(), up.size(), MSG_NOSIGNAL) < 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 || !stream.Write(std::string_view(buffer, static_cast<std::size_t>(n)))) break;
      }
    }
    ::close(fd);
  });
  auto tunnel = Connect(outer.port(), "proxy.test", std::span<const std::string_view>());
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  auto connection =
      http::StartTls(std::move(*tunnel), "localhost", kBoth, http::kTlsHandshakeLimit);
  ASSERT_TRUE(connection) << connection.error().message;
  ASSERT_TRUE((*connection)->Write("ping"));
  EXPECT_EQ(ReadExactly(**connection, 10), "inner:ping");
  ASSERT_TRUE(inner.WaitForHandshakes(1, kWait));
  EXPECT_EQ(inner.Handshakes()[0].server_name, "localhost");
  EXPECT_EQ(outer.Handshakes()[0].server_name, "proxy.test");
}

TEST(TlsHandshake, ManyThreadsShareOneContext) {
  TlsServer server(ServerFor(Localhost()));
  constexpr int kThreads = 4;
  constexpr int kEach = 3;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (Connect(server.port(), "localhost")) ++ok;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  EXPECT_TRUE(server.WaitForHandshakes(kThreads * kEach, kWait));
}

}  // namespace
