// The socks5 client handshake (RFC 1928) with username/password
// authentication (RFC 1929). Reads exactly the bytes of each reply, so the
// tunnel starts clean.
#include <arpa/inet.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "ascii/ascii.h"
#include "proxy.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

// The byte every request to the proxy starts with, and the one CheckVersion expects first in the
// greeting and CONNECT replies; the authentication reply has its own version byte.
constexpr unsigned char kVersion = 5;
constexpr unsigned char kNoAuth = 0;
constexpr unsigned char kUserPassword = 2;
// The method the server picks when it accepts none of the offered ones.
constexpr unsigned char kNoAcceptable = 0xff;

// Fills out completely or fails. Every wait is measured against the one handshake deadline, not a
// fresh timeout per read: with 3 s left, a first read taking 1 s leaves the next wait about 2 s. A
// zero-byte read means the proxy closed the stream.
std::expected<void, Error> ReadExact(Connection& conn, std::span<char> out,
                                     Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < out.size()) {
    // duration_cast truncates, so under a millisecond left counts as 0 and is reported as a
    // timeout.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !conn.WaitReadable(left)) {
      return std::unexpected(Error{"proxy did not answer in time"});
    }
    auto n = conn.Read(out.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return std::unexpected(Error{"proxy closed the connection"});
    got += *n;
  }
  return {};
}

// Texts for the CONNECT reply's status codes 1 to 8; any other code is shown by its number.
std::string ReplyText(unsigned char code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error code " + std::to_string(code);
  }
}

// The version byte every server reply starts with.
std::expected<void, Error> CheckVersion(char version) {
  if (static_cast<unsigned char>(version) == kVersion) return {};
  return std::unexpected(
      Error{"unexpected protocol version " + std::to_string(static_cast<unsigned char>(version))});
}

std::expected<std::uint16_t, Error> ParsePort(std::string_view port) {
  // The five-digit cap keeps the sum below int overflow. "99999" still fails the range check, "0"
  // fails as below 1, and "080" is taken as 80.
  if (port.size() > 5 || !ascii::IsDigits(port)) return std::unexpected(Error{"invalid port"});
  int number = 0;
  for (char c : port) number = number * 10 + (c - '0');
  if (number < 1 || number > 65535) return std::unexpected(Error{"invalid port"});
  return static_cast<std::uint16_t>(number);
}

std::expected<void, Error> Authenticate(Connection& proxy, const UserInfo& user,
                                        Clock::time_point deadline) {
  // Each length goes out as a single byte, hence the 255 cap. The user name must not be empty, but
  // the password may be.
  if (user.username.empty() || user.username.size() > 255 || user.password.size() > 255) {
    return std::unexpected(Error{"socks5 user name and password must be 1 to 255 bytes"});
  }
  std::string message;
  // The sub-negotiation version, 1, not the socks version; the reply's first byte is checked
  // against the same value.
  message += '\x01';
  message += static_cast<char>(user.username.size());
  message += user.username;
  message += static_cast<char>(user.password.size());
  message += user.password;
  if (auto w = proxy.Write(message); !w) return w;
  std::array<char, 2> reply{};
  if (auto r = ReadExact(proxy, reply, deadline); !r) return r;
  // Any status byte other than zero means the proxy rejected the credentials.
  if (reply[0] != '\x01' || reply[1] != '\x00') {
    return std::unexpected(Error{"username/password authentication failed"});
  }
  return {};
}

// The method negotiation: without credentials only "none" is offered; with
// them, also username/password, which then follows.
std::expected<void, Error> Greet(Connection& proxy, const std::optional<UserInfo>& proxy_user,
                                 Clock::time_point deadline) {
  // Laid out as version, count of methods, then the methods.
  std::string greeting{static_cast<char>(kVersion)};
  if (proxy_user) {
    greeting += {'\x02', static_cast<char>(kNoAuth), static_cast<char>(kUserPassword)};
  } else {
    greeting += {'\x01', static_cast<char>(kNoAuth)};
  }
  if (auto w = proxy.Write(greeting); !w) return w;
  std::array<char, 2> chosen{};
  if (auto r = ReadExact(proxy, chosen, deadline); !r) return r;
  if (auto v = CheckVersion(chosen[0]); !v) return v;
  const auto method = static_cast<unsigned char>(chosen[1]);
  // Username/password is followed only when credentials were offered. If the server picks it
  // without them, the check below reports an unsupported method.
  if (method == kUserPassword && proxy_user) return Authenticate(proxy, *proxy_user, deadline);
  if (method == kNoAcceptable) {
    // The same server answer means different things here: with credentials offered, none suited;
    // without them, the proxy wants a login.
    return std::unexpected(Error{proxy_user ? "no acceptable authentication methods"
                                            : "proxy requires authentication"});
  }
  if (method != kNoAuth) {
    return std::unexpected(Error{"unsupported authentication method " + std::to_string(method)});
  }
  return {};
}

// The CONNECT request. A name goes unresolved, so the proxy's resolver
// decides where it leads.
std::expected<std::string, Error> ConnectRequest(std::string_view host, std::uint16_t port) {
  // Version, command 1 (CONNECT), and the reserved zero byte.
  std::string request{static_cast<char>(kVersion), '\x01', '\x00'};
  const std::string host_text(host);
  std::array<unsigned char, 16> address{};
  // The 16-byte buffer fits either family. IPv4 goes out as type 1 with 4 bytes, IPv6 as type 4
  // with 16 bytes, and anything else as a length-prefixed name of type 3.
  if (inet_pton(AF_INET, host_text.c_str(), address.data()) == 1) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(address.data()), 4);
  } else if (inet_pton(AF_INET6, host_text.c_str(), address.data()) == 1) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(address.data()), 16);
  } else {
    if (host.empty() || host.size() > 255) {
      return std::unexpected(Error{"host name must be 1 to 255 bytes"});
    }
    request += '\x03';
    request += static_cast<char>(host.size());
    request += host;
  }
  // Network order: port 8080 (0x1F90) goes out as 0x1F then 0x90.
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xff);
  return request;
}

// The CONNECT reply, read to its last byte (the bound address and port,
// which the tunnel does not need) so the tunnel starts clean.
std::expected<void, Error> ReadConnectReply(Connection& proxy, Clock::time_point deadline) {
  // Version, status, reserved byte and address type; the bound address comes after these.
  std::array<char, 4> reply{};
  if (auto r = ReadExact(proxy, reply, deadline); !r) return r;
  if (auto v = CheckVersion(reply[0]); !v) return v;
  if (reply[1] != 0) return std::unexpected(Error{ReplyText(static_cast<unsigned char>(reply[1]))});
  std::size_t rest = 0;
  switch (reply[3]) {
    case '\x01':
      rest = 4 + 2;
      break;
    case '\x04':
      rest = 16 + 2;
      break;
    case '\x03': {
      std::array<char, 1> length{};
      if (auto r = ReadExact(proxy, length, deadline); !r) return r;
      // A name's length byte comes first, then the name and the 2 port bytes: length 10 gives 12
      // more bytes.
      rest = static_cast<unsigned char>(length[0]) + 2u;
      break;
    }
    default:
      return std::unexpected(
          Error{"unknown address type " + std::to_string(static_cast<unsigned char>(reply[3]))});
  }
  // Sized for the largest case, a 255-byte name plus the port.
  std::array<char, 255 + 2> bound{};
  return ReadExact(proxy, std::span<char>(bound.data(), rest), deadline);
}

}  // namespace

std::expected<void, Error> OpenSocks5(Connection& proxy, std::string_view host,
                                      std::string_view port,
                                      const std::optional<UserInfo>& proxy_user,
                                      std::chrono::milliseconds limit) {
  // One deadline for the greeting, authentication and CONNECT reply together; it bounds only the
  // reads, not the writes.
  const Clock::time_point deadline = Clock::now() + limit;
  // The port is checked before anything is written, so a bad port sends no bytes to the proxy.
  const std::expected<std::uint16_t, Error> port_number = ParsePort(port);
  if (!port_number) return std::unexpected(port_number.error());
  if (auto greeted = Greet(proxy, proxy_user, deadline); !greeted) return greeted;
  const std::expected<std::string, Error> request = ConnectRequest(host, *port_number);
  if (!request) return std::unexpected(request.error());
  if (auto w = proxy.Write(*request); !w) return w;
  return ReadConnectReply(proxy, deadline);
}

}  // namespace http
