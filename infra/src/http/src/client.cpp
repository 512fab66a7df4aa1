#include "http/client.h"

#include "ascii/ascii.h"
#include "redirect.h"
#include "textform/quote.h"

namespace http {
namespace {

constexpr int kMaxRequests = 10;

std::string OperationName(std::string_view method) {
  const std::string_view name = method.empty() ? "GET" : method;
  return std::string(name.substr(0, 1)) + ascii::Lower(name.substr(1));
}

}  // namespace

Client::Client(TransportOptions options) : transport_(std::move(options)) {}

Client& ProcessClient() {
  static Client client;
  return client;
}

std::expected<Answer, Error> Client::Post(std::string_view url, std::string_view content_type,
                                          std::string body) {
  auto parsed = ParseUrl(url);
  if (!parsed) return std::unexpected(Error{parsed.error().Message()});
  // Made where it stays, so its many strings are not moved again.
  auto request = std::make_shared<Request>();
  request->method = "POST";
  request->url = std::move(*parsed);
  request->header.Add("Content-Type", content_type);
  request->body = std::make_shared<const std::string>(std::move(body));
  return Send(std::move(request));
}

std::expected<Answer, Error> Client::Do(Request request) {
  return Send(std::make_shared<const Request>(std::move(request)));
}

std::expected<Answer, Error> Client::Send(std::shared_ptr<const Request> first) {
  const std::string operation = OperationName(first->method);
  const auto fail = [&](const Url& url, std::string cause) {
    return std::unexpected(Error{operation + " " + url.Redacted() + ": " + cause});
  };

  std::shared_ptr<const Request> request = first;
  const std::shared_ptr<const Request> initial = std::move(first);
  for (int sent = 1;; ++sent) {
    const Url& url = request->url;
    if (url.scheme != "http" && url.scheme != "https") {
      return fail(url, "unsupported protocol scheme " + textform::Quote(url.scheme));
    }
    if (url.host.empty()) return fail(url, "http: no Host in request URL");

    auto answer = transport_.RoundTrip(request);
    if (!answer) return fail(url, answer.error().message);
    const int code = answer->status_code;
    if (!IsRedirect(code)) return answer;

    const std::string location(HeaderValue(answer->header, "Location"));
    const bool same_request = code == 307 || code == 308;
    if (location.empty()) {
      if (same_request) return answer;
      return fail(url, std::to_string(code) + " response missing Location header");
    }
    auto target = ParseUrl(location);
    if (!target) {
      return fail(url, "failed to parse Location header " + textform::Quote(location) + ": " +
                           target.error().Message());
    }

    auto next = std::make_shared<const Request>(
        FollowRedirect(*request, code, ResolveReference(url, *target), initial->body));

    // Releasing the answer drains a short body, so its connection is reused.
    answer->body.reset();
    if (sent >= kMaxRequests) {
      // The Location as the endpoint sent it, but never a password in it.
      return std::unexpected(
          Error{operation + " " + RedactPassword(location) + ": stopped after 10 redirects"});
    }
    request = std::move(next);
  }
}

}  // namespace http
