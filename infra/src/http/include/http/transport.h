// One request, one answer, no redirects. The transport picks the proxy, leases
// a pooled connection or opens one (TCP, a proxy leg, TLS with ALPN), and
// speaks HTTP/1.1 or HTTP/2 on it. Causes come back without the "Post url: "
// prefix, which the client adds. Safe for concurrent use.
//
// The resend rule (MayResend) lives here alone: a failed request goes out again,
// on a new connection, only when it provably was not delivered (no byte of it
// written, or an HTTP/2 stream the peer refused or never processed), or when it
// is idempotent and a reused connection ended without a byte of an answer.
// Anything else fails once, with its error.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "http/error.h"
#include "http/message.h"
#include "http/pool.h"

namespace http {

struct ProxySettings;
class TlsSessionCache;

struct TransportOptions {
  std::chrono::milliseconds dial_limit{30000};
  std::chrono::milliseconds tls_limit{10000};
  // The proxy settings to obey; null means direct connections only. Each
  // scheme and host is routed once while they stay the same.
  std::function<const ProxySettings&()> proxy_settings;
  PoolLimits pool_limits;
};

// The options of the process-wide client: proxies from the environment, read
// once at the first request.
TransportOptions DefaultTransportOptions();

// Whether a request that failed with error, on a connection that had (reused)
// or had not served an earlier request, may go out again.
bool MayResend(const Error& error, const Request& request, bool reused);

class Transport {
 public:
  explicit Transport(TransportOptions options = DefaultTransportOptions());
  ~Transport();

  std::expected<Answer, Error> RoundTrip(std::shared_ptr<const Request> request);

  const ConnectionPool& pool() const { return *pool_; }

 private:
  struct Route;
  // The route of url's scheme and host: the one worked out before, or a new one.
  std::expected<std::shared_ptr<const Route>, Error> RouteFor(const Url& url);
  // What every dial takes besides its route and target.
  struct Dialing {
    std::chrono::milliseconds dial_limit;
    std::chrono::milliseconds tls_limit;
    std::shared_ptr<TlsSessionCache> tls_sessions;
  };
  Dialing DialingNow() const { return {options_.dial_limit, options_.tls_limit, tls_sessions_}; }
  // A connection to target on route (TCP, a proxy leg, TLS with ALPN), and
  // over it a new HTTP/2 session when ALPN chose h2.
  static std::expected<ConnectionPtr, Error> Open(const Dialing& dialing, const Route& route,
                                                  const Url& target);
  static std::expected<Dialed, Error> DialRoute(const Dialing& dialing, const Route& route,
                                                const Url& target);
  // How far an attempt got: a lease (a failure before it is never resent),
  // and whether its connection had served before.
  struct Attempted {
    bool leased = false;
    bool reused = false;
  };
  // One attempt on a lease of the route: pooled, or (a resend) on a new
  // connection or a stream of another pooled session.
  std::expected<Answer, Error> Attempt(const std::shared_ptr<const Route>& route,
                                       const std::shared_ptr<const Request>& request, bool pooled,
                                       Attempted& attempted);
  // A lease from the pool for the route, which dials target when it decides
  // to (a new HTTP/2 session when ALPN chose h2); pooled: idle HTTP/1.1
  // connections may be taken.
  std::expected<Lease, Error> LeaseFor(const std::shared_ptr<const Route>& route, const Url& target,
                                       bool pooled);

  TransportOptions options_;
  std::shared_ptr<ConnectionPool> pool_;
  // Tickets to resume TLS sessions with, per route (its pool key is the origin).
  std::shared_ptr<TlsSessionCache> tls_sessions_;
  std::mutex routes_mutex_;
  // Routes kept; a program with more peers than this works some out again.
  std::array<std::shared_ptr<const Route>, 16> routes_;
  std::size_t next_route_ = 0;                      // where the next route goes, modulo the slots
  std::unique_ptr<ProxySettings> routed_settings_;  // what routes_ were made under
};

}  // namespace http
