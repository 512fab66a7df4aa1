/*
 * Serves the scripted HTTP/2 server over TLS. Each TLS connection is wrapped as an H2ByteStream
 * and passed to H2Server::Serve, using a certificate issued by the process-trusted CA and offering
 * ALPN h2 before http/1.1.
 */
#include "testing/h2_tls_endpoint.h"

#include <algorithm>

namespace lumotest {

// An empty read means -1 if the stream has closed and 0 (timeout) otherwise. The lambdas keep a
// reference, so stream must outlive the returned byte stream.
H2ByteStream OverTls(TlsStream& stream) {
  return {[&stream](std::span<char> out, std::chrono::milliseconds timeout) -> long {
            if (stream.Closed()) return -1;
            const std::string bytes = stream.Read(out.size(), timeout);
            if (bytes.empty()) return stream.Closed() ? -1 : 0;
            std::copy(bytes.begin(), bytes.end(), out.begin());
            return static_cast<long>(bytes.size());
          },
          [&stream](std::string_view data) { return stream.Write(data); },
          [&stream] { stream.Abort(); }};
}

namespace {

TlsServerOptions H2Options(const CertOptions& cert) {
  TlsServerOptions options;
  options.identity = ProcessTrustedCa().Issue(cert);
  options.alpn = {"h2", "http/1.1"};
  return options;
}

}  // namespace

H2TlsEndpoint::H2TlsEndpoint(H2Server::Script script, H2ServerOptions options, CertOptions cert)
    : h2(std::move(script), options), tls(H2Options(cert), [this](TlsStream& stream) {
        // open_ counts the TLS connections currently inside Serve.
        ++open_;
        h2.Serve(OverTls(stream));
        --open_;
      }) {}

std::string H2TlsEndpoint::Url(const std::string& path, const std::string& host) const {
  return "https://" + host + ":" + std::to_string(tls.port()) + path;
}

}  // namespace lumotest
