#include "http/transport.h"

#include <array>
#include <optional>

#include "dial.h"
#include "h2.h"
#include "http1_exchange.h"
#include "proxy.h"
#include "tls.h"

namespace http {
namespace {

// The first attempt and at most two resends, each on a connection of its own.
constexpr int kMaxAttempts = 3;

bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

}  // namespace

struct Transport::Route {
  const Url* target = nullptr;
  PoolKey key;
  bool tls = false;
  std::optional<Url> proxy;
  RequestHeadOptions head_options;
};

TransportOptions DefaultTransportOptions() {
  TransportOptions options;
  options.proxy_settings = [] -> const ProxySettings& { return ProcessProxySettings(); };
  return options;
}

bool MayResend(const Error& error, const Request& request, bool reused) {
  switch (error.kind) {
    case ErrorKind::kNotSent:
    case ErrorKind::kRefused:
      return true;
    case ErrorKind::kUnanswered:
      // A connection that served before may have been closed by the peer just
      // as the request went out; asking again is harmless only if idempotent.
      return reused && IsIdempotent(request.method);
    case ErrorKind::kOther:
      return false;
  }
  return false;
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), pool_(std::make_shared<ConnectionPool>(options_.pool_limits)) {}

std::expected<Answer, Error> Transport::RoundTrip(std::shared_ptr<const Request> request) {
  const Url& url = request->url;
  Route route;
  route.target = &url;
  route.tls = url.scheme == "https";
  route.key.scheme = url.scheme;
  route.key.host = url.Hostname();
  route.key.port = url.PortOrDefault();
  if (options_.proxy_settings) {
    auto proxy = ProxyFor(options_.proxy_settings(), url);
    if (!proxy) return std::unexpected(proxy.error());
    route.proxy = std::move(*proxy);
  }
  route.key.proxy = ProxyPoolKey(route.proxy);
  route.head_options = ProxyRequestHeadOptions(route.proxy, url);

  for (int attempt = 1;; ++attempt) {
    auto lease = LeaseFor(route, attempt == 1);
    if (!lease) return std::unexpected(lease.error());
    const bool reused = lease->reused();
    auto answer = lease->session() ? lease->session()->RoundTrip(request)
                                   : ExchangeHttp1(std::move(*lease), request, route.head_options);
    if (answer || attempt == kMaxAttempts || !MayResend(answer.error(), *request, reused)) {
      return answer;
    }
  }
}

std::expected<Lease, Error> Transport::LeaseFor(const Route& route, bool pooled) {
  if (pooled) {
    if (auto lease = pool_->Acquire(route.key)) return std::move(*lease);
  }
  auto connection = Open(route);
  if (!connection) return std::unexpected(connection.error());
  if (NegotiatedProtocol(**connection) != "h2")
    return pool_->Adopt(std::move(*connection), route.key);
  auto session = H2Session::Start(std::move(*connection));
  if (!session) return std::unexpected(session.error());
  pool_->AddSession(route.key, *session);
  return Lease(std::move(*session), route.key, false);
}

std::expected<ConnectionPtr, Error> Transport::Open(const Route& route) const {
  std::expected<ConnectionPtr, Error> connection;
  if (route.proxy) {
    ProxyDialer dialer;
    dialer.connect_limit = options_.dial_limit;
    connection = DialThroughProxy(*route.proxy, *route.target, dialer);
  } else {
    connection = DialTcp(route.key.host, route.key.port, options_.dial_limit);
  }
  if (!connection || !route.tls) return connection;
  static constexpr std::array<std::string_view, 2> kAlpn{"h2", "http/1.1"};
  return StartTls(std::move(*connection), route.key.host, kAlpn, options_.tls_limit);
}

}  // namespace http
