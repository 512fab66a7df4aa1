#include "http/transport.h"

#include "http/http1_exchange.h"

namespace http {

struct Transport::Route {
  std::string host;  // name or literal, without brackets
  std::string port;
  bool tls = false;
  std::string pool_key;
};

TransportOptions DefaultTransportOptions() { return TransportOptions{}; }

Transport::Transport(TransportOptions options)
    : options_(std::move(options)), pool_(std::make_shared<ConnectionPool>(options_.pool_limits)) {}

std::expected<Answer, Error> Transport::RoundTrip(std::shared_ptr<const Request> request) {
  const Url& url = request->url;
  Route route;
  route.host = url.Hostname();
  route.port = url.Port();
  route.tls = url.scheme == "https";
  if (route.port.empty()) route.port = route.tls ? "443" : "80";
  route.pool_key = url.scheme + "://" + route.host + ":" + route.port;
  return RoundTripOn(route, request);
}

std::expected<Answer, Error> Transport::RoundTripOn(const Route& route,
                                                    const std::shared_ptr<const Request>& request) {
  Http1Exchange exchange{pool_, route.pool_key, {}};
  // A pooled connection may have been closed by the peer just now; then the
  // request goes out once more on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    ConnectionPtr connection = attempt == 0 ? pool_->TakeIdle(route.pool_key) : nullptr;
    const bool reused = connection != nullptr;
    if (!connection) {
      auto dialed = DialTcp(route.host, route.port, options_.dial_limit);
      if (!dialed) return std::unexpected(dialed.error());
      connection = std::move(*dialed);
    }
    auto answer = ExchangeHttp1(std::move(connection), reused, request, exchange);
    if (answer) return std::move(*answer);
    if (!answer.error().retry_on_new_connection) return std::unexpected(answer.error().error);
  }
  return std::unexpected(Error{"connection closed by peer"});
}

}  // namespace http
