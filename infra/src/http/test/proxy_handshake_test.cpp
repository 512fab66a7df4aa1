// The proxy handshakes: against scripted bytes for the exact wire format and
// the answers a proxy may give, and against the fake proxies on loopback.
#include <gtest/gtest.h>

#include <string>

#include "dial.h"
#include "proxy.h"
#include "testing/client_streams.h"
#include "testing/fake_proxy.h"
#include "testing/loopback.h"
#include "testing/scripted_connection.h"
#include "testing/scripted_endpoint.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = std::chrono::milliseconds(5000);

using lumotest::ScriptedConnection;

http::Url Parse(const std::string& text) {
  auto url = http::ParseUrl(text);
  EXPECT_TRUE(url) << text;
  return url ? *url : http::Url{};
}

std::optional<http::UserInfo> User(std::string name, std::string password) {
  return http::UserInfo{std::move(name), std::move(password), true};
}

TEST(BasicCredentials, EncodesUserColonPassword) {
  const struct {
    const char* user;
    const char* password;
    const char* want;
  } cases[] = {
      {"user", "pass", "Basic dXNlcjpwYXNz"},
      {"al ice", "p@ss:w", "Basic YWwgaWNlOnBAc3M6dw=="},
      {"a", "", "Basic YTo="},
      {"", "", "Basic Og=="},
      {"jos\xc3\xa9", "\xc3\xbc", "Basic am9zw6k6w7w="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::BasicCredentials({c.user, c.password, true}), c.want) << c.user;
  }
}

TEST(ProxyRequestHeadOptions, AbsoluteFormOnlyForPlainHttpThroughHttpProxies) {
  const struct {
    const char* proxy;  // empty: direct
    const char* target;
    bool absolute;
    const char* authorization;
  } cases[] = {
      {"http://u:p@hp:1", "http://rbac.example/", true, "Basic dTpw"},
      {"http://hp:1", "http://rbac.example/", true, ""},
      {"https://u:p@hp:1", "http://rbac.example/", true, "Basic dTpw"},
      {"http://u:p@hp:1", "https://rbac.example/", false, ""},
      {"socks5://u:p@hp:1", "http://rbac.example/", false, ""},
      {"", "http://rbac.example/", false, ""},
  };
  for (const auto& c : cases) {
    std::optional<http::Url> proxy;
    if (*c.proxy) proxy = Parse(c.proxy);
    const auto options = http::ProxyRequestHeadOptions(proxy, Parse(c.target));
    EXPECT_EQ(options.absolute_form, c.absolute) << c.proxy << " " << c.target;
    EXPECT_EQ(options.proxy_authorization, c.authorization) << c.proxy << " " << c.target;
  }
}

TEST(ProxyPoolKey, SeparatesProxiesAndCredentials) {
  EXPECT_EQ(http::ProxyPoolKey(std::nullopt), "");
  const std::string a = http::ProxyPoolKey(Parse("http://u:p@hp:1"));
  EXPECT_NE(a, "");
  EXPECT_NE(a, http::ProxyPoolKey(Parse("http://u:q@hp:1")));
  EXPECT_NE(a, http::ProxyPoolKey(Parse("http://u:p@hp:2")));
  EXPECT_NE(a, http::ProxyPoolKey(Parse("https://u:p@hp:1")));
  EXPECT_NE(a, http::ProxyPoolKey(Parse("http://hp:1")));
  // The credentials never appear in clear text.
  const std::string secret = http::ProxyPoolKey(Parse("http://proxyuser:s3cret-pw@hp:1"));
  EXPECT_EQ(secret.find("s3cret-pw"), std::string::npos) << secret;
  EXPECT_EQ(secret.find("proxyuser"), std::string::npos) << secret;
}

TEST(ConnectTunnel, WritesTheExactRequest) {
  const struct {
    std::optional<http::UserInfo> user;
    const char* target;
    const char* want;
  } cases[] = {
      {std::nullopt, "rbac.example:443",
       "CONNECT rbac.example:443 HTTP/1.1\r\nHost: rbac.example:443\r\n\r\n"},
      {User("al ice", "p@ss:w"), "rbac.example:443",
       "CONNECT rbac.example:443 HTTP/1.1\r\nHost: rbac.example:443\r\n"
       "Proxy-Authorization: Basic YWwgaWNlOnBAc3M6dw==\r\n\r\n"},
      {std::nullopt, "[2001:db8::1]:8443",
       "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n"},
  };
  for (const auto& c : cases) {
    ScriptedConnection conn("HTTP/1.1 200 Connection established\r\n\r\n");
    EXPECT_TRUE(http::OpenConnectTunnel(conn, c.target, c.user, kLimit));
    EXPECT_EQ(conn.written(), c.want);
  }
}

TEST(ConnectTunnel, RejectsTargetsThatWouldBreakTheHead) {
  ScriptedConnection conn("HTTP/1.1 200 OK\r\n\r\n");
  EXPECT_FALSE(http::OpenConnectTunnel(conn, "a.example:443\r\nX: y", std::nullopt, kLimit));
  EXPECT_EQ(conn.written(), "");
}

TEST(ConnectTunnel, ReadsTheAnswer) {
  const struct {
    std::string answer;
    const char* want_error;  // empty: tunnel open
    const char* unread;      // what must be left for the tunnel
  } cases[] = {
      {"HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01", "", "\x16\x03\x01"},
      {"HTTP/1.0 200 OK\r\nProxy-Agent: fake\r\n\r\nrest", "", "rest"},
      // Lines that end in LF alone, then a blank line in CR LF.
      {"HTTP/1.1 200 OK\nProxy-Agent: fake\n\r\n\x16\x03\x01", "", "\x16\x03\x01"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "", ""},
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "proxy refused CONNECT: 403 Forbidden", ""},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       "proxy refused CONNECT: 407 Proxy Authentication Required", ""},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n\r\n",
       "proxy refused CONNECT: 301 Moved Permanently", ""},
      {"HTTP/1.1 502 Bad Gateway\r\n\r\n", "proxy refused CONNECT: 502 Bad Gateway", ""},
      {"", "proxyconnect tcp: proxy closed the connection during CONNECT", ""},
      {"HTTP/1.1 200 OK\r\n", "proxyconnect tcp: proxy closed the connection during CONNECT", ""},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a'),
       "proxyconnect tcp: CONNECT answer head too long", nullptr},
  };
  for (const auto& c : cases) {
    ScriptedConnection conn(c.answer);
    const auto result = http::OpenConnectTunnel(conn, "rbac.example:443", std::nullopt, kLimit);
    const std::string shown = c.answer.substr(0, 40);
    if (*c.want_error == '\0') {
      EXPECT_TRUE(result) << shown << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result) << shown;
      EXPECT_EQ(result.error().message, c.want_error) << shown;
    }
    if (c.unread != nullptr) {
      EXPECT_EQ(conn.Unread(), c.unread) << shown;
    }
  }
}

TEST(ConnectTunnel, MalformedAnswerIsAProxyLegFailure) {
  ScriptedConnection conn("SMTP ready\r\n\r\n");
  const auto result = http::OpenConnectTunnel(conn, "rbac.example:443", std::nullopt, kLimit);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message.starts_with("proxyconnect tcp: ")) << result.error().message;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(Socks5, WritesTheExactRequest) {
  const std::string ok_reply = Bytes({5, 0}) + Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0, 80});
  const struct {
    const char* host;
    const char* port;
    std::optional<http::UserInfo> user;
    std::string server;
    std::string want;
  } cases[] = {
      {"rbac.example", "443", std::nullopt, ok_reply,
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 3, 12}) + "rbac.example" + Bytes({1, 187})},
      {"10.1.2.3", "8080", std::nullopt, ok_reply,
       Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x1f, 0x90})},
      {"2001:db8::1", "443", std::nullopt, ok_reply,
       Bytes({5, 1, 0}) +
           Bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 187})},
      {"rbac.example", "443", User("bob", "pw"),
       Bytes({5, 2}) + Bytes({1, 0}) + Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0, 80}),
       Bytes({5, 2, 0, 2}) + Bytes({1, 3}) + "bob" + Bytes({2}) + "pw" + Bytes({5, 1, 0, 3, 12}) +
           "rbac.example" + Bytes({1, 187})},
      // The proxy may skip authentication even when credentials are at hand.
      {"rbac.example", "443", User("bob", "pw"), ok_reply,
       Bytes({5, 2, 0, 2}) + Bytes({5, 1, 0, 3, 12}) + "rbac.example" + Bytes({1, 187})},
  };
  for (const auto& c : cases) {
    ScriptedConnection conn(c.server);
    const auto result = http::OpenSocks5(conn, c.host, c.port, c.user, kLimit);
    EXPECT_TRUE(result) << c.host << ": " << result.error().message;
    EXPECT_EQ(conn.written(), c.want) << c.host;
  }
}

TEST(Socks5, ReadsExactlyTheReply) {
  const struct {
    std::string server;
    const char* want_error;  // empty: tunnel open, "TLS" left unread
  } cases[] = {
      {Bytes({5, 0, 5, 0, 0, 1, 1, 2, 3, 4, 0, 80}) + "TLS", ""},
      {Bytes({5, 0, 5, 0, 0, 4}) + std::string(16, '\0') + Bytes({0, 80}) + "TLS", ""},
      {Bytes({5, 0, 5, 0, 0, 3, 4}) + "host" + Bytes({0, 80}) + "TLS", ""},
      {Bytes({5, 0xff}), "proxy requires authentication"},
      {Bytes({4, 0}), "unexpected protocol version 4"},
      {Bytes({5, 0, 5, 9, 0, 1}), "unknown error code 9"},
      {Bytes({5, 0, 5, 0, 0, 7}), "unknown address type 7"},
      {Bytes({5, 0, 5, 0, 0, 1, 1, 2}), "proxy closed the connection"},
      {Bytes({5}), "proxy closed the connection"},
  };
  for (const auto& c : cases) {
    ScriptedConnection conn(c.server);
    const auto result = http::OpenSocks5(conn, "rbac.example", "443", std::nullopt, kLimit);
    if (*c.want_error == '\0') {
      EXPECT_TRUE(result) << result.error().message;
      EXPECT_EQ(conn.Unread(), "TLS");
    } else {
      ASSERT_FALSE(result) << c.want_error;
      EXPECT_EQ(result.error().message, c.want_error);
    }
  }
}

TEST(Socks5, RefusesWhatItCannotSend) {
  const struct {
    const char* host;
    const char* port;
    std::optional<http::UserInfo> user;
  } cases[] = {
      {"rbac.example", "0", std::nullopt},
      {"rbac.example", "65536", std::nullopt},
      {"rbac.example", "44x", std::nullopt},
      {"", "443", std::nullopt},
  };
  for (const auto& c : cases) {
    ScriptedConnection conn(Bytes({5, 0}));
    EXPECT_FALSE(http::OpenSocks5(conn, c.host, c.port, c.user, kLimit)) << c.host << c.port;
  }
  const std::string long_name(256, 'a');
  ScriptedConnection conn(Bytes({5, 0}));
  EXPECT_FALSE(http::OpenSocks5(conn, long_name, "443", std::nullopt, kLimit));
  ScriptedConnection auth(Bytes({5, 2}));
  const auto result =
      http::OpenSocks5(auth, "rbac.example", "443", User("bob", std::string(256, 's')), kLimit);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message.find("sss"), std::string::npos);
}

// Through the fake proxies on loopback.

TEST(DialThroughProxy, ConnectTunnelThroughHttpProxy) {
  lumotest::FakeHttpProxy proxy;
  const auto conn = http::DialThroughProxy(Parse(proxy.Url("al%20ice:p%40ss%3Aw")),
                                           Parse("https://rbac.example/path"), {});
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(lumotest::EchoThrough(**conn, "ping"), "ping");
  ASSERT_EQ(proxy.Heads().size(), 1u);
  EXPECT_EQ(proxy.Heads()[0],
            "CONNECT rbac.example:443 HTTP/1.1\r\nHost: rbac.example:443\r\n"
            "Proxy-Authorization: Basic YWwgaWNlOnBAc3M6dw==\r\n\r\n");
  EXPECT_EQ(proxy.AcceptedConnections(), 1);
}

TEST(DialThroughProxy, ProxyCredentialsChecked) {
  lumotest::FakeHttpProxy proxy({.required_proxy_authorization = "Basic dXNlcjpwYXNz"});
  const struct {
    const char* userinfo;
    const char* want_error;
  } cases[] = {
      {"user:pass", ""},
      {"user:wrong", "proxy refused CONNECT: 407 Proxy Authentication Required"},
      {"", "proxy refused CONNECT: 407 Proxy Authentication Required"},
  };
  for (const auto& c : cases) {
    const auto conn = http::DialThroughProxy(Parse(proxy.Url(c.userinfo)),
                                             Parse("https://rbac.example:8443/"), {});
    if (*c.want_error == '\0') {
      EXPECT_TRUE(conn) << conn.error().message;
    } else {
      ASSERT_FALSE(conn) << c.userinfo;
      EXPECT_EQ(conn.error().message, c.want_error);
    }
  }
}

TEST(DialThroughProxy, RefusedConnect) {
  lumotest::FakeHttpProxy proxy({.refuse_status = "403 Forbidden"});
  const auto conn = http::DialThroughProxy(Parse(proxy.Url()), Parse("https://rbac.example/"), {});
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message, "proxy refused CONNECT: 403 Forbidden");
}

TEST(DialThroughProxy, PlainHttpGoesToTheProxyInAbsoluteForm) {
  lumotest::ScriptedEndpoint endpoint([](const lumotest::ReceivedRequest&) {
    return lumotest::Reply{lumotest::Answer("HTTP/1.1 200 OK", {}, "hi"), true};
  });
  lumotest::FakeHttpProxy proxy({.forward_port = endpoint.port()});
  const auto proxy_url = Parse(proxy.Url("u:p"));
  const auto target = Parse("http://rbac.example:8080/access?x=1");
  auto conn = http::DialThroughProxy(proxy_url, target, {});
  ASSERT_TRUE(conn) << conn.error().message;

  http::Request request{"GET", target, {}, nullptr};
  ASSERT_TRUE((*conn)->Write(
      http::WriteRequestHead(request, http::ProxyRequestHeadOptions(proxy_url, target))));
  ASSERT_TRUE(endpoint.WaitForRequests(1, kLimit));
  ASSERT_EQ(proxy.Heads().size(), 1u);
  const std::string head = proxy.Heads()[0];
  EXPECT_TRUE(head.starts_with("GET http://rbac.example:8080/access?x=1 HTTP/1.1\r\n")) << head;
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic dTpw\r\n"), std::string::npos) << head;
  EXPECT_EQ(endpoint.Requests()[0].RequestLine(), "GET /access?x=1 HTTP/1.1");
}

TEST(DialThroughProxy, Socks5SendsTheNameUnresolved) {
  const struct {
    const char* proxy_scheme;
    const char* target;
    int address_type;
    const char* host;
    int port;
  } cases[] = {
      {"socks5", "https://rbac.example/", 3, "rbac.example", 443},
      {"socks5h", "http://rbac.example/", 3, "rbac.example", 80},
      {"socks5", "http://10.1.2.3:8080/", 1, "10.1.2.3", 8080},
      {"socks5", "https://[2001:db8::1]:9443/", 4, "2001:db8::1", 9443},
  };
  for (const auto& c : cases) {
    lumotest::FakeSocks5Proxy proxy;
    const auto conn = http::DialThroughProxy(
        Parse(std::string(c.proxy_scheme) + "://127.0.0.1:" + std::to_string(proxy.port())),
        Parse(c.target), {});
    ASSERT_TRUE(conn) << c.target << ": " << conn.error().message;
    EXPECT_EQ(lumotest::EchoThrough(**conn, "ping"), "ping");
    ASSERT_EQ(proxy.Requests().size(), 1u);
    const lumotest::SocksRequest got = proxy.Requests()[0];
    EXPECT_EQ(got.methods, std::vector<unsigned char>{0}) << c.target;
    EXPECT_EQ(got.address_type, c.address_type) << c.target;
    EXPECT_EQ(got.host, c.host) << c.target;
    EXPECT_EQ(got.port, c.port) << c.target;
  }
}

TEST(DialThroughProxy, Socks5UserPassword) {
  lumotest::FakeSocks5Proxy proxy({.username = "bob", .password = "s3cret"});
  const auto ok =
      http::DialThroughProxy(Parse(proxy.Url("bob:s3cret")), Parse("https://rbac.example/"), {});
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(lumotest::EchoThrough(**ok, "ping"), "ping");
  ASSERT_TRUE(proxy.WaitForRequests(1, kLimit));
  EXPECT_EQ(proxy.Requests()[0].username, "bob");
  EXPECT_EQ(proxy.Requests()[0].password, "s3cret");
  EXPECT_EQ(proxy.Requests()[0].methods, (std::vector<unsigned char>{0, 2}));

  const std::string prefix =
      "socks connect tcp 127.0.0.1:" + std::to_string(proxy.port()) + "->rbac.example:443: ";
  const struct {
    const char* userinfo;
    const char* cause;
  } failures[] = {
      {"bob:wrong", "username/password authentication failed"},
      {"", "proxy requires authentication"},
  };
  for (const auto& f : failures) {
    const auto conn =
        http::DialThroughProxy(Parse(proxy.Url(f.userinfo)), Parse("https://rbac.example/"), {});
    ASSERT_FALSE(conn) << f.userinfo;
    EXPECT_EQ(conn.error().message, prefix + f.cause);
  }
}

TEST(DialThroughProxy, Socks5FailureCodesInWords) {
  const char* words[] = {"general failure",       "connection not allowed by ruleset",
                         "network unreachable",   "host unreachable",
                         "connection refused",    "TTL expired",
                         "command not supported", "address type not supported"};
  for (unsigned char code = 1; code <= 8; ++code) {
    lumotest::FakeSocks5Proxy proxy({.reply_code = code});
    const auto conn =
        http::DialThroughProxy(Parse(proxy.Url()), Parse("https://rbac.example/"), {});
    ASSERT_FALSE(conn) << int(code);
    EXPECT_EQ(conn.error().message, "socks connect tcp 127.0.0.1:" + std::to_string(proxy.port()) +
                                        "->rbac.example:443: " + words[code - 1]);
  }
}

TEST(DialThroughProxy, ProxyLegFailuresNameTheLegAndNoSecret) {
  const std::string port = std::to_string(lumotest::ClosedPort());
  const struct {
    std::string proxy;
    std::string prefix;
  } cases[] = {
      {"http://u:s3cret@127.0.0.1:" + port, "proxyconnect tcp: dial tcp 127.0.0.1:" + port + ": "},
      {"https://u:s3cret@127.0.0.1:" + port, "proxyconnect tcp: dial tcp 127.0.0.1:" + port + ": "},
      {"socks5://u:s3cret@127.0.0.1:" + port, "socks connect tcp 127.0.0.1:" + port +
                                                  "->rbac.example:443: dial tcp 127.0.0.1:" + port +
                                                  ": "},
  };
  for (const auto& c : cases) {
    const auto conn = http::DialThroughProxy(Parse(c.proxy), Parse("https://rbac.example/"), {});
    ASSERT_FALSE(conn) << c.proxy;
    EXPECT_TRUE(conn.error().message.starts_with(c.prefix)) << conn.error().message;
    EXPECT_EQ(conn.error().message.find("s3cret"), std::string::npos) << conn.error().message;
  }
}

TEST(DialThroughProxy, UnsupportedSchemeSendsNothing) {
  int dials = 0;
  http::ProxyDialer dialer;
  dialer.dial_tcp = [&](std::string_view,
                        std::string_view) -> std::expected<http::ConnectionPtr, http::Error> {
    ++dials;
    return std::unexpected(http::Error{"not reached"});
  };
  for (const char* proxy : {"ftp://u:s3cret@hp:21", "socks4://hp:1080"}) {
    const auto conn = http::DialThroughProxy(Parse(proxy), Parse("https://rbac.example/"), dialer);
    ASSERT_FALSE(conn);
    EXPECT_NE(conn.error().message.find("unsupported proxy scheme"), std::string::npos);
    EXPECT_EQ(conn.error().message.find("s3cret"), std::string::npos);
  }
  EXPECT_EQ(dials, 0);
}

TEST(DialThroughProxy, HttpsProxyGetsTlsToItsOwnName) {
  // TLS itself is stood in for: what matters here is the name it verifies and
  // that CONNECT goes inside it.
  lumotest::FakeHttpProxy proxy;
  std::vector<std::string> calls;
  http::ProxyDialer dialer;
  dialer.dial_tcp = [&](std::string_view host, std::string_view port) {
    calls.push_back("tcp " + std::string(host) + ":" + std::string(port));
    return http::DialTcp("127.0.0.1", std::to_string(proxy.port()), kLimit);
  };
  dialer.start_tls = [&](http::ConnectionPtr conn, std::string_view host) {
    calls.push_back("tls " + std::string(host) + " after " + std::to_string(proxy.Heads().size()));
    return std::expected<http::ConnectionPtr, http::Error>(std::move(conn));
  };
  const auto conn = http::DialThroughProxy(Parse("https://proxy.example"),
                                           Parse("https://rbac.example/"), dialer);
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(calls,
            (std::vector<std::string>{"tcp proxy.example:443", "tls proxy.example after 0"}));
  ASSERT_EQ(proxy.Heads().size(), 1u);
  EXPECT_TRUE(proxy.Heads()[0].starts_with("CONNECT rbac.example:443 ")) << proxy.Heads()[0];
}

}  // namespace
