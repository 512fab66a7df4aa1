#include "tls.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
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
#include "tls_session_cache.h"

namespace {

using namespace std::chrono_literals;
using lumotest::CertOptions;
using lumotest::TlsServer;
using lumotest::TlsServerOptions;

constexpr auto kWait = 5s;  // bound for every wait on a test server
constexpr std::string_view kBoth[] = {"h2", "http/1.1"};

// The library as the client sets it up (no config, no error strings, no
// tables of every cipher and digest), before the test authorities' key
// generation would load its defaults: the tests see only what the client
// sets up, so a handshake that needs more than that fails here.
struct ClientLibrary {
  ClientLibrary() {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_LOAD_SSL_STRINGS |
                         OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                         OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                     nullptr);
  }
};

// The process trusts two throwaway roots (P-256 and RSA), set up before the
// first handshake loads the trust store; the empty directory keeps the host's
// roots out. The client context is set up before any test server's.
struct TrustedPki {
  ClientLibrary library;
  lumotest::TestCa ca;
  lumotest::TestCa rsa_ca{"Lumo Test RSA Root", {.key = lumotest::KeyKind::kRsa2048}};
  lumotest::TempDir dir;
  TrustedPki() {
    env::Set("SSL_CERT_FILE", dir.Write("roots/ca.pem", ca.CertPem() + rsa_ca.CertPem()));
    std::filesystem::create_directories(dir.path() / "no-roots");
    env::Set("SSL_CERT_DIR", (dir.path() / "no-roots").string());
    const auto prepared = http::PrepareTls();
    EXPECT_TRUE(prepared) << prepared.error().message;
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
    std::chrono::milliseconds limit = http::kTlsHandshakeLimit, const char* address = "127.0.0.1",
    http::TlsResumption resumption = {}) {
  Pki();
  auto tcp = http::DialTcp(address, std::to_string(port), kWait);
  if (!tcp) return std::unexpected(tcp.error());
  return http::StartTls(std::move(*tcp), host, alpn, limit, std::move(resumption));
}

// The origin a connection to host on port is filed under.
http::SharedPoolKey Origin(std::string_view host, int port) {
  return std::make_shared<const http::PoolKey>(
      http::PoolKey{"https", std::string(host), std::to_string(port), ""});
}

// Connects with resumption from cache and lets the tickets that follow the
// handshake arrive (they come after it, with the first read).
std::expected<http::ConnectionPtr, http::Error> ConnectResuming(
    const std::shared_ptr<http::TlsSessionCache>& cache, int port,
    std::string_view host = "localhost") {
  auto connection = Connect(port, host, kBoth, http::kTlsHandshakeLimit, "127.0.0.1",
                            {cache, Origin(host, port)});
  if (connection) (*connection)->WaitReadable(100ms);
  return connection;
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

// The handshake runs with the client's library context as the thread's
// default; whatever the thread does next with the default context (this
// file's test authorities, a caller's own crypto) finds it as it was.
TEST(TlsHandshake, LeavesTheThreadsDefaultLibraryContextAsItWas) {
  const lumotest::TestCa foreign("Someone Else's Root");
  TlsServerOptions unknown_root;
  unknown_root.identity = foreign.Issue(Localhost());
  const std::pair<TlsServerOptions, bool> servers[] = {{ServerFor(Localhost()), true},
                                                       {unknown_root, false}};
  for (const auto& [options, verifies] : servers) {
    SCOPED_TRACE(verifies ? "verified" : "unknown root");
    OSSL_LIB_CTX* const before = OSSL_LIB_CTX_set0_default(nullptr);
    TlsServer server(options);
    const auto connection = Connect(server.port(), "localhost");
    EXPECT_EQ(connection.has_value(), verifies);
    EXPECT_EQ(OSSL_LIB_CTX_set0_default(nullptr), before);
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

// ---- What the client sets up and offers ------------------------------------

// What the client offered before its library set-up was cut down to what a
// handshake uses; a missing algorithm would drop a suite, group or signature
// algorithm from these lists.
const std::vector<int> kVersions = {0x0304, 0x0303};
const std::vector<int> kCipherSuites = {
    0x1302, 0x1303, 0x1301, 0xc02c, 0xc030, 0x009f, 0xcca9, 0xcca8, 0xccaa, 0xc02b, 0xc02f,
    0x009e, 0xc024, 0xc028, 0x006b, 0xc023, 0xc027, 0x0067, 0xc00a, 0xc014, 0x0039, 0xc009,
    0xc013, 0x0033, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff};
const std::vector<int> kGroups = {0x001d, 0x0017, 0x001e, 0x0019, 0x0018,
                                  0x0100, 0x0101, 0x0102, 0x0103, 0x0104};
const std::vector<int> kSignatureAlgorithms = {
    0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x0809, 0x080a, 0x080b, 0x0804, 0x0805,
    0x0806, 0x0401, 0x0501, 0x0601, 0x0303, 0x0301, 0x0302, 0x0402, 0x0502, 0x0602};

TEST(TlsHandshake, ClientHelloOffersWhatItAlwaysDid) {
  TlsServerOptions options = ServerFor(Localhost());
  options.max_early_data = 16384;  // tickets that would allow early data
  TlsServer server(options);
  const auto cache = std::make_shared<http::TlsSessionCache>();
  for (const bool resuming : {false, true}) {
    SCOPED_TRACE(resuming ? "resuming" : "full handshake");
    auto connection = ConnectResuming(cache, server.port());
    ASSERT_TRUE(connection) << connection.error().message;
    EXPECT_EQ((*connection)->Tls()->resumed, resuming);
    ASSERT_TRUE(server.WaitForHandshakes(resuming ? 2 : 1, kWait));
    const auto hello = server.Handshakes().back().hello;
    EXPECT_EQ(hello.versions, kVersions);
    EXPECT_EQ(hello.cipher_suites, kCipherSuites);
    EXPECT_EQ(hello.groups, kGroups);
    EXPECT_EQ(hello.signature_algorithms, kSignatureAlgorithms);
    EXPECT_EQ(hello.pre_shared_key, resuming);
    EXPECT_FALSE(hello.early_data) << "a request sent as early data could be replayed";
  }
}

// Leaves of every kind public servers use, each under an intermediate, over
// TLS 1.3 and over TLS 1.2 with each AEAD suite for its key and a CBC one.
TEST(TlsHandshake, WorksWithEveryCommonKeyAndSuite) {
  using lumotest::KeyKind;
  struct Chain {
    const char* name;
    KeyKind leaf;
    KeyKind intermediate;
    bool rsa_root;
  };
  const Chain chains[] = {
      {"RSA-2048", KeyKind::kRsa2048, KeyKind::kRsa2048, true},
      {"RSA-4096", KeyKind::kRsa4096, KeyKind::kRsa2048, true},
      {"P-256", KeyKind::kP256, KeyKind::kP256, false},
      {"P-384", KeyKind::kP384, KeyKind::kP384, false},
      {"Ed25519", KeyKind::kEd25519, KeyKind::kEd25519, false},
      {"Ed448", KeyKind::kEd448, KeyKind::kEd448, false},
  };
  for (const auto& chain : chains) {
    SCOPED_TRACE(chain.name);
    const auto& root = chain.rsa_root ? Pki().rsa_ca : Pki().ca;
    const auto intermediate =
        root.Intermediate("Lumo Test Intermediate", {.key = chain.intermediate});
    CertOptions cert = Localhost();
    cert.key = chain.leaf;
    const auto identity = intermediate.Issue(cert);
    const bool rsa = chain.leaf == KeyKind::kRsa2048 || chain.leaf == KeyKind::kRsa4096;
    const std::string kx = rsa ? "ECDHE-RSA-" : "ECDHE-ECDSA-";
    const std::pair<std::string, std::string> suites[] = {
        {"", "TLSv1.3"},
        {kx + "AES128-GCM-SHA256", "TLSv1.2"},
        {kx + "AES256-GCM-SHA384", "TLSv1.2"},
        {kx + "CHACHA20-POLY1305", "TLSv1.2"},
        {kx + "AES128-SHA256", "TLSv1.2"},
    };
    for (const auto& [suite, version] : suites) {
      SCOPED_TRACE(suite.empty() ? version : suite);
      TlsServerOptions options;
      options.identity = identity;
      options.chain_pem = intermediate.CertPem();
      options.tls12_only = !suite.empty();
      options.tls12_ciphers = suite;
      TlsServer server(options);
      auto connection = Connect(server.port(), "localhost");
      ASSERT_TRUE(connection) << connection.error().message;
      EXPECT_EQ((*connection)->Tls()->version, version);
      if (!suite.empty()) {
        EXPECT_EQ((*connection)->Tls()->cipher, suite);
      }
    }
  }
}

// ---- Resumption ------------------------------------------------------------

TEST(TlsResumption, ResumesEachTicketOnceAndOnlyForItsOrigin) {
  TlsServer server(ServerFor(Localhost()));
  const auto cache = std::make_shared<http::TlsSessionCache>();
  auto first = ConnectResuming(cache, server.port());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE((*first)->Tls()->resumed);
  const auto origin = Origin("localhost", server.port());
  const std::size_t tickets = cache->Count(*origin);
  ASSERT_GE(tickets, 1u) << "the server's tickets are kept";
  // Each reconnect resumes with one ticket and is given new ones.
  for (int i = 0; i < 5; ++i) {
    auto again = Connect(server.port(), "localhost", kBoth, http::kTlsHandshakeLimit, "127.0.0.1",
                         {cache, origin});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_TRUE((*again)->Tls()->resumed);
    EXPECT_EQ(cache->Count(*origin), tickets - 1) << "the ticket was used up";
    (*again)->WaitReadable(100ms);
  }
  // Another name for the same server and port is another origin.
  CertOptions both = Localhost();
  both.ip_addresses = {"127.0.0.1"};
  server.Replace(ServerFor(both));
  for (const std::string host : {"127.0.0.1", "LOCALHOST"}) {
    SCOPED_TRACE(host);
    auto other = ConnectResuming(cache, server.port(), host);
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_FALSE((*other)->Tls()->resumed);
    EXPECT_FALSE(server.Handshakes().back().hello.pre_shared_key) << "no ticket offered";
  }
  EXPECT_EQ(server.ResumedHandshakes(), 5);
}

TEST(TlsResumption, NoTicketsFromATls12Session) {
  TlsServerOptions options = ServerFor(Localhost());
  options.tls12_only = true;
  TlsServer server(options);
  const auto cache = std::make_shared<http::TlsSessionCache>();
  for (int i = 0; i < 2; ++i) {
    auto connection = ConnectResuming(cache, server.port());
    ASSERT_TRUE(connection) << connection.error().message;
    EXPECT_FALSE((*connection)->Tls()->resumed);
  }
  EXPECT_EQ(cache->Count(*Origin("localhost", server.port())), 0u);
}

TEST(TlsSessionCache, HandsOutTheNewestTicketOnceUntilItExpires) {
  TlsServerOptions options = ServerFor(Localhost());
  TlsServer server(options);
  const auto source = std::make_shared<http::TlsSessionCache>();
  auto connection = ConnectResuming(source, server.port());
  ASSERT_TRUE(connection) << connection.error().message;
  const auto origin = Origin("localhost", server.port());
  ASSERT_GE(source->Count(*origin), 2u) << "the server sends two tickets";
  auto newer = source->Take(*origin, "localhost");
  auto older = source->Take(*origin, "localhost");
  ASSERT_TRUE(older && newer);
  const std::time_t now = std::time(nullptr);
  const std::time_t expiry =
      SSL_SESSION_get_time(newer.get()) + SSL_SESSION_get_timeout(newer.get());
  // One reference of each is the test's own, for looking at them after the
  // cache has let them go.
  SSL_SESSION* newer_raw = newer.get();
  SSL_SESSION* older_raw = older.get();
  SSL_SESSION_up_ref(newer_raw);
  SSL_SESSION_up_ref(older_raw);

  http::TlsSessionCache cache;
  cache.Put(*origin, "localhost", std::move(older));
  cache.Put(*origin, "localhost", std::move(newer));
  EXPECT_EQ(cache.Take(*origin, "other.example", now), nullptr) << "made for another name";
  EXPECT_EQ(cache.Count(*origin), 0u) << "a ticket that does not fit is dropped";

  SSL_SESSION_up_ref(older_raw);
  SSL_SESSION_up_ref(newer_raw);
  cache.Put(*origin, "localhost", http::SslSessionPtr(older_raw));
  cache.Put(*origin, "localhost", http::SslSessionPtr(newer_raw));
  EXPECT_EQ(cache.Take(*origin, "localhost", now).get(), newer_raw);
  EXPECT_EQ(cache.Take(*origin, "localhost", expiry), nullptr) << "expired";
  EXPECT_EQ(cache.Count(*origin), 0u);

  SSL_SESSION_up_ref(newer_raw);
  cache.Put(*origin, "localhost", http::SslSessionPtr(newer_raw));
  EXPECT_EQ(SSL_SESSION_get_max_early_data(newer_raw), 0u) << "never early data";
  cache.Forget(*origin);
  EXPECT_EQ(cache.Count(*origin), 0u);
  SSL_SESSION_free(older_raw);
  SSL_SESSION_free(newer_raw);
}

// Chains that must fail, each with its cause, whether or not a ticket from an
// earlier good handshake with the same origin is around; the failure drops it.
TEST(TlsVerify, BadChainsFailWithTheirCauseWithOrWithoutATicket) {
  const std::string verify = "tls: failed to verify certificate: x509: ";
  const lumotest::TestCa& root = Pki().ca;
  const lumotest::TestCa foreign("Someone Else's Root");
  struct Case {
    const char* name;
    TlsServerOptions server;
    std::string error;
  };
  std::vector<Case> cases;
  const auto leaf_under = [](const lumotest::TestCa& issuer, const lumotest::TestCa* intermediate,
                             CertOptions cert) {
    TlsServerOptions options;
    options.identity = (intermediate ? *intermediate : issuer).Issue(cert);
    if (intermediate) options.chain_pem = intermediate->CertPem();
    return options;
  };
  cases.push_back({"unknown root", leaf_under(foreign, nullptr, Localhost()),
                   verify + "certificate signed by unknown authority"});
  CertOptions other = Localhost();
  other.dns_names = {"other.example"};
  cases.push_back({"wrong name", leaf_under(root, nullptr, other),
                   verify + "certificate is valid for other.example, not localhost"});
  CertOptions expired = Localhost();
  expired.valid_from_seconds = -2 * 86'400;
  expired.valid_until_seconds = -86'400;
  cases.push_back({"expired leaf", leaf_under(root, nullptr, expired),
                   verify + "certificate has expired or is not yet valid"});
  const auto old_intermediate = root.Intermediate(
      "Expired Intermediate", {.valid_from_seconds = -2 * 86'400, .valid_until_seconds = -86'400});
  cases.push_back({"expired intermediate", leaf_under(root, &old_intermediate, Localhost()),
                   verify + "certificate has expired or is not yet valid"});
  const auto not_ca = root.Intermediate("Not A CA", {.is_ca = false});
  cases.push_back({"intermediate that is not a CA", leaf_under(root, &not_ca, Localhost()),
                   verify + "invalid CA certificate"});
  CertOptions client_only = Localhost();
  client_only.extended_key_usage = "clientAuth";
  cases.push_back({"leaf for client authentication only", leaf_under(root, nullptr, client_only),
                   verify + "unsuitable certificate purpose"});
  {
    // 200 certificates: the leaf and 199 intermediates, each under the last.
    std::vector<lumotest::TestCa> chain;
    chain.push_back(root.Intermediate("Link 1"));
    for (int i = 2; i < 200; ++i) {
      chain.push_back(chain.back().Intermediate("Link " + std::to_string(i)));
    }
    TlsServerOptions options;
    options.identity = chain.back().Issue(Localhost());
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
      options.chain_pem += link->CertPem();
    }
    cases.push_back({"200-certificate chain", options, verify + "certificate chain too long"});
  }

  for (const auto& c : cases) {
    for (const bool ticket : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (ticket ? ", with a ticket" : ", without a ticket"));
      TlsServer server(ticket ? ServerFor(Localhost()) : c.server);
      const auto cache = std::make_shared<http::TlsSessionCache>();
      const auto origin = Origin("localhost", server.port());
      if (ticket) {
        ASSERT_TRUE(ConnectResuming(cache, server.port()));
        ASSERT_GE(cache->Count(*origin), 1u);
        server.Replace(c.server);  // new ticket keys: the ticket is not taken
      }
      auto connection = ConnectResuming(cache, server.port());
      ASSERT_FALSE(connection);
      EXPECT_EQ(connection.error().message, c.error);
      EXPECT_EQ(cache->Count(*origin), 0u) << "a failed handshake drops the origin's tickets";
    }
  }
}

}  // namespace
