// Proxies from the environment: which proxy a target goes through, and the
// handshakes that open a path through one.
//
// Selection is pure (ReadProxySettings + ProxyFor over any getenv); the
// process reads its settings once, at first use, and never again. An http
// target through an http(s) proxy is sent in absolute form on a connection to
// the proxy; anything else goes through a tunnel (CONNECT or socks5) on which
// the caller then starts the target's TLS. Every cause names a proxy by host
// and port only: its credentials never appear in a message.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.h"
#include "http/error.h"
#include "http/http1.h"
#include "http/url.h"

namespace http {

// One NO_PROXY entry, already trimmed and lower-cased.
struct NoProxyRule {
  enum class Kind { kEverything, kAddress, kNetwork, kDomain };
  Kind kind = Kind::kEverything;
  std::array<std::uint8_t, 16> address{};  // kAddress, kNetwork: IPv4 as ::ffff:a.b.c.d
  int prefix_bits = 128;                   // kNetwork: of the 128-bit form
  std::string domain;                      // kDomain: without leading dot
  bool subdomains_only = false;            // kDomain: ".x" and "*.x"
  std::string port;                        // empty: any port
  bool operator==(const NoProxyRule&) const = default;
};

struct ProxySettings {
  std::optional<Url> http_proxy;   // HTTP_PROXY / http_proxy
  std::optional<Url> https_proxy;  // HTTPS_PROXY / https_proxy
  std::vector<NoProxyRule> no_proxy;
  bool cgi = false;  // REQUEST_METHOD set and not empty
  bool operator==(const ProxySettings&) const = default;
};

// Reads the proxy variables through getenv (empty text for unset). A value
// that does not parse, even with "http://" put in front, names no proxy.
ProxySettings ReadProxySettings(const std::function<std::string(std::string_view)>& getenv);

// The settings of this process, read through env::Get on the first call only.
const ProxySettings& ProcessProxySettings();

// Parses NO_PROXY's comma-separated entries; entries that mean nothing are skipped.
std::vector<NoProxyRule> ParseNoProxy(std::string_view value);

// Whether host (a name or IP literal, without brackets) and port are excluded
// by the rules. Names compare without regard to case.
bool NoProxyMatches(const std::vector<NoProxyRule>& rules, std::string_view host,
                    std::string_view port);

// The proxy for target: nullopt to go direct. An error when the proxy would
// come from HTTP_PROXY in a CGI environment, where that variable may have been
// set by a client's "Proxy:" header.
std::expected<std::optional<Url>, Error> ProxyFor(const ProxySettings& settings, const Url& target);

// How to write requests on a connection from DialThroughProxy: absolute form
// with Proxy-Authorization for an http target through an http(s) proxy; the
// defaults for tunnels and direct connections.
RequestHeadOptions ProxyRequestHeadOptions(const std::optional<Url>& proxy, const Url& target);

// Identifies the proxy in a connection-pool key; empty for direct connections.
// Its credentials appear only as a digest.
std::string ProxyPoolKey(const std::optional<Url>& proxy);

// Over an open connection to an http(s) proxy: asks for a tunnel to
// target_host_port ("host:port", IPv6 in brackets) and reads the answer head.
// Any 2xx opens the tunnel; other statuses fail with the proxy's status.
// Reads no byte past the answer head.
std::expected<void, Error> OpenConnectTunnel(Connection& proxy, std::string_view target_host_port,
                                             const std::optional<UserInfo>& proxy_user,
                                             std::chrono::milliseconds limit);

// Over an open connection to a socks5 proxy: asks for a tunnel to host (sent
// unresolved; IP literals as addresses) and port, authenticating with
// username/password when proxy_user is present. The cause of a failure is in
// words ("connection refused"); the caller names the legs.
std::expected<void, Error> OpenSocks5(Connection& proxy, std::string_view host,
                                      std::string_view port,
                                      const std::optional<UserInfo>& proxy_user,
                                      std::chrono::milliseconds limit);

// What DialThroughProxy uses to reach the proxy; tests substitute their own.
struct ProxyDialer {
  // TCP to host/port; DialTcp when empty.
  std::function<std::expected<ConnectionPtr, Error>(std::string_view host, std::string_view port)>
      dial_tcp;
  // TLS to an https proxy, verified against host (the proxy's name); when
  // empty, StartTls offering HTTP/1.1 only.
  std::function<std::expected<ConnectionPtr, Error>(ConnectionPtr, std::string_view host)>
      start_tls;
  std::chrono::milliseconds connect_limit{30000};    // DialTcp's limit when dial_tcp is empty
  std::chrono::milliseconds handshake_limit{30000};  // wait for the CONNECT / socks5 answers
};

// A connection that reaches target through proxy: for an http target through
// an http(s) proxy, the connection to the proxy itself (see
// ProxyRequestHeadOptions); otherwise a tunnel on which the target's TLS can
// start. Causes read like "proxyconnect tcp: dial tcp 127.0.0.1:9: connect:
// connection refused", "proxy refused CONNECT: 403 Forbidden" or
// "socks connect tcp proxy:1080->target:443: connection refused".
std::expected<ConnectionPtr, Error> DialThroughProxy(const Url& proxy, const Url& target,
                                                     const ProxyDialer& dialer);

}  // namespace http
