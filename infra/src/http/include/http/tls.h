// TLS client connections and the trusted roots they verify against.
//
// StartTls runs a TLS 1.2/1.3 handshake over any open Connection (a TCP socket
// or another TLS stream, as through an https proxy), verifies the server's chain
// and its name (DNS names, or IP SANs for an IP literal), offers the given ALPN
// protocols and sends SNI for names only. The handshake never blocks past its
// limit. Failures say what failed, e.g. "tls: failed to verify certificate:
// x509: certificate signed by unknown authority" or "tls: handshake timeout".
//
// The trusted roots are loaded once per process, at the first handshake, from
// SSL_CERT_FILE / SSL_CERT_DIR or else the distributions' well-known bundle and
// directories; OpenSSL's compiled-in paths and its config file are never used.
// The shared client context is safe to use from many threads at once.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/connection.h"
#include "http/error.h"

struct x509_store_st;

namespace http {

// What a completed handshake agreed on; Connection::Tls() points at it.
struct TlsState {
  std::string version;      // "TLSv1.2" or "TLSv1.3"
  std::string cipher;       // e.g. "TLS_AES_128_GCM_SHA256"
  std::string alpn;         // "h2", "http/1.1" or empty when none was selected
  std::string server_name;  // the SNI sent; empty for an IP literal
};

inline constexpr std::chrono::milliseconds kTlsHandshakeLimit{10'000};

// Starts TLS over transport. server_host is the URL's host name or IP literal
// (IPv6 without brackets). alpn lists the protocols to offer, e.g. {"h2",
// "http/1.1"}. The returned connection owns transport.
std::expected<ConnectionPtr, Error> StartTls(ConnectionPtr transport, std::string_view server_host,
                                             std::span<const std::string_view> alpn,
                                             std::chrono::milliseconds handshake_limit);

// The protocol that the handshake of connection selected ("h2", "http/1.1"),
// or empty text for a connection without TLS or without ALPN.
std::string NegotiatedProtocol(const Connection& connection);

// The trust-store settings taken from the environment (empty means unset).
struct TrustStoreEnv {
  std::string cert_file;  // SSL_CERT_FILE
  std::string cert_dir;   // SSL_CERT_DIR, a colon-separated list of directories
};

// Where the trusted roots come from. Only directories that exist are listed.
struct TrustStore {
  std::string file;               // a PEM bundle; empty when there is none
  std::vector<std::string> dirs;  // every file in them is read (SSL_CERT_DIR)
  // Searched by subject-hash file name ("1a2b3c4d.0") only when a chain needs
  // an issuer: the distributions' directories mostly repeat the bundle, and
  // parsing them all would double the cost of the first handshake.
  std::vector<std::string> hashed_dirs;
};

// Chooses the trust store. SSL_CERT_FILE replaces the well-known bundles and
// SSL_CERT_DIR the well-known directories; otherwise the first well-known
// bundle that exists under root, and the well-known directories that exist
// there (as hashed_dirs). root is "/" for real use; tests point it at a
// scratch tree.
TrustStore FindTrustStore(const TrustStoreEnv& env, const std::filesystem::path& root);

struct X509StoreFree {
  void operator()(x509_store_st* store) const;
};
using X509StorePtr = std::unique_ptr<x509_store_st, X509StoreFree>;

// Loads the certificates of store into a fresh OpenSSL certificate store.
// Unreadable or oversized files are skipped; no certificate at all (with no
// hashed directory to fall back on) is an error.
std::expected<X509StorePtr, Error> LoadTrustStore(const TrustStore& store);

}  // namespace http
