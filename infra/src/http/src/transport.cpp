#include "http/transport.h"

#include <array>
#include <optional>

#include "http/h2.h"
#include "http/http1_exchange.h"
#include "http/proxy.h"
#include "http/tls.h"

namespace http {

struct Transport::Route {
  const Url* target = nullptr;
  std::string host;  // name or literal, without brackets
  std::string port;
  bool tls = false;
  std::optional<Url> proxy;
  std::string pool_key;
  RequestHeadOptions head_options;
};

TransportOptions DefaultTransportOptions() {
  TransportOptions options;
  options.proxy_settings = [] -> const ProxySettings& { return ProcessProxySettings(); };
  return options;
}

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), pool_(std::make_shared<ConnectionPool>(options_.pool_limits)) {}

std::expected<Answer, Error> Transport::RoundTrip(std::shared_ptr<const Request> request) {
  const Url& url = request->url;
  Route route;
  route.target = &url;
  route.host = url.Hostname();
  route.port = url.Port();
  route.tls = url.scheme == "https";
  if (route.port.empty()) route.port = route.tls ? "443" : "80";
  if (options_.proxy_settings) {
    auto proxy = ProxyFor(options_.proxy_settings(), url);
    if (!proxy) return std::unexpected(proxy.error());
    route.proxy = std::move(*proxy);
  }
  route.pool_key = url.scheme + "://" + route.host + ":" + route.port + ProxyPoolKey(route.proxy);
  route.head_options = ProxyRequestHeadOptions(route.proxy, url);
  return RoundTripOn(route, request);
}

std::expected<ConnectionPtr, Error> Transport::Open(const Route& route) const {
  std::expected<ConnectionPtr, Error> connection;
  if (route.proxy) {
    ProxyDialer dialer;
    dialer.connect_limit = options_.dial_limit;
    connection = DialThroughProxy(*route.proxy, *route.target, dialer);
  } else {
    connection = DialTcp(route.host, route.port, options_.dial_limit);
  }
  if (!connection || !route.tls) return connection;
  static constexpr std::array<std::string_view, 2> kAlpn{"h2", "http/1.1"};
  return StartTls(std::move(*connection), route.host, kAlpn, options_.tls_limit);
}

std::expected<Answer, Error> Transport::RoundTripOn(const Route& route,
                                                    const std::shared_ptr<const Request>& request) {
  if (route.tls) {
    if (auto session = pool_->Session(route.pool_key)) {
      auto answer = session->RoundTrip(request);
      if (answer || !H2Session::WasUnprocessed(answer.error())) return answer;
      // The session was going away: the request goes out on a new connection.
    }
  }
  const Http1Exchange exchange{pool_, route.pool_key, route.head_options};
  // A pooled connection may have been closed by the peer just now; then the
  // request goes out once more on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ConnectionPtr connection = attempt == 0 ? pool_->TakeIdle(route.pool_key) : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) {
      auto opened = Open(route);
      if (!opened) return std::unexpected(opened.error());
      connection = std::move(*opened);
      if (NegotiatedProtocol(*connection) == "h2") {
        auto session = H2Session::Start(std::move(connection));
        if (!session) return std::unexpected(session.error());
        pool_->PutSession(route.pool_key, *session);
        return (*session)->RoundTrip(request);
      }
    }
    auto answer = ExchangeHttp1(std::move(connection), reused, request, exchange);
    if (answer) return std::move(*answer);
    if (!answer.error().retry_on_new_connection) return std::unexpected(answer.error().error);
  }
  return std::unexpected(Error{"connection closed by peer"});
}

}  // namespace http
