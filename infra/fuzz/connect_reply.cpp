// The CONNECT handshake against a proxy that sends the input's bytes after
// the first: bit 0 of that byte says whether credentials are offered, the
// byte seeds the sizes of the pieces the bytes arrive in. The handshake reads
// the answer head up to its blank line and not one byte further, so the
// tunnel starts clean; it opens the tunnel exactly for a 2xx head and
// otherwise fails with the proxy's status or the head's fault; a proxy that
// ends before its head is done fails the handshake.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "proxy.h"
#include "scripted_connection.h"

namespace {

// Where a head ends: after the first blank line that follows the status
// line, a blank line being a lone LF or CR LF; npos while there is none.
std::size_t HeadEnd(std::string_view bytes) {
  std::size_t start = bytes.find('\n');
  if (start == std::string_view::npos) return start;
  ++start;
  while (start < bytes.size()) {
    const std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) return end;
    const std::string_view line = bytes.substr(start, end - start);
    if (line.empty() || line == "\r") return end + 1;
    start = end + 1;
  }
  return std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::optional<http::UserInfo> user;
  if ((data[0] & 1) != 0) user = http::UserInfo{"al ice", "p@ss:w", true};
  const std::string_view peer = fuzz::Bytes(data + 1, size - 1);

  fuzz::ScriptedConnection conn(peer, data[0]);
  const auto result =
      http::OpenConnectTunnel(conn, "rbac.example:443", user, std::chrono::milliseconds(5000));
  const std::string shown = "proxy sent " + fuzz::Show(peer) +
                            (result ? std::string(": opened") : ": " + result.error().message);

  const std::string sent =
      std::string("CONNECT rbac.example:443 HTTP/1.1\r\nHost: rbac.example:443\r\n") +
      (user ? "Proxy-Authorization: Basic YWwgaWNlOnBAc3M6dw==\r\n" : "") + "\r\n";
  if (conn.written() != sent) fuzz::Fail("the request is the CONNECT head", shown);

  const std::size_t end = HeadEnd(peer);
  if (end == std::string_view::npos) {
    if (result || conn.consumed() != peer.size()) {
      fuzz::Fail("a proxy that ends before its head is done fails the handshake", shown);
    }
    return 0;
  }
  if (conn.consumed() != end) {
    fuzz::Fail("the handshake reads the head and not one byte further",
               shown + "\nread " + std::to_string(conn.consumed()) + ", the head has " +
                   std::to_string(end));
  }
  const auto head = http::ParseAnswerHead(peer.substr(0, end), "CONNECT");
  if (!head || !*head) {
    if (result || !result.error().message.starts_with("proxyconnect tcp: ")) {
      fuzz::Fail("a malformed head fails the proxy leg", shown);
    }
    return 0;
  }
  const int code = (*head)->head.status_code;
  if (result.has_value() != (code >= 200 && code <= 299)) {
    fuzz::Fail("the tunnel opens exactly for a 2xx answer", shown);
  }
  if (!result && !result.error().message.starts_with("proxy refused CONNECT: ")) {
    fuzz::Fail("a refusal names the proxy's status", shown);
  }
  return 0;
}
