// Requests through the client, watched at fake proxies and loopback endpoints:
// which proxy each target takes, the exact bytes a proxy receives, which
// requests fail before any traffic, what a failure may say, and how proxied
// connections are pooled. Target names such as "rbac.example" resolve nowhere;
// only the fake proxies reach them, as they lead every tunnel to one loopback
// port, so a request that is not proxied cannot reach its endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/environment.h"
#include "http/client.h"
#include "http/http1.h"
#include "proxy.h"
#include "testing/fake_proxy.h"
#include "testing/loopback.h"
#include "testing/recorded.h"
#include "testing/request_split.h"
#include "testing/scripted_endpoint.h"
#include "testing/tls_pki.h"
#include "testing/tls_server.h"

namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string, std::less<>>;

constexpr auto kWait = 5s;
constexpr std::string_view kBody = "{}";
// base64("alice:s3cret") and base64("alice:s3#cret").
constexpr std::string_view kAliceBasic = "Basic YWxpY2U6czNjcmV0";
constexpr std::string_view kAliceEscapedBasic = "Basic YWxpY2U6czMjY3JldA==";

// The trusted roots are read once per process, at the first handshake, so the
// test authority goes in place before any test runs.
const lumotest::TestCa& Ca() { return lumotest::ProcessTrustedCa(); }

[[maybe_unused]] const auto* const kTrust = lumotest::TrustProcessCaBeforeTests();

// Where the placeholders of a case's variables and target lead.
struct Ports {
  int proxy = 0;     // $P: the proxy under test
  int decoy = 0;     // $D: a proxy that must see nothing
  int endpoint = 0;  // $E: the endpoint, for targets reached directly
};

std::string Fill(std::string text, const Ports& ports) {
  const std::pair<std::string_view, int> marks[] = {
      {"$P", ports.proxy}, {"$D", ports.decoy}, {"$E", ports.endpoint}};
  for (const auto& [mark, port] : marks) {
    const std::string value = std::string(mark == "$E" ? "" : "127.0.0.1:") + std::to_string(port);
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

http::ProxySettings Settings(const Env& env, const Ports& ports) {
  return http::ReadProxySettings([&](std::string_view name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : Fill(it->second, ports);
  });
}

// A client whose proxy settings are whatever *settings holds at each request.
http::Client ClientWith(std::shared_ptr<const http::ProxySettings> settings) {
  http::TransportOptions options;
  options.dial_limit = kWait;
  options.tls_limit = kWait;
  options.proxy_settings = [settings = std::move(settings)]() -> const http::ProxySettings& {
    return *settings;
  };
  return http::Client(std::move(options));
}

http::Client ClientFor(const Env& env, const Ports& ports) {
  return ClientWith(std::make_shared<const http::ProxySettings>(Settings(env, ports)));
}

std::expected<http::Answer, http::Error> Post(http::Client& client, const std::string& url) {
  return client.Post(url, "application/json", std::string(kBody));
}

// The head the client writes for Post(): request target and Host as given,
// Proxy-Authorization only when proxy_authorization is not empty.
std::string PostHead(std::string_view target, std::string_view host,
                     std::string_view proxy_authorization = "") {
  std::string head = "POST " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                     "\r\nUser-Agent: " + std::string(http::kUserAgent) +
                     "\r\nContent-Length: " + std::to_string(kBody.size()) +
                     "\r\nContent-Type: application/json\r\n";
  if (!proxy_authorization.empty()) {
    head += "Proxy-Authorization: " + std::string(proxy_authorization) + "\r\n";
  }
  return head + "Accept-Encoding: gzip\r\n\r\n";
}

std::string ConnectHead(std::string_view authority, std::string_view proxy_authorization = "") {
  std::string head =
      "CONNECT " + std::string(authority) + " HTTP/1.1\r\nHost: " + std::string(authority) + "\r\n";
  if (!proxy_authorization.empty()) {
    head += "Proxy-Authorization: " + std::string(proxy_authorization) + "\r\n";
  }
  return head + "\r\n";
}

lumotest::Reply Ok(const lumotest::ReceivedRequest&) {
  return {lumotest::Answer("HTTP/1.1 200 OK", {}, "ok")};
}

// A TLS endpoint speaking HTTP/1.1: answers every request with 200 and keeps
// the connection open, recording each head and the connection it came on.
class TlsHttpEndpoint {
 public:
  explicit TlsHttpEndpoint(const lumotest::CertOptions& cert)
      : server_(Options(cert), [this](lumotest::TlsStream& stream) { Serve(stream); }) {}

  int port() const { return server_.port(); }
  const lumotest::TlsServer& server() const { return server_; }

  struct Received {
    std::string head;
    int connection = 0;  // 1 for the first handshake, 2 for the next, ...
  };
  std::vector<Received> Requests() const { return requests_.Items(); }

 private:
  static lumotest::TlsServerOptions Options(const lumotest::CertOptions& cert) {
    lumotest::TlsServerOptions options;
    options.identity = Ca().Issue(cert);
    options.alpn = {"http/1.1"};
    return options;
  }

  void Serve(lumotest::TlsStream& stream) {
    const int connection = ++connections_;
    std::string buffer;
    // Ends when the client closes, or after about five idle seconds.
    for (int idle = 0; idle < 100 && !stream.Closed() && buffer.size() < 64 * 1024;) {
      if (std::optional<lumotest::SplitRequest> request = lumotest::TakeRequest(buffer)) {
        requests_.Add({std::move(request->head), connection});
        if (!stream.Write(lumotest::Answer("HTTP/1.1 200 OK", {}, "tls ok"))) return;
        continue;
      }
      const std::string data = stream.Read(4096, 50ms);
      if (data.empty()) {
        ++idle;
        continue;
      }
      idle = 0;
      buffer += data;
    }
  }

  std::atomic<int> connections_{0};
  lumotest::Recorded<Received> requests_;
  lumotest::TlsServer server_;  // last: its threads use the members above
};

const lumotest::CertOptions kRbacCert{.dns_names = {"rbac.example"}};

template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

// --- http targets through an http proxy: absolute form on the proxy connection

struct PlainCase {
  const char* name;
  Env env;
  const char* target;
  const char* host;    // the Host field
  const char* origin;  // the request target the endpoint sees
  std::string_view proxy_authorization;
};

class PlainHttpThroughProxy : public testing::TestWithParam<PlainCase> {};

TEST_P(PlainHttpThroughProxy, ProxyGetsTheRequestInAbsoluteForm) {
  const PlainCase& c = GetParam();
  lumotest::ScriptedEndpoint endpoint(Ok);
  lumotest::FakeHttpProxy proxy({.forward_port = endpoint.port()});
  lumotest::FakeHttpProxy decoy({.forward_port = endpoint.port()});
  http::Client client = ClientFor(c.env, {.proxy = proxy.port(), .decoy = decoy.port()});

  auto answer = Post(client, c.target);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, "200 OK");
  EXPECT_EQ(proxy.Heads(),
            std::vector<std::string>{PostHead(c.target, c.host, c.proxy_authorization)});
  EXPECT_EQ(decoy.AcceptedConnections(), 0);
  const auto received = endpoint.Requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].RequestLine(), "POST " + std::string(c.origin) + " HTTP/1.1");
  EXPECT_EQ(received[0].body, kBody);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PlainHttpThroughProxy,
    testing::Values(PlainCase{"upper_case",
                              {{"HTTP_PROXY", "http://$P"}},
                              "http://rbac.example/",
                              "rbac.example",
                              "/",
                              ""},
                    PlainCase{"lower_case",
                              {{"http_proxy", "http://$P"}},
                              "http://rbac.example/",
                              "rbac.example",
                              "/",
                              ""},
                    PlainCase{"upper_wins",
                              {{"HTTP_PROXY", "http://$P"}, {"http_proxy", "http://$D"}},
                              "http://rbac.example/",
                              "rbac.example",
                              "/",
                              ""},
                    PlainCase{"lower_when_upper_empty",
                              {{"HTTP_PROXY", ""}, {"http_proxy", "http://$P"}},
                              "http://rbac.example/",
                              "rbac.example",
                              "/",
                              ""},
                    PlainCase{"no_scheme_means_http",
                              {{"HTTP_PROXY", "$P"}},
                              "http://rbac.example/",
                              "rbac.example",
                              "/",
                              ""},
                    PlainCase{"https_proxy_not_for_http",
                              {{"HTTP_PROXY", "http://$P"}, {"HTTPS_PROXY", "http://$D"}},
                              "http://rbac.example/",
                              "rbac.example",
                              "/",
                              ""},
                    PlainCase{"credentials",
                              {{"HTTP_PROXY", "http://alice:s3cret@$P"}},
                              "http://rbac.example/",
                              "rbac.example",
                              "/",
                              kAliceBasic},
                    PlainCase{"escaped_credentials",
                              {{"HTTP_PROXY", "http://alice:s3%23cret@$P"}},
                              "http://rbac.example/",
                              "rbac.example",
                              "/",
                              kAliceEscapedBasic},
                    PlainCase{"port_path_query",
                              {{"HTTP_PROXY", "http://$P"}},
                              "http://rbac.example:8080/v1/check?x=1",
                              "rbac.example:8080",
                              "/v1/check?x=1",
                              ""}),
    CaseName<PlainCase>);

// --- https targets through an http proxy: CONNECT, then TLS to the target

struct TunnelCase {
  const char* name;
  Env env;
  const char* target;
  const char* authority;  // of the CONNECT
  const char* host;       // the Host field inside the tunnel
  const char* origin;
  std::string_view proxy_authorization;
};

class HttpsThroughConnect : public testing::TestWithParam<TunnelCase> {};

TEST_P(HttpsThroughConnect, TunnelsAndVerifiesTheTargetName) {
  const TunnelCase& c = GetParam();
  TlsHttpEndpoint endpoint(kRbacCert);
  lumotest::FakeHttpProxy proxy({.forward_port = endpoint.port()});
  lumotest::FakeHttpProxy decoy({.forward_port = endpoint.port()});
  http::Client client = ClientFor(c.env, {.proxy = proxy.port(), .decoy = decoy.port()});

  auto answer = Post(client, c.target);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, "200 OK");
  EXPECT_NE(answer->tls, nullptr);
  EXPECT_EQ(proxy.Heads(),
            std::vector<std::string>{ConnectHead(c.authority, c.proxy_authorization)});
  EXPECT_EQ(decoy.AcceptedConnections(), 0);
  const auto handshakes = endpoint.server().Handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].server_name, "rbac.example");
  // The proxy's credentials stay on the proxy leg.
  const auto received = endpoint.Requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].head, PostHead(c.origin, c.host));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HttpsThroughConnect,
    testing::Values(TunnelCase{"own_proxy",
                               {{"HTTPS_PROXY", "http://$P"}, {"HTTP_PROXY", "http://$D"}},
                               "https://rbac.example/",
                               "rbac.example:443",
                               "rbac.example",
                               "/",
                               ""},
                    TunnelCase{"falls_back_to_http_proxy",
                               {{"HTTP_PROXY", "http://$P"}},
                               "https://rbac.example/",
                               "rbac.example:443",
                               "rbac.example",
                               "/",
                               ""},
                    TunnelCase{"falls_back_when_https_proxy_empty",
                               {{"HTTPS_PROXY", ""}, {"HTTP_PROXY", "http://$P"}},
                               "https://rbac.example/",
                               "rbac.example:443",
                               "rbac.example",
                               "/",
                               ""},
                    TunnelCase{"lower_case",
                               {{"https_proxy", "http://$P"}, {"http_proxy", "http://$D"}},
                               "https://rbac.example/",
                               "rbac.example:443",
                               "rbac.example",
                               "/",
                               ""},
                    TunnelCase{"upper_wins",
                               {{"HTTPS_PROXY", "http://$P"}, {"https_proxy", "http://$D"}},
                               "https://rbac.example/",
                               "rbac.example:443",
                               "rbac.example",
                               "/",
                               ""},
                    TunnelCase{"credentials",
                               {{"HTTPS_PROXY", "http://alice:s3cret@$P"}},
                               "https://rbac.example/",
                               "rbac.example:443",
                               "rbac.example",
                               "/",
                               kAliceBasic},
                    TunnelCase{"fallback_credentials",
                               {{"HTTP_PROXY", "http://alice:s3%23cret@$P"}},
                               "https://rbac.example/",
                               "rbac.example:443",
                               "rbac.example",
                               "/",
                               kAliceEscapedBasic},
                    TunnelCase{"port_and_path",
                               {{"HTTPS_PROXY", "$P"}},
                               "https://rbac.example:8443/v1/check?x=1",
                               "rbac.example:8443",
                               "rbac.example:8443",
                               "/v1/check?x=1",
                               ""}),
    CaseName<TunnelCase>);

TEST(HttpsThroughConnect, CertificateForAnotherNameFailsTheRequest) {
  TlsHttpEndpoint endpoint({.dns_names = {"other.example"}, .ip_addresses = {"127.0.0.1"}});
  lumotest::FakeHttpProxy proxy({.forward_port = endpoint.port()});
  http::Client client = ClientFor({{"HTTPS_PROXY", "http://$P"}}, {.proxy = proxy.port()});

  auto answer = Post(client, "https://rbac.example/");
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().message.starts_with("Post https://rbac.example/: "))
      << answer.error().message;
  EXPECT_EQ(proxy.Heads(), std::vector<std::string>{ConnectHead("rbac.example:443")});
  EXPECT_EQ(endpoint.server().CompletedHandshakes(), 0);
  EXPECT_TRUE(endpoint.Requests().empty());
}

// --- socks5 proxies: the target name goes to the proxy unresolved

struct SocksCase {
  const char* name;
  const char* variable;
  const char* target;
  const char* username;  // empty: no authentication
  const char* password;
  int port;  // as the proxy receives it
};

class Socks5Proxy : public testing::TestWithParam<SocksCase> {};

TEST_P(Socks5Proxy, TunnelsToTheUnresolvedName) {
  const SocksCase& c = GetParam();
  const bool tls = std::string_view(c.target).starts_with("https:");
  lumotest::ScriptedEndpoint plain(Ok);
  TlsHttpEndpoint secure(kRbacCert);
  lumotest::FakeSocks5Proxy proxy({.forward_port = tls ? secure.port() : plain.port(),
                                   .username = c.username,
                                   .password = c.password});
  const std::string userinfo =
      *c.username == '\0' ? "" : std::string(c.username) + ":" + c.password + "@";
  http::Client client =
      ClientFor({{c.variable, "socks5://" + userinfo + "$P"}}, {.proxy = proxy.port()});

  auto answer = Post(client, c.target);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, "200 OK");
  const auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto want_methods =
      *c.username == '\0' ? std::vector<unsigned char>{0} : std::vector<unsigned char>{0, 2};
  EXPECT_EQ(requests[0].methods, want_methods);
  EXPECT_EQ(requests[0].username, c.username);
  EXPECT_EQ(requests[0].password, c.password);
  EXPECT_EQ(requests[0].address_type, 3);
  EXPECT_EQ(requests[0].host, "rbac.example");
  EXPECT_EQ(requests[0].port, c.port);

  // Inside a socks tunnel the request is the one a direct connection would carry.
  if (tls) {
    ASSERT_EQ(secure.server().Handshakes().size(), 1u);
    EXPECT_EQ(secure.server().Handshakes()[0].server_name, "rbac.example");
    ASSERT_EQ(secure.Requests().size(), 1u);
    EXPECT_EQ(secure.Requests()[0].head, PostHead("/", "rbac.example"));
  } else {
    ASSERT_EQ(plain.Requests().size(), 1u);
    EXPECT_EQ(plain.Requests()[0].head, PostHead("/", "rbac.example"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Socks5Proxy,
    testing::Values(SocksCase{"http_target", "HTTP_PROXY", "http://rbac.example/", "", "", 80},
                    SocksCase{"http_target_password", "HTTP_PROXY", "http://rbac.example/", "alice",
                              "s3cret", 80},
                    SocksCase{"https_target", "HTTPS_PROXY", "https://rbac.example/", "", "", 443},
                    SocksCase{"https_target_password", "HTTPS_PROXY", "https://rbac.example/",
                              "alice", "s3cret", 443},
                    SocksCase{"https_target_via_http_proxy_variable", "HTTP_PROXY",
                              "https://rbac.example/", "alice", "s3cret", 443}),
    CaseName<SocksCase>);

// --- loopback targets never go through a proxy

struct LoopbackCase {
  const char* name;
  Env env;
  const char* target;
  bool tls;
  bool ipv6;
};

class LoopbackGoesDirect : public testing::TestWithParam<LoopbackCase> {};

TEST_P(LoopbackGoesDirect, ProxySeesNothing) {
  const LoopbackCase& c = GetParam();
  lumotest::FakeHttpProxy proxy;
  lumotest::FakeSocks5Proxy socks;
  lumotest::ScriptedEndpoint plain(Ok, c.ipv6);
  TlsHttpEndpoint secure({.dns_names = {"localhost"}, .ip_addresses = {"127.0.0.1"}});
  const int endpoint_port = c.tls ? secure.port() : plain.port();
  http::Client client =
      ClientFor(c.env, {.proxy = proxy.port(), .decoy = socks.port(), .endpoint = endpoint_port});

  auto answer = Post(client, Fill(c.target, {.endpoint = endpoint_port}));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, "200 OK");
  EXPECT_EQ(proxy.AcceptedConnections(), 0);
  EXPECT_EQ(socks.AcceptedConnections(), 0);
  const std::size_t received = c.tls ? secure.Requests().size() : plain.Requests().size();
  EXPECT_EQ(received, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LoopbackGoesDirect,
    testing::Values(
        LoopbackCase{
            "localhost", {{"HTTP_PROXY", "http://$P"}}, "http://localhost:$E/", false, false},
        LoopbackCase{"ipv4", {{"HTTP_PROXY", "http://$P"}}, "http://127.0.0.1:$E/", false, false},
        LoopbackCase{"ipv6", {{"HTTP_PROXY", "http://$P"}}, "http://[::1]:$E/", false, true},
        LoopbackCase{
            "socks5_proxy", {{"HTTP_PROXY", "socks5://$D"}}, "http://localhost:$E/", false, false},
        LoopbackCase{"https_own_proxy",
                     {{"HTTPS_PROXY", "http://$P"}},
                     "https://localhost:$E/",
                     true,
                     false},
        LoopbackCase{"https_fallback_proxy",
                     {{"HTTP_PROXY", "http://$P"}},
                     "https://127.0.0.1:$E/",
                     true,
                     false},
        LoopbackCase{"no_proxy_names_another_host",
                     {{"HTTP_PROXY", "http://$P"}, {"NO_PROXY", "other.example"}},
                     "http://127.0.0.1:$E/",
                     false,
                     false}),
    CaseName<LoopbackCase>);

// --- NO_PROXY and the missing-proxy rows for names that resolve nowhere
//
// A direct connection to "rbac.example" would need a name lookup, which must
// not leave this machine. Port 70000 fails the direct dial before any lookup,
// and that error shows the request went direct; a proxied one reaches the
// proxy with the port unchanged.

struct ExemptionCase {
  const char* name;
  Env env;
  const char* target;
  bool direct;
};

class NoProxyExemption : public testing::TestWithParam<ExemptionCase> {};

TEST_P(NoProxyExemption, ExemptTargetsGoDirect) {
  const ExemptionCase& c = GetParam();
  lumotest::ScriptedEndpoint endpoint(Ok);
  lumotest::FakeHttpProxy proxy({.forward_port = endpoint.port()});
  http::Client client = ClientFor(c.env, {.proxy = proxy.port()});

  auto answer = Post(client, c.target);
  if (c.direct) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message,
              "Post " + std::string(c.target) + ": dial tcp rbac.example:70000: invalid port");
    EXPECT_EQ(proxy.AcceptedConnections(), 0);
  } else {
    ASSERT_TRUE(answer) << answer.error().message;
    const auto heads = proxy.Heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(heads[0].starts_with("POST " + std::string(c.target) + " HTTP/1.1\r\n"))
        << heads[0];
  }
}

const char* const kFar = "http://rbac.example:70000/";

INSTANTIATE_TEST_SUITE_P(
    Rows, NoProxyExemption,
    testing::Values(
        ExemptionCase{"name", {{"HTTP_PROXY", "$P"}, {"NO_PROXY", "rbac.example"}}, kFar, true},
        ExemptionCase{"everything", {{"HTTP_PROXY", "$P"}, {"NO_PROXY", "*"}}, kFar, true},
        ExemptionCase{"parent_domain", {{"HTTP_PROXY", "$P"}, {"NO_PROXY", "example"}}, kFar, true},
        ExemptionCase{
            "dotted_parent", {{"HTTP_PROXY", "$P"}, {"NO_PROXY", ".example"}}, kFar, true},
        ExemptionCase{"dotted_self_only_subdomains",
                      {{"HTTP_PROXY", "$P"}, {"NO_PROXY", ".rbac.example"}},
                      kFar,
                      false},
        ExemptionCase{"suffix_is_not_a_domain",
                      {{"HTTP_PROXY", "$P"}, {"NO_PROXY", "bac.example"}},
                      kFar,
                      false},
        ExemptionCase{
            "same_port", {{"HTTP_PROXY", "$P"}, {"NO_PROXY", "rbac.example:70000"}}, kFar, true},
        ExemptionCase{
            "other_port", {{"HTTP_PROXY", "$P"}, {"NO_PROXY", "rbac.example:80"}}, kFar, false},
        ExemptionCase{"list_any_case",
                      {{"HTTP_PROXY", "$P"}, {"NO_PROXY", "other.example, RBAC.Example"}},
                      kFar,
                      true},
        ExemptionCase{
            "lower_case", {{"HTTP_PROXY", "$P"}, {"no_proxy", "rbac.example"}}, kFar, true},
        ExemptionCase{
            "upper_wins",
            {{"HTTP_PROXY", "$P"}, {"NO_PROXY", "other.example"}, {"no_proxy", "rbac.example"}},
            kFar,
            false},
        ExemptionCase{"https_own_proxy",
                      {{"HTTPS_PROXY", "$P"}, {"NO_PROXY", "rbac.example"}},
                      "https://rbac.example:70000/",
                      true},
        ExemptionCase{"https_fallback_proxy",
                      {{"HTTP_PROXY", "$P"}, {"NO_PROXY", "rbac.example"}},
                      "https://rbac.example:70000/",
                      true},
        ExemptionCase{"no_proxy_variables", {}, kFar, true},
        ExemptionCase{"only_https_proxy_for_http", {{"HTTPS_PROXY", "$P"}}, kFar, true},
        ExemptionCase{"unparsable_proxy", {{"HTTP_PROXY", "http://[::1"}}, kFar, true}),
    CaseName<ExemptionCase>);

// --- REQUEST_METHOD set: a proxy from HTTP_PROXY fails the request

struct CgiCase {
  const char* name;
  Env env;  // REQUEST_METHOD=POST is added
  const char* target;
};

class CgiEnvironment : public testing::TestWithParam<CgiCase> {};

TEST_P(CgiEnvironment, HttpProxyFailsTheRequestWithoutTraffic) {
  const CgiCase& c = GetParam();
  lumotest::ScriptedEndpoint endpoint(Ok);
  lumotest::FakeHttpProxy proxy({.forward_port = endpoint.port()});
  Env env = c.env;
  env["REQUEST_METHOD"] = "POST";
  const Ports ports{.proxy = proxy.port(), .endpoint = endpoint.port()};
  http::Client client = ClientFor(env, ports);

  const std::string target = Fill(c.target, ports);
  auto answer = Post(client, target);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message,
            "Post " + target +
                ": refusing to use HTTP_PROXY value in CGI environment (REQUEST_METHOD is set)");
  EXPECT_EQ(proxy.AcceptedConnections(), 0);
  EXPECT_EQ(endpoint.AcceptedConnections(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CgiEnvironment,
    testing::Values(
        CgiCase{"http_target", {{"HTTP_PROXY", "http://$P"}}, "http://rbac.example/"},
        CgiCase{"lower_case_variable", {{"http_proxy", "http://$P"}}, "http://rbac.example/"},
        CgiCase{
            "https_target_falling_back", {{"HTTP_PROXY", "http://$P"}}, "https://rbac.example/"},
        CgiCase{"socks5_in_http_proxy", {{"HTTP_PROXY", "socks5://$P"}}, "http://rbac.example/"},
        CgiCase{"no_proxy_exempt",
                {{"HTTP_PROXY", "http://$P"}, {"NO_PROXY", "rbac.example"}},
                "http://rbac.example/"},
        CgiCase{"no_proxy_everything",
                {{"HTTP_PROXY", "http://$P"}, {"NO_PROXY", "*"}},
                "http://rbac.example/"},
        CgiCase{"loopback", {{"HTTP_PROXY", "http://$P"}}, "http://127.0.0.1:$E/"},
        CgiCase{"localhost", {{"HTTP_PROXY", "http://$P"}}, "http://localhost:$E/"}),
    CaseName<CgiCase>);

TEST(CgiEnvironment, OtherRoutesStillWork) {
  TlsHttpEndpoint secure(kRbacCert);
  lumotest::ScriptedEndpoint plain(Ok);
  lumotest::FakeHttpProxy tunnel({.forward_port = secure.port()});
  lumotest::FakeHttpProxy forward({.forward_port = plain.port()});
  const Ports ports{.proxy = tunnel.port(), .decoy = forward.port(), .endpoint = plain.port()};

  // HTTPS_PROXY is not a client's "Proxy:" header; it stays in use.
  http::Client https_client = ClientFor(
      {{"REQUEST_METHOD", "POST"}, {"HTTPS_PROXY", "http://$P"}, {"HTTP_PROXY", "http://$D"}},
      ports);
  auto answer = Post(https_client, "https://rbac.example/");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(tunnel.Heads(), std::vector<std::string>{ConnectHead("rbac.example:443")});

  // Without any proxy variable nothing is refused.
  http::Client direct_client = ClientFor({{"REQUEST_METHOD", "POST"}}, ports);
  answer = Post(direct_client, Fill("http://127.0.0.1:$E/", ports));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(plain.Requests().size(), 1u);

  // An empty REQUEST_METHOD is not a CGI environment.
  http::Client plain_client =
      ClientFor({{"REQUEST_METHOD", ""}, {"HTTP_PROXY", "http://$D"}}, ports);
  answer = Post(plain_client, "http://rbac.example/");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(forward.Heads(),
            std::vector<std::string>{PostHead("http://rbac.example/", "rbac.example")});
  EXPECT_EQ(plain.Requests().size(), 2u);
}

// --- failures on the proxy leg, and what their messages may contain

// Each spelling of the proxy's password that must never show in a message.
bool ShowsSecret(const std::string& message) {
  for (std::string_view secret :
       {"s3cret", "s3#cret", "s3%23cret", "YWxpY2U6czNjcmV0", "YWxpY2U6czMjY3JldA", "alice"}) {
    if (message.find(secret) != std::string::npos) return true;
  }
  return false;
}

TEST(ProxyRefusal, RefusedConnectFailsWithTheProxysStatus) {
  struct Case {
    const char* name;
    lumotest::FakeHttpProxyOptions options;
    const char* userinfo;
    const char* want;
  };
  const Case cases[] = {
      {"forbidden",
       {.refuse_status = "403 Forbidden"},
       "alice:s3cret@",
       "Post https://rbac.example/: proxy refused CONNECT: 403 Forbidden"},
      {"wrong_credentials",
       {.required_proxy_authorization = "Basic Ym9iOmh1bnRlcjI="},
       "alice:s3%23cret@",
       "Post https://rbac.example/: proxy refused CONNECT: 407 Proxy Authentication Required"},
      {"no_credentials",
       {.required_proxy_authorization = "Basic Ym9iOmh1bnRlcjI="},
       "",
       "Post https://rbac.example/: proxy refused CONNECT: 407 Proxy Authentication Required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsHttpEndpoint endpoint(kRbacCert);
    lumotest::FakeHttpProxyOptions options = c.options;
    options.forward_port = endpoint.port();
    lumotest::FakeHttpProxy proxy(options);
    http::Client client = ClientFor({{"HTTPS_PROXY", "http://" + std::string(c.userinfo) + "$P"}},
                                    {.proxy = proxy.port()});

    auto answer = Post(client, "https://rbac.example/");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message, c.want);
    EXPECT_EQ(proxy.AcceptedConnections(), 1);
    EXPECT_EQ(endpoint.server().AcceptedConnections(), 0);
  }
}

TEST(ProxyRefusal, RefusalOfAPlainRequestIsAnAnswer) {
  lumotest::ScriptedEndpoint endpoint(Ok);
  lumotest::FakeHttpProxy proxy(
      {.forward_port = endpoint.port(), .refuse_status = "403 Forbidden"});
  http::Client client =
      ClientFor({{"HTTP_PROXY", "http://alice:s3cret@$P"}}, {.proxy = proxy.port()});

  auto answer = Post(client, "http://rbac.example/");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, "403 Forbidden");
  EXPECT_EQ(endpoint.AcceptedConnections(), 0);
}

TEST(ProxyFailure, MessagesNameTheLegButNeverTheCredentials) {
  lumotest::FakeSocks5Proxy wrong_password({.username = "alice", .password = "other"});
  lumotest::FakeSocks5Proxy not_allowed({.reply_code = 2});
  const int closed = lumotest::ClosedPort();
  struct Case {
    const char* name;
    std::string proxy;  // HTTPS_PROXY and HTTP_PROXY
    const char* target;
    std::string want_cause_prefix;
  };
  const std::string closed_at = "127.0.0.1:" + std::to_string(closed);
  const Case cases[] = {
      {"unreachable_http_proxy", "http://alice:s3cret@" + closed_at, "http://rbac.example/",
       "proxyconnect tcp: dial tcp " + closed_at + ": "},
      {"unreachable_http_proxy_tunnel", "http://alice:s3%23cret@" + closed_at,
       "https://rbac.example/", "proxyconnect tcp: dial tcp " + closed_at + ": "},
      {"unreachable_https_proxy", "https://alice:s3cret@" + closed_at, "https://rbac.example/",
       "proxyconnect tcp: dial tcp " + closed_at + ": "},
      {"unreachable_socks5", "socks5://alice:s3cret@" + closed_at, "http://rbac.example/",
       "socks connect tcp " + closed_at + "->rbac.example:80: dial tcp " + closed_at + ": "},
      {"socks5_wrong_password",
       "socks5://alice:s3cret@127.0.0.1:" + std::to_string(wrong_password.port()),
       "https://rbac.example/",
       "socks connect tcp 127.0.0.1:" + std::to_string(wrong_password.port()) +
           "->rbac.example:443: username/password authentication failed"},
      {"socks5_not_allowed",
       "socks5://alice:s3%23cret@127.0.0.1:" + std::to_string(not_allowed.port()),
       "http://rbac.example/",
       "socks connect tcp 127.0.0.1:" + std::to_string(not_allowed.port()) +
           "->rbac.example:80: connection not allowed by ruleset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Client client = ClientFor({{"HTTP_PROXY", c.proxy}, {"HTTPS_PROXY", c.proxy}}, {});
    auto answer = Post(client, c.target);
    ASSERT_FALSE(answer);
    const std::string& message = answer.error().message;
    EXPECT_TRUE(message.starts_with("Post " + std::string(c.target) + ": " + c.want_cause_prefix))
        << message;
    EXPECT_FALSE(ShowsSecret(message)) << message;
  }
}

// --- connection reuse: the pool key includes the proxy

struct PoolCase {
  const char* name;
  const char* proxy_scheme;  // "http" or "socks5"
  const char* target;
};

class ProxiedPooling : public testing::TestWithParam<PoolCase> {};

TEST_P(ProxiedPooling, SameProxyReusesDifferentProxyDoesNot) {
  const PoolCase& c = GetParam();
  const bool tls = std::string_view(c.target).starts_with("https:");
  const bool socks = std::string_view(c.proxy_scheme) == "socks5";
  lumotest::ScriptedEndpoint plain(Ok);
  TlsHttpEndpoint secure(kRbacCert);
  const int forward = tls ? secure.port() : plain.port();
  lumotest::FakeHttpProxy http_a({.forward_port = forward});
  lumotest::FakeHttpProxy http_b({.forward_port = forward});
  lumotest::FakeSocks5Proxy socks_a({.forward_port = forward});
  lumotest::FakeSocks5Proxy socks_b({.forward_port = forward});
  const auto accepted = [&](char which) {
    if (socks) return which == 'a' ? socks_a.AcceptedConnections() : socks_b.AcceptedConnections();
    return which == 'a' ? http_a.AcceptedConnections() : http_b.AcceptedConnections();
  };
  const auto settings_for = [&](char which) {
    const int port = which == 'a' ? (socks ? socks_a.port() : http_a.port())
                                  : (socks ? socks_b.port() : http_b.port());
    return Settings({{"HTTP_PROXY", std::string(c.proxy_scheme) + "://$P"}}, {.proxy = port});
  };
  auto current = std::make_shared<http::ProxySettings>(settings_for('a'));
  http::Client client = ClientWith(current);

  const std::string route = "aaba";
  for (char which : route) {
    *current = settings_for(which);
    auto answer = Post(client, c.target);
    ASSERT_TRUE(answer) << which << ": " << answer.error().message;
    EXPECT_EQ(answer->status, "200 OK");
  }  // each answer is released before the next request

  EXPECT_EQ(accepted('a'), 1);
  EXPECT_EQ(accepted('b'), 1);
  std::vector<int> connections;
  if (tls) {
    for (const auto& r : secure.Requests()) connections.push_back(r.connection);
  } else {
    for (const auto& r : plain.Requests()) connections.push_back(r.connection);
  }
  EXPECT_EQ(connections, (std::vector<int>{1, 1, 2, 1}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ProxiedPooling,
    testing::Values(PoolCase{"http_proxy_http_target", "http", "http://rbac.example/"},
                    PoolCase{"http_proxy_https_target", "http", "https://rbac.example/"},
                    PoolCase{"socks5_http_target", "socks5", "http://rbac.example/"},
                    PoolCase{"socks5_https_target", "socks5", "https://rbac.example/"}),
    CaseName<PoolCase>);

// --- the process-wide client takes its proxies from the environment

TEST(ProcessClient, UsesTheEnvironmentsProxy) {
  // Static: the process reads its settings once, so a repeated run must find
  // the same proxy still there.
  static lumotest::ScriptedEndpoint endpoint(Ok);
  static lumotest::FakeHttpProxy proxy({.forward_port = endpoint.port()});
  static const bool configured = [] {
    for (const char* name :
         {"http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"}) {
      env::Set(name, "");
    }
    env::Set("HTTP_PROXY", "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.port()));
    return true;
  }();
  (void)configured;

  const std::size_t before = proxy.Heads().size();
  auto answer =
      http::ProcessClient().Post("http://rbac.example/", "application/json", std::string(kBody));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, "200 OK");
  const auto heads = proxy.Heads();
  // A repeated run may reuse the first run's connection, whose head is recorded once.
  if (before == 0) {
    EXPECT_EQ(heads, std::vector<std::string>{
                         PostHead("http://rbac.example/", "rbac.example", kAliceBasic)});
  }
  EXPECT_FALSE(endpoint.Requests().empty());
}

}  // namespace
