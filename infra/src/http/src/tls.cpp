// TLS over a Connection through a BIO of our own, so the same code runs over a
// TCP socket and over a TLS tunnel. The BIO keeps a read buffer; WaitReadable
// looks at it and at the records OpenSSL already holds before polling below.
#include "tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "env/environment.h"
#include "tls_library.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// Error texts quote names taken from certificates; keep them one printable line.
constexpr std::size_t kMaxNamesInError = 10;
constexpr std::size_t kMaxNameInError = 255;

std::string Printable(std::string_view text) {
  std::string out(text.substr(0, kMaxNameInError));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return out;
}

// The library's error strings are never loaded (a million instructions at
// start-up for text almost never shown); the reasons a client can meet are
// named here as the library names them, the rest by their code.
std::string ReasonText(unsigned long code) {
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  if (ERR_GET_LIB(code) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(code)) {
      case SSL_R_WRONG_VERSION_NUMBER:
        return "wrong version number";
      case SSL_R_UNSUPPORTED_PROTOCOL:
        return "unsupported protocol";
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
        return "no protocols available";
      case SSL_R_UNEXPECTED_MESSAGE:
        return "unexpected message";
      case SSL_R_UNEXPECTED_RECORD:
        return "unexpected record";
      case SSL_R_PACKET_LENGTH_TOO_LONG:
        return "packet length too long";
      case SSL_R_RECORD_LENGTH_MISMATCH:
        return "record length mismatch";
      case SSL_R_LENGTH_MISMATCH:
        return "length mismatch";
      case SSL_R_BAD_PACKET_LENGTH:
        return "bad packet length";
      case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        return "decryption failed or bad record mac";
      case SSL_R_BAD_SIGNATURE:
        return "bad signature";
      case SSL_R_WRONG_SIGNATURE_TYPE:
        return "wrong signature type";
      case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        return "no suitable signature algorithm";
      case SSL_R_BAD_KEY_SHARE:
        return "bad key share";
      case SSL_R_WRONG_CURVE:
        return "wrong curve";
      case SSL_R_WRONG_CIPHER_RETURNED:
        return "wrong cipher returned";
      case SSL_R_EXCESSIVE_MESSAGE_SIZE:
        return "excessive message size";
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return "certificate verify failed";
      case SSL_R_CA_MD_TOO_WEAK:
        return "ca md too weak";
      case SSL_R_EE_KEY_TOO_SMALL:
        return "ee key too small";
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return "unexpected eof while reading";
      case SSL_R_UNSAFE_LEGACY_RENEGOTIATION_DISABLED:
        return "unsafe legacy renegotiation disabled";
      default:
        break;
    }
  }
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "error %08lX", code);
  return text.data();
}

std::string LastOpenSslReason() {
  const unsigned long code = ERR_peek_last_error();
  return code ? ReasonText(code) : "unknown error";
}

// The state the BIO callbacks work on. It lives inside the connection, so its
// address is stable for the SSL object's whole life.
struct BioState {
  Connection* transport = nullptr;
  std::optional<Clock::time_point> deadline;  // set during the handshake only
  bool nonblocking = false;                   // set while WaitReadable probes
  bool known_readable = false;  // the transport was just seen readable: no need to look again
  std::array<char, 16 * 1024> buffer;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::optional<Error> error;  // the transport's own failure, reported unchanged
  bool timed_out = false;
  bool eof = false;
  std::string first_bytes;  // the start of what the peer sent, to spot non-TLS peers
  std::size_t written = 0;  // bytes the transport took, to tell whether a write got out at all

  std::size_t Buffered() const { return end - begin; }
};

int BioRead(BIO* bio, char* out, int size) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  if (state->Buffered() == 0) {
    if (state->nonblocking && !std::exchange(state->known_readable, false) &&
        !state->transport->WaitReadable(std::chrono::milliseconds(0))) {
      BIO_set_retry_read(bio);
      return -1;
    }
    if (state->deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*state->deadline - Clock::now());
      if (left.count() <= 0 || !state->transport->WaitReadable(left)) {
        state->timed_out = true;
        return -1;
      }
    }
    auto n = state->transport->Read(state->buffer);
    if (!n) {
      state->error = std::move(n.error());
      return -1;
    }
    if (*n == 0) {
      state->eof = true;
      return 0;
    }
    if (state->first_bytes.size() < 3) {
      state->first_bytes.append(state->buffer.data(),
                                std::min<std::size_t>(*n, 3 - state->first_bytes.size()));
    }
    state->begin = 0;
    state->end = *n;
  }
  const auto count = std::min<std::size_t>(static_cast<std::size_t>(size), state->Buffered());
  std::memcpy(out, state->buffer.data() + state->begin, count);
  state->begin += count;
  return static_cast<int>(count);
}

int BioWrite(BIO* bio, const char* data, int size) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (size <= 0) return 0;
  auto written = state->transport->Write(std::string_view(data, static_cast<std::size_t>(size)));
  if (!written) {
    state->error = std::move(written.error());
    return -1;
  }
  state->written += static_cast<std::size_t>(size);
  return size;
}

long BioCtrl(BIO* bio, int cmd, long, void*) {
  auto* state = static_cast<BioState*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return state ? static_cast<long>(state->Buffered()) : 0;
    case BIO_CTRL_EOF:
      return state && state->eof ? 1 : 0;
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* ConnectionBioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "connection");
    if (m) {
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

int KeepTicket(SSL* ssl, SSL_SESSION* session);

std::expected<SslCtxPtr, Error> BuildContext() {
  // Read the settings before taking the read lock: the lock is not re-entrant.
  const TrustStoreEnv env_settings{env::Get("SSL_CERT_FILE"), env::Get("SSL_CERT_DIR")};
  const auto lock = env::ReadLock();
  const auto library = TlsLibraryContext();
  if (!library) return std::unexpected(library.error());
  auto store = LoadTrustStore(FindTrustStore(env_settings, "/"), *library);
  if (!store) return std::unexpected(store.error());
  SslCtxPtr ctx(SSL_CTX_new_ex(*library, nullptr, TLS_client_method()));
  if (!ctx)
    return std::unexpected(Error{"tls: cannot create a TLS context: " + LastOpenSslReason()});
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Many servers close without close_notify; the HTTP framing detects truncation.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Sessions are handed to KeepTicket as they arrive and kept per origin by
  // the caller's cache, never in the context's own store.
  SSL_CTX_set_session_cache_mode(ctx.get(),
                                 SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), KeepTicket);
  SSL_CTX_set_cert_store(ctx.get(), store->release());
  return ctx;
}

// The process-wide client context, built at the first handshake.
const std::expected<SslCtxPtr, Error>& SharedContext() {
  static const std::expected<SslCtxPtr, Error> context = BuildContext();
  return context;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr v6;
  in_addr v4;
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::string FormatIp(const ASN1_OCTET_STRING* ip) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  const int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : 0;
  if (family == 0 || !inet_ntop(family, ip->data, text.data(), text.size())) return "?";
  return text.data();
}

// The DNS and IP names of a certificate's subjectAltName.
void SubjectAltNames(X509* cert, std::vector<std::string>& dns, std::vector<std::string>& ips) {
  if (!cert) return;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* s = name->d.dNSName;
      dns.push_back(Printable(std::string_view(reinterpret_cast<const char*>(s->data),
                                               static_cast<std::size_t>(s->length))));
    } else if (name->type == GEN_IPADD) {
      ips.push_back(FormatIp(name->d.iPAddress));
    }
  }
  GENERAL_NAMES_free(names);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size() && i < kMaxNamesInError; ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  if (names.size() > kMaxNamesInError) {
    out += " and " + std::to_string(names.size() - kMaxNamesInError) + " more";
  }
  return out;
}

X509* PeerLeaf(SSL* ssl) {
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) return leaf;
  // After a failed verification only the received chain is kept.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  return chain && sk_X509_num(chain) > 0 ? sk_X509_value(chain, 0) : nullptr;
}

std::string VerifyFailure(SSL* ssl, long result, const std::string& host, bool ip_literal) {
  std::string why;
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      why = "certificate signed by unknown authority";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      why = "certificate has expired or is not yet valid";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      std::vector<std::string> dns, ips;
      SubjectAltNames(PeerLeaf(ssl), dns, ips);
      const auto& names = ip_literal ? ips : dns;
      if (names.empty()) {
        why = ip_literal ? "cannot validate certificate for " + host +
                               " because it doesn't contain any IP SANs"
                         : "certificate is not valid for any names, but wanted to match " + host;
      } else {
        why = "certificate is valid for " + JoinNames(names) + ", not " + host;
      }
      break;
    }
    default:
      why = X509_verify_cert_error_string(result);
  }
  return "tls: failed to verify certificate: x509: " + why;
}

// A TLS record starts with its content type (handshake 22 or alert 21) and
// major version 3.
bool LooksLikeTls(std::string_view first) {
  if (first.empty()) return true;
  const auto type = static_cast<unsigned char>(first[0]);
  if (type != 22 && type != 21) return false;
  return first.size() < 2 || first[1] == 3;
}

class TlsConnection final : public Connection {
 public:
  explicit TlsConnection(ConnectionPtr transport) : transport_(std::move(transport)) {
    bio_state_.transport = transport_.get();
  }

  ~TlsConnection() override {
    // A courtesy close_notify on a healthy stream; never wait for the reply.
    if (ssl_ && handshake_done_ && !broken_ && !bio_state_.error) {
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
  }

  std::expected<void, Error> Handshake(SSL_CTX* ctx, std::string_view server_host,
                                       std::span<const std::string_view> alpn,
                                       std::chrono::milliseconds limit, TlsResumption resumption) {
    ERR_clear_error();
    if (auto created = CreateSession(ctx); !created) return created;
    auto name = SetServerName(server_host);
    if (!name) return std::unexpected(std::move(name.error()));
    if (auto offered = OfferAlpn(alpn); !offered) return offered;
    OfferTicket(std::move(resumption), *name);
    if (auto done = RunHandshake(*name, limit); !done) return done;
    state_ = AgreedState(*name);
    return {};
  }

  // Files a session the server sent, once the handshake verified it; whether
  // it was taken (otherwise the library frees it).
  bool Keep(SSL_SESSION* session) {
    if (!handshake_done_ || !resumption_.cache) return false;
    resumption_.cache->Put(*resumption_.origin, server_name_, SslSessionPtr(session));
    return true;
  }

  std::expected<std::size_t, Error> Read(std::span<char> out) override {
    if (out.empty()) return 0;
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_.get(), out.data(), out.size(), &n);
    if (rc == 1) return n;
    const int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (bio_state_.error) return std::unexpected(*bio_state_.error);
    if (bio_state_.eof && err == SSL_ERROR_SYSCALL) return 0;
    broken_ = true;
    auto failure = Error{"tls: read: " + LastOpenSslReason()};
    ERR_clear_error();
    return std::unexpected(std::move(failure));
  }

  std::expected<void, Error> Write(std::string_view data) override {
    // Counted in records and below them: a record the socket took in part was sent.
    const std::size_t records_before = bio_state_.written;
    const std::uint64_t written_before = transport_->WrittenBytes();
    while (!data.empty()) {
      ERR_clear_error();
      std::size_t n = 0;
      if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) != 1) {
        broken_ = true;
        Error failure =
            bio_state_.error ? *bio_state_.error : Error{"tls: write: " + LastOpenSslReason()};
        ERR_clear_error();
        const bool none_out =
            bio_state_.written == records_before && transport_->WrittenBytes() == written_before;
        failure.kind = none_out ? ErrorKind::kNotSent : ErrorKind::kOther;
        return std::unexpected(std::move(failure));
      }
      data.remove_prefix(n);
    }
    return {};
  }

  bool WaitReadable(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (SSL_pending(ssl_.get()) > 0) return true;
      if (bio_state_.Buffered() == 0) {
        const auto left =
            std::max(std::chrono::milliseconds(0),
                     std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!transport_->WaitReadable(left)) return false;
        bio_state_.known_readable = true;
      }
      // Bytes have arrived: let OpenSSL process them without blocking, since
      // they may be a partial record or one without application data (a
      // session ticket), after which a Read would still block.
      ERR_clear_error();
      char byte;
      std::size_t n = 0;
      bio_state_.nonblocking = true;
      const int rc = SSL_peek_ex(ssl_.get(), &byte, 1, &n);
      bio_state_.nonblocking = false;
      bio_state_.known_readable = false;
      if (rc == 1) return true;
      if (SSL_get_error(ssl_.get(), rc) != SSL_ERROR_WANT_READ) {
        ERR_clear_error();
        return true;  // end of stream or an error: a Read reports it at once
      }
      if (Clock::now() >= deadline) return false;
    }
  }

  bool HoldsUnreadInput() const override {
    return SSL_pending(ssl_.get()) > 0 || bio_state_.Buffered() > 0;
  }

  std::uint64_t WrittenBytes() const override { return transport_->WrittenBytes(); }
  bool NoneAcknowledgedSince(std::uint64_t mark) const override {
    return transport_->NoneAcknowledgedSince(mark);
  }

  std::shared_ptr<const TlsState> Tls() const override { return state_; }

  int Fd() const override { return transport_->Fd(); }

 private:
  // The server name as verified and sent: a DNS name (its rooted form
  // matches like the plain one) or an IP literal.
  struct ServerName {
    std::string host;
    bool ip_literal = false;
  };

  std::expected<void, Error> CreateSession(SSL_CTX* ctx) {
    ssl_.reset(SSL_new(ctx));
    if (!ssl_)
      return std::unexpected(Error{"tls: cannot create a TLS session: " + LastOpenSslReason()});
    SSL_set_app_data(ssl_.get(), this);
    BIO* bio = BIO_new(ConnectionBioMethod());
    if (!bio)
      return std::unexpected(Error{"tls: cannot create a TLS session: " + LastOpenSslReason()});
    BIO_set_data(bio, &bio_state_);
    SSL_set_bio(ssl_.get(), bio, bio);
    return {};
  }

  // The name the chain must be valid for, and the SNI for a DNS name.
  std::expected<ServerName, Error> SetServerName(std::string_view server_host) {
    ServerName name{std::string(server_host), false};
    name.ip_literal = IsIpLiteral(name.host);
    if (name.ip_literal) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), name.host.c_str()) != 1) {
        return std::unexpected(Error{"tls: invalid IP address \"" + Printable(server_host) + "\""});
      }
      return name;
    }
    std::string& host = name.host;
    if (host.ends_with('.')) host.pop_back();
    const Error invalid{"tls: invalid server name \"" + Printable(server_host) + "\""};
    if (host.empty() || host.size() > 253 || host.find_first_of(":/% ") != std::string::npos) {
      return std::unexpected(invalid);
    }
    SSL_set_hostflags(ssl_.get(),
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (SSL_set1_host(ssl_.get(), host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl_.get(), host.c_str()) != 1) {
      return std::unexpected(invalid);
    }
    return name;
  }

  std::expected<void, Error> OfferAlpn(std::span<const std::string_view> alpn) {
    if (alpn.empty()) return {};
    std::string wire;
    for (const auto protocol : alpn) {
      if (protocol.empty() || protocol.size() > 255) {
        return std::unexpected(Error{"tls: invalid ALPN protocol \"" + Printable(protocol) + "\""});
      }
      wire += static_cast<char>(protocol.size());
      wire += protocol;
    }
    // Unlike most OpenSSL calls this one returns 0 on success.
    if (SSL_set_alpn_protos(ssl_.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size())) != 0) {
      return std::unexpected(Error{"tls: cannot set ALPN protocols"});
    }
    return {};
  }

  // Remembers where this connection's tickets go, and offers one the origin
  // gave before for the same server name, if any.
  void OfferTicket(TlsResumption resumption, const ServerName& name) {
    if (!resumption.cache || !resumption.origin) return;
    resumption_ = std::move(resumption);
    if (!name.ip_literal) server_name_ = name.host;
    // SSL_set_session takes a reference of its own.
    if (const auto ticket = resumption_.cache->Take(*resumption_.origin, server_name_)) {
      SSL_set_session(ssl_.get(), ticket.get());
    }
  }

  std::expected<void, Error> RunHandshake(const ServerName& name, std::chrono::milliseconds limit) {
    SSL_set_connect_state(ssl_.get());
    bio_state_.deadline = Clock::now() + limit;
    const int rc = [&] {
      const TlsLibraryScope scope;
      return SSL_do_handshake(ssl_.get());
    }();
    bio_state_.deadline.reset();
    if (rc == 1) {
      handshake_done_ = true;
      return {};
    }
    broken_ = true;
    // Whatever the origin's tickets were made with, it is not to be trusted now.
    if (resumption_.cache) resumption_.cache->Forget(*resumption_.origin);
    auto failure = HandshakeFailure(name.host, name.ip_literal);
    ERR_clear_error();
    return std::unexpected(std::move(failure));
  }

  std::shared_ptr<const TlsState> AgreedState(const ServerName& name) const {
    auto state = std::make_shared<TlsState>();
    state->version = SSL_get_version(ssl_.get());
    if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get())) {
      state->cipher = SSL_CIPHER_get_name(cipher);
    }
    const unsigned char* selected = nullptr;
    unsigned selected_size = 0;
    SSL_get0_alpn_selected(ssl_.get(), &selected, &selected_size);
    if (selected) state->alpn.assign(reinterpret_cast<const char*>(selected), selected_size);
    if (!name.ip_literal) state->server_name = name.host;
    state->resumed = SSL_session_reused(ssl_.get()) == 1;
    return state;
  }

  Error HandshakeFailure(const std::string& host, bool ip_literal) {
    if (bio_state_.timed_out) return Error{"tls: handshake timeout"};
    if (bio_state_.error) return *bio_state_.error;
    if (!LooksLikeTls(bio_state_.first_bytes)) {
      return Error{"tls: first record does not look like a TLS handshake"};
    }
    const long verify = SSL_get_verify_result(ssl_.get());
    if (verify != X509_V_OK) return Error{VerifyFailure(ssl_.get(), verify, host, ip_literal)};
    const unsigned long code = ERR_peek_last_error();
    const int reason = ERR_GET_REASON(code);
    if (code && ERR_GET_LIB(code) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET) {
      return Error{std::string("remote error: tls: ") +
                   SSL_alert_desc_string_long(reason - SSL_AD_REASON_OFFSET)};
    }
    if (bio_state_.eof) return Error{"tls: handshake failed: connection closed by peer"};
    return Error{"tls: handshake failed: " + LastOpenSslReason()};
  }

  // Declared first so that the SSL object, which calls into both, goes first.
  ConnectionPtr transport_;
  BioState bio_state_;
  SslPtr ssl_;
  std::shared_ptr<const TlsState> state_;
  TlsResumption resumption_;  // where tickets go; no cache: they are let go
  std::string server_name_;   // the SNI sent; empty for an IP literal
  bool handshake_done_ = false;
  bool broken_ = false;
};

// The context's new-session callback. In TLS 1.3 tickets come after the
// handshake, while the connection reads; in TLS 1.2 the session comes at the
// end of the handshake and is refused by the cache.
int KeepTicket(SSL* ssl, SSL_SESSION* session) {
  auto* connection = static_cast<TlsConnection*>(SSL_get_app_data(ssl));
  return connection && connection->Keep(session) ? 1 : 0;
}

}  // namespace

std::expected<ConnectionPtr, Error> StartTls(ConnectionPtr transport, std::string_view server_host,
                                             std::span<const std::string_view> alpn,
                                             std::chrono::milliseconds handshake_limit,
                                             TlsResumption resumption) {
  const auto& ctx = SharedContext();
  if (!ctx) return std::unexpected(ctx.error());
  if (!ConnectionBioMethod()) return std::unexpected(Error{"tls: cannot set up the TLS transport"});
  auto connection = std::make_unique<TlsConnection>(std::move(transport));
  if (auto done = connection->Handshake(ctx->get(), server_host, alpn, handshake_limit,
                                        std::move(resumption));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  return connection;
}

std::expected<void, Error> PrepareTls() {
  const auto& ctx = SharedContext();
  if (!ctx) return std::unexpected(ctx.error());
  return {};
}

std::string NegotiatedProtocol(const Connection& connection) {
  const auto state = connection.Tls();
  return state ? state->alpn : std::string();
}

}  // namespace http
