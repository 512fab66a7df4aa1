// The socks5 handshake against a proxy that sends the input's bytes after the
// first two: the first byte says whether credentials are offered (bit 0) and
// which kind of target is asked for (bits 1-2), the second seeds the sizes of
// the pieces the bytes arrive in. The handshake succeeds exactly when the
// replies are well formed and say yes; it reads exactly the replies' bytes,
// never one more, so the tunnel starts clean; what it sends is the greeting,
// the credentials when asked for, and the request for the target; and no
// failure shows the password.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "proxy.h"
#include "scripted_connection.h"

namespace {

struct Target {
  std::string_view host;
  std::string address;  // as sent: type, then address or length and name
};

const Target kTargets[] = {
    {"rbac.example", std::string("\x03\x0c", 2) + "rbac.example"},
    {"10.1.2.3", std::string("\x01\x0a\x01\x02\x03", 5)},
    {"2001:db8::1", std::string("\x04\x20\x01\x0d\xb8", 5) + std::string(11, '\0') + "\x01"},
    {"rbac.example", std::string("\x03\x0c", 2) + "rbac.example"},
};

constexpr std::string_view kPassword = "s3cret-password";

// How a well-behaved client reads the replies: how many bytes it takes, and
// whether they open the tunnel.
struct Expected {
  bool opens = false;
  std::size_t consumed = 0;
};

Expected Walk(std::string_view peer, bool credentials) {
  Expected out;
  const auto take = [&](std::size_t n) {
    if (peer.size() - out.consumed < n) {
      out.consumed = peer.size();
      return false;
    }
    out.consumed += n;
    return true;
  };
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(peer[at]); };
  if (!take(2) || byte(0) != 5) return out;
  const unsigned char method = byte(1);
  if (method == 2 && credentials) {
    if (!take(2) || byte(2) != 1 || byte(3) != 0) return out;
  } else if (method != 0) {
    return out;
  }
  const std::size_t reply = out.consumed;
  if (!take(4) || byte(reply) != 5 || byte(reply + 1) != 0) return out;
  std::size_t rest = 0;
  switch (byte(reply + 3)) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3:
      if (!take(1)) return out;
      rest = byte(reply + 4) + 2u;
      break;
    default:
      return out;
  }
  out.opens = take(rest);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool credentials = (data[0] & 1) != 0;
  const Target& target = kTargets[(data[0] >> 1) & 3];
  const std::string_view peer = fuzz::Bytes(data + 2, size - 2);
  std::optional<http::UserInfo> user;
  if (credentials) user = http::UserInfo{"bob", std::string(kPassword), true};

  fuzz::ScriptedConnection conn(peer, data[1]);
  const auto result =
      http::OpenSocks5(conn, target.host, "443", user, std::chrono::milliseconds(5000));
  const Expected expected = Walk(peer, credentials);
  const std::string shown = std::string(credentials ? "with" : "without") + " credentials, to " +
                            std::string(target.host) + ", proxy sent " + fuzz::Show(peer) +
                            (result ? std::string(": opened") : ": " + result.error().message);

  if (result.has_value() != expected.opens) {
    fuzz::Fail("the tunnel opens exactly for well-formed replies that say yes", shown);
  }
  if (conn.consumed() != expected.consumed) {
    fuzz::Fail("the handshake reads exactly the replies' bytes",
               shown + "\nread " + std::to_string(conn.consumed()) + ", replies take " +
                   std::to_string(expected.consumed));
  }
  if (!result && (result.error().message.empty() ||
                  result.error().message.find(kPassword) != std::string::npos)) {
    fuzz::Fail("a failure has a cause that does not show the password", shown);
  }

  // What went out: the greeting, credentials when the proxy chose them, the request.
  std::string sent =
      credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  const bool authenticated =
      credentials && peer.size() >= 2 && peer[0] == '\x05' && peer[1] == '\x02';
  if (authenticated) sent += std::string("\x01\x03", 2) + "bob" + "\x0f" + std::string(kPassword);
  const bool requested = peer.size() >= 2 && peer[0] == '\x05' &&
                         (peer[1] == '\x00' || (authenticated && peer.size() >= 4 &&
                                                peer[2] == '\x01' && peer[3] == '\x00'));
  if (requested) sent += std::string("\x05\x01\x00", 3) + target.address + "\x01\xbb";
  if (conn.written() != sent) {
    fuzz::Fail("the handshake sends the greeting, the credentials and the request",
               shown + "\nsent " + fuzz::Show(conn.written()) + "\nwant " + fuzz::Show(sent));
  }
  return 0;
}
