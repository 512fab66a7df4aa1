// TLS client connections and the trusted roots they verify against.
//
// StartTls runs a TLS 1.2/1.3 handshake over any open Connection (a TCP socket
// or another TLS stream, as through an https proxy), verifies the server's chain
// and its name (DNS names, or IP SANs for an IP literal), offers the given ALPN
// protocols and sends SNI for names only. The handshake never blocks past its
// limit. Failures say what failed, e.g. "tls: failed to verify certificate:
// x509: certificate signed by unknown authority" or "tls: handshake timeout".
//
// With a TlsResumption, a TLS 1.3 session to the same origin is resumed from a
// ticket the origin gave on an earlier connection (tls_session_cache.h: each
// ticket once, never for another origin or server name, never with early
// data), and the tickets this connection receives are kept for later ones. A
// failed handshake drops the origin's tickets.
//
// The client context and its trusted roots (http/trust.h) are set up once per
// process, at the first handshake, from SSL_CERT_FILE / SSL_CERT_DIR or else
// the distributions' well-known bundle and directories; OpenSSL's compiled-in
// paths and its config file are never used, nor its error strings or its
// tables of every cipher and digest: only what a handshake and a chain's
// verification need is set up. The shared client context is safe to use from
// many threads at once.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/connection.h"
#include "http/error.h"
#include "http/lease.h"
#include "tls_session_cache.h"
#include "trust.h"

namespace http {

// What a completed handshake agreed on; Connection::Tls() points at it.
struct TlsState {
  std::string version;      // "TLSv1.2" or "TLSv1.3"
  std::string cipher;       // e.g. "TLS_AES_128_GCM_SHA256"
  std::string alpn;         // "h2", "http/1.1" or empty when none was selected
  std::string server_name;  // the SNI sent; empty for an IP literal
  bool resumed = false;     // the session was resumed from a ticket
};

// Where a connection's session tickets come from and go: the cache and the
// origin they are filed under. Without a cache every handshake is a full one.
struct TlsResumption {
  std::shared_ptr<TlsSessionCache> cache;
  SharedPoolKey origin;
};

inline constexpr std::chrono::milliseconds kTlsHandshakeLimit{10'000};

// Starts TLS over transport. server_host is the URL's host name or IP literal
// (IPv6 without brackets). alpn lists the protocols to offer, e.g. {"h2",
// "http/1.1"}. The returned connection owns transport.
std::expected<ConnectionPtr, Error> StartTls(ConnectionPtr transport, std::string_view server_host,
                                             std::span<const std::string_view> alpn,
                                             std::chrono::milliseconds handshake_limit,
                                             TlsResumption resumption = {});

// Sets up the process's client context now rather than at the first
// handshake; its failure, if any, is the one every handshake would report.
std::expected<void, Error> PrepareTls();

// The protocol that the handshake of connection selected ("h2", "http/1.1"),
// or empty text for a connection without TLS or without ALPN.
std::string NegotiatedProtocol(const Connection& connection);

}  // namespace http
