// TLS through proxies with real handshakes on loopback: the target's TLS
// inside a tunnel, verified against the target's name, and TLS to an https
// proxy, verified against the proxy's name. Its own binary: the trusted roots
// are read once per process, so the test authority must be in place first.
#include <gtest/gtest.h>

#include <string>

#include "env/environment.h"
#include "proxy.h"
#include "testing/client_streams.h"
#include "testing/fake_proxy.h"
#include "testing/recorded.h"
#include "testing/tls_pki.h"
#include "testing/tls_server.h"
#include "tls.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = std::chrono::milliseconds(5000);
constexpr std::string_view kHttp1[] = {"http/1.1"};

const lumotest::TestCa& Ca() { return lumotest::ProcessTrustedCa(); }

lumotest::TlsServerOptions ServerFor(const std::string& name) {
  lumotest::TlsServerOptions options;
  options.identity = Ca().Issue({.dns_names = {name}});
  options.alpn = {"h2", "http/1.1"};
  return options;
}

// Echoes until the client goes away; bounded.
void Echo(lumotest::TlsStream& stream) {
  for (int idle = 0; idle < 100 && !stream.Closed();) {
    const std::string data = stream.Read(4096, 50ms);
    if (data.empty()) {
      ++idle;
      continue;
    }
    idle = 0;
    if (!stream.Write(data)) return;
  }
}

http::Url Parse(const std::string& text) { return *http::ParseUrl(text); }

TEST(ProxyTls, TargetTlsInsideTunnelsIsVerifiedAgainstTheTargetName) {
  lumotest::TlsServer target(ServerFor("rbac.example"), Echo);
  lumotest::FakeHttpProxy http_proxy({.forward_port = target.port()});
  lumotest::FakeSocks5Proxy socks_proxy({.forward_port = target.port()});

  int handshakes = 0;
  for (const std::string& proxy : {http_proxy.Url(), socks_proxy.Url()}) {
    auto tunnel = http::DialThroughProxy(Parse(proxy), Parse("https://rbac.example/"), {});
    ASSERT_TRUE(tunnel) << proxy << ": " << tunnel.error().message;
    auto tls = http::StartTls(std::move(*tunnel), "rbac.example", kHttp1, http::kTlsHandshakeLimit);
    ASSERT_TRUE(tls) << proxy << ": " << tls.error().message;
    EXPECT_EQ(lumotest::EchoThrough(**tls, "ping"), "ping");
    ++handshakes;
    ASSERT_TRUE(target.WaitForHandshakes(handshakes, kLimit));
    EXPECT_EQ(target.Handshakes().back().server_name, "rbac.example") << proxy;
  }
}

TEST(ProxyTls, TargetCertificateForAnotherNameFailsInsideTheTunnel) {
  lumotest::TlsServer target(ServerFor("other.example"), Echo);
  lumotest::FakeHttpProxy proxy({.forward_port = target.port()});
  auto tunnel = http::DialThroughProxy(Parse(proxy.Url()), Parse("https://rbac.example/"), {});
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  auto tls = http::StartTls(std::move(*tunnel), "rbac.example", kHttp1, http::kTlsHandshakeLimit);
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().message.find("tls: failed to verify certificate"), std::string::npos)
      << tls.error().message;
}

// An https proxy on a TLS server: answers CONNECT with 200, then echoes.
class HttpsProxy {
 public:
  explicit HttpsProxy(const std::string& name)
      : server_(ServerFor(name), [this](lumotest::TlsStream& stream) { Serve(stream); }) {}
  int port() const { return server_.port(); }
  const lumotest::TlsServer& server() const { return server_; }
  std::vector<std::string> Heads() const { return heads_.Items(); }

 private:
  void Serve(lumotest::TlsStream& stream) {
    std::string head;
    for (int idle = 0; idle < 100 && head.find("\r\n\r\n") == std::string::npos;) {
      const std::string data = stream.Read(1, 50ms);
      if (data.empty()) {
        if (stream.Closed()) return;
        ++idle;
      }
      head += data;
    }
    heads_.Add(head);
    if (stream.Write("HTTP/1.1 200 Connection established\r\n\r\n")) Echo(stream);
  }

  lumotest::Recorded<std::string> heads_;
  lumotest::TlsServer server_;  // last: its threads use the members above
};

TEST(ProxyTls, HttpsProxyIsVerifiedAgainstItsOwnName) {
  HttpsProxy proxy("localhost");
  auto conn =
      http::DialThroughProxy(Parse("https://u:s3cret@localhost:" + std::to_string(proxy.port())),
                             Parse("https://rbac.example/"), {});
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(lumotest::EchoThrough(**conn, "ping"), "ping");
  ASSERT_EQ(proxy.Heads().size(), 1u);
  EXPECT_EQ(proxy.Heads()[0],
            "CONNECT rbac.example:443 HTTP/1.1\r\nHost: rbac.example:443\r\n"
            "Proxy-Authorization: Basic dTpzM2NyZXQ=\r\n\r\n");
  const auto handshakes = proxy.server().Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].server_name, "localhost");
  EXPECT_EQ(handshakes[0].alpn, "http/1.1");  // the proxy is spoken to in HTTP/1.1 only
}

TEST(ProxyTls, HttpsProxyWithAnotherNameIsRejectedBeforeConnect) {
  HttpsProxy proxy("other.example");
  auto conn =
      http::DialThroughProxy(Parse("https://u:s3cret@localhost:" + std::to_string(proxy.port())),
                             Parse("https://rbac.example/"), {});
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().message.starts_with("proxyconnect tcp: tls: failed to verify"))
      << conn.error().message;
  EXPECT_EQ(conn.error().message.find("s3cret"), std::string::npos);
  EXPECT_TRUE(proxy.Heads().empty());
}

}  // namespace
