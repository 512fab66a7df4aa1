#include "runtime_api.h"

#include <array>
#include <chrono>
#include <memory>

#include "http/message.h"
#include "http/url.h"
#include "textform/quote.h"

namespace lambda {
namespace {

// The host answers on loopback at once or not at all.
constexpr std::chrono::milliseconds kDialLimit{10000};

http::TransportOptions DirectOptions() {
  http::TransportOptions options;
  options.dial_limit = kDialLimit;
  options.proxy_settings = nullptr;  // the host is reached directly, whatever the environment says
  // The host keeps its connections open for as long as the process runs, so
  // a connection used a moment ago is taken without a look; a GET next that
  // still runs into a close goes out again (it is idempotent).
  options.pool_limits.look_after = std::chrono::milliseconds(100);
  return options;
}

// Reads the whole body of answer unless it is over cap. One variable, and
// no other return: the record is not moved on its way out.
std::expected<ApiAnswer, http::Error> ReadWhole(http::Answer& answer, std::size_t cap) {
  std::expected<ApiAnswer, http::Error> read(std::in_place, answer.status_code,
                                             std::move(answer.status), std::move(answer.header),
                                             std::string(), false);
  ApiAnswer& out = *read;
  if (answer.content_length > static_cast<std::int64_t>(cap)) {
    out.body_too_large = true;
    return read;  // releasing the unread body closes the connection
  }
  if (answer.content_length > 0) out.body.reserve(static_cast<std::size_t>(answer.content_length));
  std::array<char, 64 * 1024> chunk;
  for (;;) {
    auto n = answer.body->Read(chunk);
    if (!n) {
      read = std::unexpected(std::move(n.error()));
      return read;
    }
    if (*n == 0) return read;
    if (out.body.size() + *n > cap) {
      out.body.clear();
      out.body_too_large = true;
      return read;
    }
    out.body.append(chunk.data(), *n);
  }
}

}  // namespace

std::expected<void, std::string> CheckEndpoint(std::string_view endpoint) {
  http::Url url;
  url.host = std::string(endpoint);
  const std::string host = url.Hostname();
  const bool bracketed = endpoint.starts_with('[');
  if (url.Port().empty() || host.empty() || (host.find(':') != std::string::npos && !bracketed) ||
      host.find_first_of("/?#@% ") != std::string::npos) {
    return std::unexpected("AWS_LAMBDA_RUNTIME_API is not host:port: " + textform::Quote(endpoint));
  }
  return {};
}

RuntimeApi::RuntimeApi(std::string endpoint)
    : endpoint_(std::move(endpoint)), transport_(DirectOptions()) {}

std::string RuntimeApi::Describe(std::string_view method, std::string_view path) const {
  return std::string(method) + " http://" + endpoint_ + std::string(kApiVersion) +
         std::string(path);
}

std::expected<ApiAnswer, http::Error> RuntimeApi::Exchange(std::string_view method,
                                                           std::string_view path,
                                                           const http::Header& extra_header,
                                                           std::string body, std::size_t body_cap) {
  const bool plain_get = method == "GET" && extra_header.empty();
  if (plain_get && plain_get_ && plain_get_->url.path.size() == kApiVersion.size() + path.size() &&
      plain_get_->url.path.ends_with(path)) {
    return RoundTrip(plain_get_, body_cap);
  }
  if (!spare_ || spare_.use_count() != 1) {
    spare_ = std::make_shared<http::Request>();
    spare_->url.scheme = "http";
    spare_->url.host = endpoint_;
  }
  http::Request& request = *spare_;
  // Cleared and appended to, which is cheaper than an assignment.
  request.method.clear();
  request.method.append(method);
  request.url.path.clear();
  request.url.path.append(kApiVersion).append(path);
  if (!(request.header == extra_header)) request.header = extra_header;
  request.body.reset();
  if (method != "GET") {
    if (!spare_body_ || spare_body_.use_count() != 1) spare_body_ = std::make_shared<std::string>();
    *spare_body_ = std::move(body);
    request.body = spare_body_;
  }
  if (plain_get) {
    // Made once, kept for every later poll.
    plain_get_ = std::move(spare_);
    return RoundTrip(plain_get_, body_cap);
  }
  return RoundTrip(spare_, body_cap);
}

std::expected<ApiAnswer, http::Error> RuntimeApi::RoundTrip(
    std::shared_ptr<const http::Request> request, std::size_t body_cap) {
  auto answer = transport_.RoundTrip(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  return ReadWhole(*answer, body_cap);
}

}  // namespace lambda
