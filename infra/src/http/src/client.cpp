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

// Whether a request to url can go out at all: an http or https URL with a host.
std::expected<void, Error> CheckSendable(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https") {
    return std::unexpected(Error{"unsupported protocol scheme " + textform::Quote(url.scheme)});
  }
  if (url.host.empty()) return std::unexpected(Error{"http: no Host in request URL"});
  return {};
}

}  // namespace

Client::Client(TransportOptions options) : transport_(std::move(options)) {}

Client& ProcessClient() {
  static Client client;
  return client;
}

std::expected<void, UrlError> Client::Parse(std::string_view url, Url& into) {
  {
    std::lock_guard lock(parsed_mutex_);
    if (!parsed_text_.empty() && parsed_text_ == url) {
      into = parsed_;
      return {};
    }
  }
  auto parsed = ParseUrl(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  into = *parsed;
  std::lock_guard lock(parsed_mutex_);
  parsed_text_ = url;
  parsed_ = std::move(*parsed);
  return {};
}

std::expected<Answer, Error> Client::Post(std::string_view url, std::string_view content_type,
                                          std::string body) {
  // Made where it stays, so its many strings are not moved again.
  auto request = std::make_shared<Request>();
  if (auto parsed = Parse(url, request->url); !parsed) {
    return std::unexpected(Error{parsed.error().Message()});
  }
  request->method = "POST";
  request->header.Add("Content-Type", content_type);
  request->body = std::make_shared<const std::string>(std::move(body));
  return Send(std::move(request));
}

std::expected<Answer, Error> Client::Do(Request request) {
  return Send(std::make_shared<const Request>(std::move(request)));
}

std::expected<Answer, Error> Client::SendOne(const std::shared_ptr<const Request>& request,
                                             std::string_view operation) {
  const Url& url = request->url;
  // The answer is made in the one variable returned: GCC 12 elides the move
  // of a named result only when every return names it, and an early return
  // here cost some 175 instructions per request (callgrind) to move it out.
  std::expected<void, Error> sendable = CheckSendable(url);
  std::expected<Answer, Error> answer =
      sendable ? transport_.RoundTrip(request) : std::unexpected(std::move(sendable.error()));
  if (!answer) answer.error() = Failure(operation, url, answer.error().message);
  return answer;
}

Error Client::Failure(std::string_view operation, const Url& url, std::string_view cause) {
  return Error{std::string(operation) + " " + url.Redacted() + ": " + std::string(cause)};
}

std::expected<Answer, Error> Client::Send(std::shared_ptr<const Request> first) {
  const std::string operation = OperationName(first->method);
  const std::shared_ptr<const Request> initial = first;
  std::shared_ptr<const Request> request = std::move(first);
  // One variable for every request, and one return, as in SendOne: the
  // answer is not moved on its way out.
  std::expected<Answer, Error> answer = SendOne(request, operation);
  for (int sent = 1; answer && IsRedirect(answer->status_code); ++sent) {
    const Url& url = request->url;
    const int code = answer->status_code;
    const std::string location(HeaderValue(answer->header, "Location"));
    const bool same_request = code == 307 || code == 308;
    if (location.empty()) {
      if (!same_request) {
        answer = std::unexpected(
            Failure(operation, url, std::to_string(code) + " response missing Location header"));
      }
      break;
    }
    auto target = ParseUrl(location);
    if (!target) {
      answer =
          std::unexpected(Failure(operation, url,
                                  "failed to parse Location header " + textform::Quote(location) +
                                      ": " + target.error().Message()));
      break;
    }

    auto next = std::make_shared<const Request>(
        FollowRedirect(*request, code, ResolveReference(url, *target), initial->body));

    // Releasing the answer drains a short body, so its connection is reused.
    answer->body.reset();
    if (sent >= kMaxRequests) {
      // The Location as the endpoint sent it, but never a password in it.
      answer = std::unexpected(
          Error{operation + " " + RedactPassword(location) + ": stopped after 10 redirects"});
      break;
    }
    request = std::move(next);
    answer = SendOne(request, operation);
  }
  return answer;
}

}  // namespace http
