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

// How requests to one scheme and host go out. Worked out once and shared by
// every later request there.
struct Transport::Route {
  std::string scheme;  // of the targets it serves
  std::string host;    // as the targets' URLs write it, port included
  SharedPoolKey key;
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
    : options_(std::move(options)),
      pool_(std::make_shared<ConnectionPool>(options_.pool_limits)),
      tls_sessions_(std::make_shared<TlsSessionCache>()) {}

Transport::~Transport() = default;

std::expected<std::shared_ptr<const Transport::Route>, Error> Transport::RouteFor(const Url& url) {
  const ProxySettings* settings = options_.proxy_settings ? &options_.proxy_settings() : nullptr;
  {
    std::lock_guard lock(routes_mutex_);
    // Other settings than the routes were made under: they all go.
    if (settings && !(routed_settings_ && *routed_settings_ == *settings)) {
      routes_ = {};
      routed_settings_ = std::make_unique<ProxySettings>(*settings);
    }
    for (const auto& route : routes_) {
      if (route && route->host == url.host && route->scheme == url.scheme) return route;
    }
  }
  auto route = std::make_shared<Route>();
  route->scheme = url.scheme;
  route->host = url.host;
  route->tls = url.scheme == "https";
  if (settings) {
    auto proxy = ProxyFor(*settings, url);
    if (!proxy) return std::unexpected(proxy.error());
    route->proxy = std::move(*proxy);
  }
  route->key = std::make_shared<const PoolKey>(
      PoolKey{url.scheme, url.Hostname(), url.PortOrDefault(), ProxyPoolKey(route->proxy)});
  route->head_options = ProxyRequestHeadOptions(route->proxy, url);
  route->head_options.host_lines = HostLines(url.host);
  std::lock_guard lock(routes_mutex_);
  // Past the limit, the oldest route makes room.
  routes_[next_route_ % routes_.size()] = route;
  ++next_route_;
  return route;
}

std::expected<Answer, Error> Transport::RoundTrip(std::shared_ptr<const Request> request) {
  const auto route = RouteFor(request->url);
  // One variable for every attempt, and no other return: an answer is not
  // moved on its way out.
  Attempted attempted;
  std::expected<Answer, Error> answer =
      route ? Attempt(*route, request, true, attempted)
            : std::expected<Answer, Error>(std::unexpect, route.error());
  for (int attempt = 2; !answer && attempted.leased && attempt <= kMaxAttempts &&
                        MayResend(answer.error(), *request, attempted.reused);
       ++attempt) {
    answer = Attempt(*route, request, false, attempted);
  }
  return answer;
}

std::expected<Answer, Error> Transport::Attempt(const std::shared_ptr<const Route>& route,
                                                const std::shared_ptr<const Request>& request,
                                                bool pooled, Attempted& attempted) {
  attempted = {};
  auto lease = LeaseFor(route, request->url, pooled);
  if (!lease) return std::unexpected(lease.error());
  attempted = {.leased = true, .reused = lease->reused()};
  return lease->session() ? lease->session()->RoundTrip(request, lease->TakeReservation())
                          : ExchangeHttp1(std::move(*lease), request, route->head_options);
}

std::expected<Lease, Error> Transport::LeaseFor(const std::shared_ptr<const Route>& route,
                                                const Url& target, bool pooled) {
  // The pool decides whether to dial, and where; this says how. Each function
  // captures one reference, which it keeps in place: three would go to the
  // heap at every request.
  const struct {
    const Transport& transport;
    const std::shared_ptr<const Route>& route;
    const Url& target;
  } how{*this, route, target};
  const Dial dial = [&how]() -> std::expected<Dialed, Error> {
    return DialRoute(how.transport.DialingNow(), *how.route, how.target);
  };
  const GetOptions options{.reuse_idle = pooled,
                           .may_multiplex = route->tls,
                           .wait_limit = options_.dial_limit + options_.tls_limit,
                           // For the dialer thread, which may outlive this call (and the
                           // transport): copies of what the dial uses, made only when handed over.
                           .owned_dial = [&how]() -> Dial {
                             return [dialing = how.transport.DialingNow(), route = how.route,
                                     target = how.target] {
                               return DialRoute(dialing, *route, target);
                             };
                           }};
  return pool_->Get(route->key, options, dial);
}

std::expected<Dialed, Error> Transport::DialRoute(const Dialing& dialing, const Route& route,
                                                  const Url& target) {
  auto connection = Open(dialing, route, target);
  if (!connection) return std::unexpected(connection.error());
  if (NegotiatedProtocol(**connection) != "h2") return Dialed{std::move(*connection), nullptr};
  auto session = H2Session::Start(std::move(*connection));
  if (!session) return std::unexpected(session.error());
  return Dialed{nullptr, std::move(*session)};
}

std::expected<ConnectionPtr, Error> Transport::Open(const Dialing& dialing, const Route& route,
                                                    const Url& target) {
  std::expected<ConnectionPtr, Error> connection;
  if (route.proxy) {
    ProxyDialer dialer;
    dialer.connect_limit = dialing.dial_limit;
    connection = DialThroughProxy(*route.proxy, target, dialer);
  } else {
    connection = DialTcp(route.key->host, route.key->port, dialing.dial_limit);
  }
  if (!connection || !route.tls) return connection;
  static constexpr std::array<std::string_view, 2> kAlpn{"h2", "http/1.1"};
  return StartTls(std::move(*connection), route.key->host, kAlpn, dialing.tls_limit,
                  {dialing.tls_sessions, route.key});
}

}  // namespace http
