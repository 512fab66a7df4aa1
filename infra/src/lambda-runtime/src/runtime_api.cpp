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
    : endpoint_(std::move(endpoint)), transport_(DirectOptions()) {
  auto next = std::make_shared<http::Request>();
  next->method = "GET";
  next->url.scheme = "http";
  next->url.host = endpoint_;
  next->url.path.append(kApiVersion).append("/runtime/invocation/next");
  next_ = std::move(next);
}

std::string RuntimeApi::LastRequest() const {
  const http::Request& last = last_was_next_ || !post_ ? *next_ : *post_;
  return last.method + " http://" + endpoint_ + last.url.path;
}

std::expected<ApiAnswer, http::Error> RuntimeApi::Next() {
  return RoundTrip(next_, kMaxEventBytes);
}

std::expected<ApiAnswer, http::Error> RuntimeApi::PostResponse(std::string_view request_id,
                                                               std::string result) {
  return Post("/runtime/invocation/", request_id, "/response", nullptr, std::move(result));
}

std::expected<ApiAnswer, http::Error> RuntimeApi::PostError(std::string_view request_id,
                                                            const ErrorRecord& record) {
  return Post("/runtime/invocation/", request_id, "/error", &record.type, WriteErrorRecord(record));
}

std::expected<ApiAnswer, http::Error> RuntimeApi::PostInitError(const ErrorRecord& record) {
  return Post("/runtime/init/error", {}, {}, &record.type, WriteErrorRecord(record));
}

std::expected<ApiAnswer, http::Error> RuntimeApi::Post(std::string_view path_head,
                                                       std::string_view id,
                                                       std::string_view path_tail,
                                                       const std::string* error_type,
                                                       std::string body) {
  if (!post_ || post_.use_count() != 1) {  // the last one is still held: start anew
    post_ = std::make_shared<http::Request>();
    post_->method = "POST";
    post_->url.scheme = "http";
    post_->url.host = endpoint_;
    post_->header = {{"Content-Type", {"application/json"}}};
    post_typed_ = false;
  }
  http::Request& request = *post_;
  request.body.reset();  // so that only post_body_ holds the last body, if nothing else does
  if (!post_body_ || post_body_.use_count() != 1) post_body_ = std::make_shared<std::string>();
  // Cleared and appended to, which keeps the room the last path took.
  request.url.path.clear();
  request.url.path.append(kApiVersion).append(path_head).append(id).append(path_tail);
  if (error_type) {
    request.header.Set("Lambda-Runtime-Function-Error-Type", *error_type);
  } else if (post_typed_) {
    request.header.Erase("Lambda-Runtime-Function-Error-Type");
  }
  post_typed_ = error_type != nullptr;
  *post_body_ = std::move(body);
  request.body = post_body_;
  return RoundTrip(post_, kMaxAcknowledgementBytes);
}

std::expected<ApiAnswer, http::Error> RuntimeApi::RoundTrip(
    std::shared_ptr<const http::Request> request, std::size_t body_cap) {
  last_was_next_ = request == next_;
  auto answer = transport_.RoundTrip(std::move(request));
  if (!answer) return std::unexpected(answer.error());
  return ReadWhole(*answer, body_cap);
}

}  // namespace lambda
