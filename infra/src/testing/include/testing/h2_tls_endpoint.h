// An https endpoint on loopback that selects h2 in ALPN and serves every TLS
// stream with a scripted H2Server, each frame in a TLS record of its own. It
// counts the connections it holds open, so a test can tell its own
// descriptors from the client's.
#pragma once

#include <atomic>
#include <string>

#include "testing/h2_server.h"
#include "testing/tls_pki.h"
#include "testing/tls_server.h"

namespace lumotest {

// The HTTP/2 server's view of a server-side TLS stream.
H2ByteStream OverTls(TlsStream& stream);

class H2TlsEndpoint {
 public:
  // The certificate is issued by ProcessTrustedCa() for cert's names.
  explicit H2TlsEndpoint(H2Server::Script script, H2ServerOptions options = {},
                         CertOptions cert = {.dns_names = {"localhost"},
                                             .ip_addresses = {"127.0.0.1"}});

  // "https://host:PORT" + path.
  std::string Url(const std::string& path = "/", const std::string& host = "localhost") const;
  int OpenConnections() const { return open_.load(); }

 private:
  std::atomic<int> open_{0};

 public:
  H2Server h2;
  TlsServer tls;  // last: its threads use the members above
};

}  // namespace lumotest
