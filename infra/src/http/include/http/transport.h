// One request, one answer, no redirects. The transport picks the proxy, takes
// a pooled connection or opens one (TCP, a proxy leg, TLS with ALPN), and
// speaks HTTP/1.1 or HTTP/2 on it. Causes come back without the "Post url: "
// prefix, which the client adds. Safe for concurrent use.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "http/error.h"
#include "http/message.h"
#include "http/pool.h"

namespace http {

struct ProxySettings;

struct TransportOptions {
  std::chrono::milliseconds dial_limit{30000};
  std::chrono::milliseconds tls_limit{10000};
  // The proxy settings to obey; null means direct connections only.
  std::function<const ProxySettings&()> proxy_settings;
  PoolLimits pool_limits;
};

// The options of the process-wide client: proxies from the environment, read
// once at the first request.
TransportOptions DefaultTransportOptions();

class Transport {
 public:
  explicit Transport(TransportOptions options = DefaultTransportOptions());

  std::expected<Answer, Error> RoundTrip(std::shared_ptr<const Request> request);

  const ConnectionPool& pool() const { return *pool_; }

 private:
  struct Route;
  std::expected<ConnectionPtr, Error> Open(const Route& route) const;
  std::expected<Answer, Error> RoundTripOn(const Route& route,
                                           const std::shared_ptr<const Request>& request);

  TransportOptions options_;
  std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace http
