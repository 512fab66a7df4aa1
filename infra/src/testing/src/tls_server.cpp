/*
 * Runs a loopback TLS test server. The constructor builds an OpenSSL context from
 * TlsServerOptions, opens a listener and starts an acceptor thread, which polls in short ticks and
 * gives each accepted socket its own worker thread. Each worker takes a snapshot of the current
 * context under Impl's mutex, so Replace only affects later connections. The worker completes the
 * handshake, records what the ClientHello offered and what was negotiated, then runs the handler
 * on a ServerStream or idles until the client leaves. open_fds_, finished_ and changed_ let the
 * destructor shut down sockets that are still open and let tests wait for a given number of
 * finished connections; PlainPeer is a listener without TLS that reads and can send one fixed
 * reply.
 */
#include "testing/tls_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/request_split.h"
#include "testing/scripted_endpoint.h"

namespace lumotest {
namespace {

// Poll tick for the accept and idle loops; it bounds how long a set stopping flag can go
// unnoticed.
constexpr int kPollMs = 20;
constexpr int kIoTimeoutSeconds = 5;  // no single socket operation of the server blocks longer
// Longest time a connection without a handler, or a PlainPeer connection, is kept open.
constexpr auto kIdleLimit = std::chrono::seconds(30);

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

// True only when the descriptor becomes readable within timeout_ms; both a timeout and a poll
// error give false.
bool PollIn(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// Accepts one connection if one is waiting within a poll tick.
int AcceptOne(int listener) {
  // Returning -1 on an empty tick lets the caller recheck its stopping flag every kPollMs.
  if (!PollIn(listener, kPollMs)) return -1;
  // SOCK_CLOEXEC keeps the socket from being inherited across exec by any child process.
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  // The send and receive timeouts make blocking reads and writes inside OpenSSL give up after five
  // seconds instead of hanging a worker.
  timeval tv{kIoTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Records go out as written, as from a real server; otherwise a small record
  // can wait behind the client's delayed acknowledgement.
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// ALPN selection callback. arg is the server's wire-format list built in MakeContext, in which
// each protocol is one length byte followed by its name.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* out_size, const unsigned char* in,
               unsigned in_size, void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* chosen = nullptr;
  // Walks the server's list first, so the server's preference wins.
  if (SSL_select_next_proto(&chosen, out_size, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in,
                            in_size) != OPENSSL_NPN_NEGOTIATED) {
    // When no protocol is shared, the server sends no ALPN answer and the handshake goes on
    // without one.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Answers requests until the client leaves or, with once, after the first.
void AnswerRequests(TlsStream& stream, const std::string& answer, bool once) {
  // Once the buffer holds more than 1 MiB without a complete request, the handler stops instead of
  // letting it grow further.
  constexpr std::size_t kMaxRequestBytes = 1 << 20;
  std::string buffer;
  for (;;) {
    // Each complete request found in buffer is answered before any further read; a failed write,
    // or once being set, ends the handler.
    if (TakeRequest(buffer)) {
      if (!stream.Write(answer) || once) return;
      continue;
    }
    if (buffer.size() > kMaxRequestBytes) return;
    // A read that times out after five seconds or finds the stream closed returns empty, which
    // ends the handler.
    const std::string more = stream.Read(64 * 1024, std::chrono::seconds(5));
    if (more.empty()) return;
    buffer += more;
  }
}

// Two-byte code points of a list that starts with a length of length_bytes.
std::vector<int> CodePoints(const unsigned char* data, std::size_t size, std::size_t length_bytes) {
  std::vector<int> out;
  // length_bytes skips the list's own length prefix, which is not compared with size. For example,
  // supported_versions data 04 03 04 03 03 with length_bytes 1 gives 0x0304 and 0x0303; a trailing
  // odd byte is dropped.
  if (size < length_bytes) return out;
  for (std::size_t at = length_bytes; at + 1 < size; at += 2)
    out.push_back(data[at] << 8 | data[at + 1]);
  return out;
}

// Records what the (first) ClientHello of a connection offered.
int RecordClientHello(SSL* ssl, int*, void*) {
  // hello is the ClientHello that the worker attached as app data. A non-empty cipher list means
  // an earlier hello on this connection was already recorded, so only the first is kept.
  auto* hello = static_cast<ClientHello*>(SSL_get_app_data(ssl));
  if (!hello || !hello->cipher_suites.empty()) return SSL_CLIENT_HELLO_SUCCESS;
  const unsigned char* data = nullptr;
  const std::size_t ciphers = SSL_client_hello_get0_ciphers(ssl, &data);
  // The cipher list comes without a length prefix, so length_bytes is 0.
  hello->cipher_suites = CodePoints(data, ciphers, 0);
  std::size_t size = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_versions, &data, &size) == 1) {
    // supported_versions starts with a one-byte length; supported_groups and signature_algorithms
    // start with a two-byte one.
    hello->versions = CodePoints(data, size, 1);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &data, &size) == 1) {
    hello->groups = CodePoints(data, size, 2);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_signature_algorithms, &data, &size) == 1) {
    hello->signature_algorithms = CodePoints(data, size, 2);
  }
  // Only the presence of the pre-shared key and early-data extensions is recorded, not their
  // contents.
  hello->pre_shared_key = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk, &data, &size) == 1;
  hello->early_data = SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_early_data, &data, &size) == 1;
  return SSL_CLIENT_HELLO_SUCCESS;
}

// TlsStream over one accepted connection. It borrows ssl and fd, which ServeConnection frees and
// closes after the stream goes out of scope.
class ServerStream final : public TlsStream {
 public:
  ServerStream(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}

  std::string Read(std::size_t max, std::chrono::milliseconds timeout) override {
    if (closed_ || max == 0) return {};
    // SSL_pending counts bytes already decrypted inside OpenSSL, which a socket poll would not
    // see. Read waits on the socket only when none are buffered, and returns empty at the timeout.
    if (SSL_pending(ssl_) == 0 && !PollIn(fd_, static_cast<int>(timeout.count()))) return {};
    std::string out(max, '\0');
    std::size_t n = 0;
    const int rc = SSL_read_ex(ssl_, out.data(), max, &n);
    if (rc != 1) {
      // A non-application record (e.g. a key update) is not the end.
      if (SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ) closed_ = true;
      // Clearing the error queue keeps a failure on this connection from showing up in a later
      // OpenSSL call on the same thread.
      ERR_clear_error();
      return {};
    }
    out.resize(n);
    return out;
  }

  bool Write(std::string_view data) override {
    std::size_t n = 0;
    // An empty write succeeds without calling OpenSSL.
    const bool ok = data.empty() || SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1;
    if (!ok) ERR_clear_error();
    return ok;
  }

  std::string ServerName() const override {
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    return name ? name : "";
  }

  std::string Alpn() const override {
    const unsigned char* data = nullptr;
    unsigned size = 0;
    SSL_get0_alpn_selected(ssl_, &data, &size);
    return data ? std::string(reinterpret_cast<const char*>(data), size) : std::string();
  }

  bool Closed() const override { return closed_; }

  void Abort() override {
    // A linger of zero seconds makes the later close reset the connection instead of closing it in
    // order. aborted_ also stops ServeConnection from sending close_notify.
    const linger now{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    aborted_ = true;
  }
  bool Aborted() const { return aborted_; }

 private:
  SSL* ssl_;
  int fd_;
  bool closed_ = false;
  bool aborted_ = false;
};

// One configuration of the server: a context and what its callbacks read.
struct ServerContext {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx{nullptr, &SSL_CTX_free};
  // ALPN list in wire format. It is stored here so that its address stays valid for SelectAlpn for
  // as long as the context lives.
  std::string alpn_wire;
};

std::shared_ptr<ServerContext> MakeContext(const TlsServerOptions& options) {
  // OPENSSL_INIT_NO_LOAD_CONFIG keeps the system OpenSSL configuration file from changing the test
  // server's settings.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  auto context = std::make_shared<ServerContext>();
  context->ctx.reset(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* ctx = context->ctx.get();
  // TLS 1.2 is the lowest allowed version; tls12_only also makes it the highest, otherwise TLS 1.3
  // is allowed too.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (options.tls12_only) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // This cipher list governs only TLS 1.2 and below; TLS 1.3 suites stay at OpenSSL's defaults.
  if (!options.tls12_ciphers.empty() &&
      SSL_CTX_set_cipher_list(ctx, options.tls12_ciphers.c_str()) != 1) {
    ADD_FAILURE() << "test server: bad cipher list " << options.tls12_ciphers;
  }
  // TLS 1.3 session tickets stay on unless asked: they are records without
  // application data after the handshake, which the client must cope with.
  if (!options.tickets) SSL_CTX_set_num_tickets(ctx, 0);
  // A value above zero lets TLS 1.3 clients send 0-RTT data on a resumed connection.
  SSL_CTX_set_max_early_data(ctx, options.max_early_data);
  // The callback gets null as its argument and finds its record through each SSL's app data
  // instead.
  SSL_CTX_set_client_hello_cb(ctx, RecordClientHello, nullptr);

  BioPtr cert_bio(BIO_new_mem_buf(options.identity.cert_pem.data(),
                                  static_cast<int>(options.identity.cert_pem.size())),
                  &BIO_free);
  X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  BioPtr key_bio(BIO_new_mem_buf(options.identity.key_pem.data(),
                                 static_cast<int>(options.identity.key_pem.size())),
                 &BIO_free);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    ADD_FAILURE() << "test server: bad certificate or key";
  }
  // The context keeps its own references to the certificate and key, so the parsed copies are
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!options.chain_pem.empty()) {
    BioPtr chain_bio(
        BIO_new_mem_buf(options.chain_pem.data(), static_cast<int>(options.chain_pem.size())),
        &BIO_free);
    // Reads certificates until the PEM text runs out; add0 hands ownership of each one to the
    // context.
    while (X509* extra = PEM_read_bio_X509(chain_bio.get(), nullptr, nullptr, nullptr)) {
      SSL_CTX_add0_chain_cert(ctx, extra);
    }
  }
  // Drops the end-of-input error that the last PEM_read_bio_X509 leaves when the chain is
  // exhausted, along with any other queued errors.
  ERR_clear_error();

  // Each protocol is prefixed by its length as one byte. For example, {"h2", "http/1.1"} gives
  // \x02h2\x08http/1.1.
  for (const auto& protocol : options.alpn) {
    context->alpn_wire += static_cast<char>(protocol.size());
    context->alpn_wire += protocol;
  }
  if (!options.alpn.empty()) SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, &context->alpn_wire);
  return context;
}

}  // namespace

struct TlsServer::Impl {
  std::mutex mutex;
  std::shared_ptr<ServerContext> context;
};

// The acceptor thread starts last, once the context and the listener it reads are in place.
TlsServer::TlsServer(TlsServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>()), handler_(std::move(handler)) {
  impl_->context = MakeContext(options);
  listener_ = ListenOnLoopback(options.ipv6);
  acceptor_ = std::thread([this] { Serve(); });
}

// The new context is built outside the lock. Connections already being served keep their
// shared_ptr to the old context until they finish.
void TlsServer::Replace(TlsServerOptions options) {
  auto context = MakeContext(options);
  std::lock_guard lock(impl_->mutex);
  impl_->context = std::move(context);
}

TlsServer::~TlsServer() {
  // The acceptor is stopped and joined first, so workers_ gets no new entries while it is joined
  // below.
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutting down the open sockets wakes workers blocked in reads so the joins can finish; each
    // worker still closes its own descriptor.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
}

bool TlsServer::WaitForFinished(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // True if at least n connections finished before the timeout. Each worker notifies changed_
  // after raising finished_ under mutex_.
  return changed_.wait_for(lock, timeout, [&] { return finished_.load() >= n; });
}

void TlsServer::Serve() {
  while (!stopping_) {
    const int fd = AcceptOne(listener_.fd());
    if (fd < 0) continue;
    // accepted_ is counted before the handshake, so it includes connections whose handshake fails.
    ++accepted_;
    {
      std::lock_guard lock(mutex_);
      // The descriptor is registered under mutex_ before its worker starts, so the destructor can
      // shut it down.
      open_fds_.insert(fd);
    }
    workers_.emplace_back([this, fd] { ServeConnection(fd); });
  }
}

void TlsServer::ServeConnection(int fd) {
  // OpenSSL writes to the socket with write(); a client that has already gone
  // must give this thread EPIPE, not kill the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // The context is copied under the lock and held for the whole connection, so Replace cannot free
  // it during the handshake.
  std::shared_ptr<ServerContext> context;
  {
    std::lock_guard lock(impl_->mutex);
    context = impl_->context;
  }
  SSL* ssl = SSL_new(context->ctx.get());
  SSL_set_fd(ssl, fd);
  ClientHello hello;
  // RecordClientHello fills hello through this pointer during SSL_accept; hello stays in scope
  // until after SSL_free.
  SSL_set_app_data(ssl, &hello);
  if (SSL_accept(ssl) == 1) {
    ServerStream stream(ssl, fd);
    // Counted as resumed only when the server accepted the client's earlier session.
    const bool resumed = SSL_session_reused(ssl) == 1;
    if (resumed) ++resumed_;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    handshakes_.Add(Handshake{stream.ServerName(), stream.Alpn(), SSL_get_version(ssl),
                              cipher ? SSL_CIPHER_get_name(cipher) : "", resumed, hello});
    if (handler_) {
      handler_(stream);
    } else {
      // With no handler, the connection is only drained until the client closes, the server stops
      // or kIdleLimit passes.
      const auto until = std::chrono::steady_clock::now() + kIdleLimit;
      while (!stopping_ && !stream.Closed() && std::chrono::steady_clock::now() < until) {
        stream.Read(4096, std::chrono::milliseconds(kPollMs));
      }
    }
    // After Abort no close_notify is sent, so the client sees the reset caused by SO_LINGER.
    if (!stream.Aborted()) SSL_shutdown(ssl);
  }
  // A failed handshake also reaches this point, so on both paths the socket is closed and counted
  // as finished.
  ERR_clear_error();
  SSL_free(ssl);
  {
    std::lock_guard lock(mutex_);
    // The descriptor is closed while mutex_ is held, so the destructor cannot shut down a
    // descriptor number already reused by another socket.
    open_fds_.erase(fd);
    ::close(fd);
    ++finished_;
  }
  changed_.notify_all();
}

PlainPeer::PlainPeer(std::optional<std::string> reply) : reply_(std::move(reply)) {
  listener_ = ListenOnLoopback();
  acceptor_ = std::thread([this] { Serve(); });
}

PlainPeer::~PlainPeer() {
  stopping_ = true;
  // Joining the acceptor is enough, because PlainPeer serves one connection at a time on that
  // thread.
  acceptor_.join();
}

void PlainPeer::Serve() {
  while (!stopping_) {
    const int fd = AcceptOne(listener_.fd());
    if (fd < 0) continue;
    ++accepted_;
    // A connection is held at most kIdleLimit. It ends earlier when the client closes, on a read
    // error, or right after the first read when a reply is set.
    const auto until = std::chrono::steady_clock::now() + kIdleLimit;
    char buffer[4096];
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      if (!PollIn(fd, kPollMs)) continue;
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
      // The reply is sent with MSG_NOSIGNAL, so a peer that already left gives EPIPE rather than
      // SIGPIPE.
      if (reply_) {
        ::send(fd, reply_->data(), reply_->size(), MSG_NOSIGNAL);
        break;
      }
    }
    ::close(fd);
  }
}

// The handler answers the first complete request and returns, after which ServeConnection closes
// the connection.
TlsServer::Handler AnswerOnceAndClose(std::string answer) {
  return [answer = std::move(answer)](TlsStream& stream) { AnswerRequests(stream, answer, true); };
}

TlsServer::Handler AnswerEveryRequest(std::string answer) {
  return [answer = std::move(answer)](TlsStream& stream) { AnswerRequests(stream, answer, false); };
}

}  // namespace lumotest
