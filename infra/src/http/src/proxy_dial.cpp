// Reaching a target through a proxy: the connection to the proxy, the CONNECT
// tunnel, and how requests are written on what comes back.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "dial.h"
#include "proxy.h"
#include "tls.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// A CONNECT answer carries no more than a status line and a few fields.
constexpr std::size_t kMaxConnectAnswerBytes = 64 * 1024;
// At most this much of the proxy's status text goes into an error message.
constexpr std::size_t kMaxStatusInMessage = 128;

// Rejects empty text and any control character, space or DEL. This keeps a tunnel target from
// adding words or lines to the CONNECT request line or Host field.
bool SafeForHead(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return !text.empty();
}

std::string Prefixed(std::string_view prefix, const Error& error) {
  return std::string(prefix) + error.message;
}

}  // namespace

RequestHeadOptions ProxyRequestHeadOptions(const std::optional<Url>& proxy, const Url& target) {
  RequestHeadOptions options;
  // Only an http target through an http or https proxy gets absolute form. https targets are
  // tunneled, and socks5 proxies keep the defaults.
  if (!proxy || target.scheme != "http") return options;
  if (proxy->scheme != "http" && proxy->scheme != "https") return options;
  options.absolute_form = true;
  if (proxy->user) options.proxy_authorization = BasicCredentials(*proxy->user);
  return options;
}

std::string ProxyPoolKey(const std::optional<Url>& proxy) {
  if (!proxy) return {};
  // Credentials are part of the key, since connections opened with other ones
  // are not interchangeable; they are kept only as a digest.
  Url without_user = *proxy;
  // The key text is built without the user part, so plain credentials never appear in it.
  without_user.user.reset();
  std::string key = without_user.String();
  if (proxy->user) {
    // NUL separators keep "ab"+"c" distinct from "a"+"bc". The last flag separates an empty
    // password from none.
    const std::string secret = proxy->user->username + '\0' + proxy->user->password + '\0' +
                               (proxy->user->has_password ? "1" : "0");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(secret.data(), secret.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    key += '#';
    // Each digest byte becomes two lowercase hex digits, high nibble first, after a '#'.
    for (unsigned i = 0; i < size; ++i) {
      key += kHex[digest[i] >> 4];
      key += kHex[digest[i] & 15];
    }
  }
  return key;
}

std::expected<void, Error> OpenConnectTunnel(Connection& proxy, std::string_view target_host_port,
                                             const std::optional<UserInfo>& proxy_user,
                                             std::chrono::milliseconds limit) {
  // The target is checked before anything is written to the proxy.
  if (!SafeForHead(target_host_port)) {
    return std::unexpected(Error{"proxyconnect tcp: invalid tunnel target"});
  }
  std::string head = "CONNECT ";
  head += target_host_port;
  head += " HTTP/1.1\r\nHost: ";
  head += target_host_port;
  head += "\r\n";
  if (proxy_user) head += "Proxy-Authorization: " + BasicCredentials(*proxy_user) + "\r\n";
  head += "\r\n";
  if (auto w = proxy.Write(head); !w) {
    return std::unexpected(Error{Prefixed("proxyconnect tcp: ", w.error())});
  }

  // One byte at a time: what follows the head belongs to the tunnel.
  const Clock::time_point deadline = Clock::now() + limit;
  std::string answer;
  while (true) {
    // The size cap is checked before every byte, so the head read is bounded at
    // kMaxConnectAnswerBytes.
    if (answer.size() >= kMaxConnectAnswerBytes) {
      return std::unexpected(Error{"proxyconnect tcp: CONNECT answer head too long"});
    }
    // One deadline covers the whole answer; the remaining time is recomputed before each byte.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !proxy.WaitReadable(left)) {
      return std::unexpected(Error{"proxyconnect tcp: proxy did not answer CONNECT in time"});
    }
    char c = 0;
    auto n = proxy.Read(std::span<char>(&c, 1));
    if (!n) return std::unexpected(Error{Prefixed("proxyconnect tcp: ", n.error())});
    // A zero-byte read means the proxy closed the connection.
    if (*n == 0) {
      return std::unexpected(Error{"proxyconnect tcp: proxy closed the connection during CONNECT"});
    }
    answer += c;
    // The head ends with a blank line, LF or CR LF, whatever the lines before end with.
    if (c != '\n' || !(answer.ends_with("\n\n") || answer.ends_with("\n\r\n"))) continue;
    // The head is parsed only when a blank line has just arrived. If the parser yields no head
    // yet, reading continues.
    auto parsed = ParseAnswerHead(answer, "CONNECT");
    if (!parsed) return std::unexpected(Error{Prefixed("proxyconnect tcp: ", parsed.error())});
    if (!*parsed) continue;
    const AnswerHead& got = (*parsed)->head;
    // Bytes after the head stay unread on the connection, for the tunnel.
    if (got.status_code >= 200 && got.status_code <= 299) return {};
    std::string status = got.status.substr(0, kMaxStatusInMessage);
    // An empty status text falls back to the numeric code.
    if (status.empty()) status = std::to_string(got.status_code);
    return std::unexpected(Error{"proxy refused CONNECT: " + status});
  }
}

std::expected<ConnectionPtr, Error> DialThroughProxy(const Url& proxy, const Url& target,
                                                     const ProxyDialer& dialer) {
  std::string scheme = proxy.scheme;
  // socks5h is handled exactly as socks5.
  if (scheme == "socks5h") scheme = "socks5";
  if (scheme != "http" && scheme != "https" && scheme != "socks5") {
    // The scheme in the message is cut to 32 characters, and replaced by "?" if it holds a space
    // or control character.
    std::string shown = scheme.substr(0, 32);
    if (!SafeForHead(shown)) shown = "?";
    return std::unexpected(Error{"proxyconnect: unsupported proxy scheme \"" + shown +
                                 "\" (http, https and socks5 are supported)"});
  }
  const std::string proxy_host = proxy.Hostname();
  const std::string proxy_port = proxy.PortOrDefault();
  const std::string target_host = target.Hostname();
  const std::string target_port = target.PortOrDefault();
  const std::string socks_prefix = "socks connect tcp " + JoinHostPort(proxy_host, proxy_port) +
                                   "->" + JoinHostPort(target_host, target_port) + ": ";
  // socks failures name both legs; http and https proxies use "proxyconnect tcp: ".
  const std::string leg_prefix = scheme == "socks5" ? socks_prefix : "proxyconnect tcp: ";

  // A dialer's own dial_tcp replaces DialTcp, and connect_limit then goes unused.
  auto conn = dialer.dial_tcp ? dialer.dial_tcp(proxy_host, proxy_port)
                              : DialTcp(proxy_host, proxy_port, dialer.connect_limit);
  if (!conn) return std::unexpected(Error{Prefixed(leg_prefix, conn.error())});

  if (scheme == "socks5") {
    if (auto s = OpenSocks5(**conn, target_host, target_port, proxy.user, dialer.handshake_limit);
        !s) {
      return std::unexpected(Error{Prefixed(socks_prefix, s.error())});
    }
    // A socks5 tunnel is returned at once; no TLS is started to the proxy itself.
    return conn;
  }

  if (scheme == "https") {
    if (dialer.start_tls) {
      // TLS to an https proxy is verified against the proxy's name. The target's own TLS, if any,
      // runs later inside the tunnel.
      conn = dialer.start_tls(std::move(*conn), proxy_host);
    } else {
      // HTTP/1.1 only: the proxy is spoken to in HTTP/1.1 whatever the target speaks.
      static constexpr std::string_view kAlpn[] = {"http/1.1"};
      conn = StartTls(std::move(*conn), proxy_host, kAlpn, kTlsHandshakeLimit);
    }
    if (!conn) return std::unexpected(Error{Prefixed(leg_prefix, conn.error())});
  }
  if (target.scheme == "http") return conn;  // requests go to the proxy in absolute form
  // Any target scheme other than http is tunneled with CONNECT. The error goes back without
  // another prefix, since OpenConnectTunnel's messages carry their own.
  if (auto t = OpenConnectTunnel(**conn, JoinHostPort(target_host, target_port), proxy.user,
                                 dialer.handshake_limit);
      !t) {
    return std::unexpected(t.error());
  }
  return conn;
}

}  // namespace http
